// A live chat from the page over its WebSocket: the dial through the
// directory to a terminal peer that presents another key than the dialled
// contact's, shown in the warning bar, nothing sent to it or taken from it
// as the contact's until it is accepted, the session's emoji as
// the terminal shows them, texts both ways (each shown as sent only once it
// went), the peer leaving, and store-and-forward at once after it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bubbles, freePort, notes, openConversation, send, sleep, until, withWorld } from './support.mjs';

test('live chat with a key change, a peer that leaves and the fall-back after it', () => withWorld(async (w) => {
  await w.startRelay();
  const bobName = w.pair('alice', 'bob');
  const address = '127.0.0.1:' + await freePort();

  // Bob publishes his address, and what answers there presents another key
  // than the one alice pinned for him (a reinstall, say; carol's profile
  // plays it).
  w.run('bob', ['dir-publish', w.relay, '', address]);
  const listener = w.start('new bob listen', ['listen', address], w.env('carol'));
  await until(() => listener.out.includes('waiting for peers'), 'the new key listening');

  const alice = await w.open(await w.startGui('alice'));
  await openConversation(alice, bobName);
  await alice.locator('#warnbar:not([hidden])').waitFor({ timeout: 20_000 });
  assert.match(await alice.textContent('#warn-text'), new RegExp('^⚠ SECURITY: "' + bobName + '" is presenting a NEW identity key'));
  assert.equal(await alice.textContent('#chat-status'), '⚠ identity changed');
  assert.equal(await alice.isDisabled('#msg'), true);
  assert.deepEqual(await alice.$$eval('#warn-actions button', (bs) => bs.map((b) => b.textContent)),
    ['Send anyway (I understand the risk)', 'Accept new identity (re-pin)']);
  assert.ok((await notes(alice)).includes('Found them — connecting directly (not over Tor).'));

  // Until she accepts the key nothing goes to it, and nothing it says is
  // taken for bob's: a text sent anyway is held, which the chat says while it
  // stays on the changed key; what the new key writes is a note.
  await alice.click('#warn-actions button:has-text("Send anyway")');
  await send(alice, 'not for you yet');
  await until(async () => (await notes(alice)).some((n) => n.startsWith('[message not sent: sending is held')), 'the hold');
  assert.equal(await alice.textContent('#chat-status'), '⚠ identity changed');
  assert.deepEqual(await alice.$$eval('#warn-actions button', (bs) => bs.map((b) => b.textContent)),
    ['Accept new identity (re-pin)']);
  listener.stdin.write('who is this\n');
  await until(async () => (await notes(alice)).includes('[from the changed key, not stored] who is this'), 'the new key\'s text');
  assert.deepEqual((await bubbles(alice)).map((b) => [b.own, b.failed]), [[true, true]]);

  await alice.click('#warn-actions button:has-text("Accept new identity")');
  await until(async () => (await alice.textContent('#chat-status')) === 'encrypted · direct', 'live after the re-pin');
  assert.equal(await alice.isHidden('#warnbar'), true);
  // Accepted, the held text goes when she tries again.
  await alice.click('#thread .bubble.failed .resend');
  await until(() => listener.out.includes('peer> not for you yet'), 'the held text at bob');

  // The verify view shows this session's emoji: those the terminal at the
  // other end shows for it.
  const [, session] = /safety check \(compare with your peer out-of-band\): (.*)\n/.exec(listener.out);
  await alice.click('#chat-verify');
  await alice.locator('#v-verify.active').waitFor();
  await until(async () => (await alice.textContent('#verify-sas')) === session, 'this session\'s emoji');
  assert.match(await alice.textContent('#verify-hint'), /^These emoji belong to this session with /);
  await alice.click('#verify-back');
  await alice.locator('#v-chat.active').waitFor();

  // Texts both ways.
  await send(alice, 'live hello');
  await until(() => listener.out.includes('peer> live hello'), 'the text at bob');
  await until(async () => (await bubbles(alice)).some((b) => b.text === 'live hello' && !b.sending && !b.failed), 'shown as sent');
  listener.stdin.write('from bob\n');
  await until(async () => (await bubbles(alice)).some((b) => b.text === 'from bob' && !b.own), 'bob\'s text');

  // Bob goes: the conversation leaves live mode at once.
  listener.kill('SIGKILL');
  await until(async () => (await notes(alice)).includes('[peer disconnected]'), 'the disconnection');
  assert.equal(await alice.textContent('#chat-status'), 'offline — delivered when they’re online');
  const offered = alice.waitForRequest((r) => r.url().endsWith('/api/offline/send'));
  await send(alice, 'after you left');
  assert.match((await offered).postData(), /\nafter you left$/);
  await until(async () => (await notes(alice)).some((n) => n.startsWith('✓ sent')), 'sent by the relay');
  await sleep(300);
  const texts = (await bubbles(alice)).filter((b) => b.own);
  assert.deepEqual(texts.map((b) => [b.text, b.sending || b.failed]),
    [['not for you yet', false], ['live hello', false], ['after you left', false]]);
  w.assertClean();
}));

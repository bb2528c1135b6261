// One profile in two tabs, against a terminal contact and a relay: every
// tab shows every message once and in order, its own and the other tab's;
// Enter pressed twice sends once; a poll reply held back while the
// conversation opens shows nothing twice; a contact's signed move to a new
// key is applied and the chat stays verified; a reload keeps the view and
// the draft, Back stays in the page, a restarted interface is waited for;
// the relay going down is said.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertAccessible, bubbles, freePort, notes, openConversation, send, until, withWorld } from './support.mjs';

const offline = async (page) => until(async () => (await page.textContent('#chat-status')).startsWith('offline'),
  'store-and-forward');
const texts = async (page) => (await bubbles(page)).map((b) => (b.own ? 'me: ' : '') + b.text);

test('two tabs, double Enter, a slow poll, a rotation and the relay down', () => withWorld(async (w) => {
  await w.startRelay();
  const bobName = w.pair('alice', 'bob');
  const toBob = (text) => w.run('alice', ['offline-send', w.relay, bobName, text, '--force-no-pcs']);
  const url = await w.startGui('bob');
  const [one, two] = [await w.open(url), await w.open(url, { width: 480 })];

  // Tab one has the conversation open, tab two (narrow) the list.
  await openConversation(one, 'alice');
  await offline(one);
  for (const t of ['first', 'second', 'third']) toBob(t);
  await until(async () => (await texts(one)).join('|') === 'first|second|third', 'all three in tab one', 40_000);
  await until(async () => (await two.textContent('#contacts .row-prev')) === 'third', 'the preview in tab two');

  // Enter twice while the send is under way (held on its way until the
  // second press): one request, one message.
  let sends = 0;
  let releaseSend;
  const pressed = new Promise((r) => { releaseSend = r; });
  await one.route('**/api/offline/send', async (route) => {
    sends++;
    await pressed;
    await route.continue();
  });
  await one.fill('#msg', 'only once');
  await one.press('#msg', 'Enter');
  await one.press('#msg', 'Enter');
  releaseSend();
  await until(async () => (await notes(one)).some((n) => n.startsWith('✓ sent')), 'the sent note');
  assert.equal(sends, 1);
  await one.unroute('**/api/offline/send');

  // Tab two opens the conversation: the same thread; what it sends shows in
  // tab one too.
  await openConversation(two, 'alice');
  await until(async () => (await texts(two)).join('|') === 'first|second|third|me: only once', 'the thread in tab two');
  await offline(two);
  await send(two, 'from tab two');
  await until(async () => (await texts(one)).join('|') === 'first|second|third|me: only once|me: from tab two',
    'tab two\'s text in tab one', 20_000);
  await one.close();

  // A poll reply held back while the conversation opens: its messages are
  // in the history the conversation shows, and never shown twice.
  await two.click('#chat-back');
  await two.locator('#v-home.active').waitFor();
  let release;
  const held = new Promise((r) => { release = r; });
  let caught;
  const polled = new Promise((r) => { caught = r; });
  await two.route('**/api/offline/poll', async (route) => {
    const response = await route.fetch();
    caught();
    await held;
    await route.fulfill({ response });
  });
  for (const t of ['race-0', 'race-1', 'race-2']) toBob(t);
  await polled;
  await openConversation(two, 'alice');
  await until(async () => (await texts(two)).includes('race-2'), 'the stored race texts');
  release();
  await two.waitForResponse((r) => r.url().endsWith('/api/offline/poll'));
  await two.unroute('**/api/offline/poll');
  await two.waitForResponse((r) => r.url().endsWith('/api/feed'));
  assert.deepEqual((await texts(two)).filter((t) => t.startsWith('race')), ['race-0', 'race-1', 'race-2']);

  // Alice moves to a new identity key and tells bob, signed with her old
  // one. The address she published before still leads to her: the new key
  // that answers there is checked against her rotation, which applies, and
  // the chat connects again, verified as she was.
  w.run('bob', ['verify', 'alice']);
  const address = '127.0.0.1:' + await freePort();
  w.run('alice', ['dir-publish', w.relay, '', address]);
  w.run('alice', ['rotate', w.relay]);
  w.run('alice', ['dir-publish', w.relay, '', address]);
  const listener = w.start('alice listen', ['listen', address], w.env('alice'));
  await until(() => listener.out.includes('waiting for peers'), 'alice listening');
  await two.click('#chat-back');
  await openConversation(two, 'alice');
  await until(async () => (await two.textContent('#chat-status')) === 'verified ✅ · direct', 'a verified chat', 30_000);
  assert.ok((await notes(two)).includes('alice moved to a new identity key, signed with their old one ✓ Connecting again…'));
  assert.equal(await two.isHidden('#warnbar'), true);
  assert.match(w.run('bob', ['contacts']), /alice .*\[✓ verified\]/);
  listener.kill('SIGKILL');

  // A reload keeps the conversation and its draft; Back and Forward move
  // between the page's views.
  await two.fill('#msg', 'a draft kept');
  await two.reload();
  await two.locator('#v-chat.active').waitFor();
  assert.equal(await two.textContent('#chat-name'), 'alice');
  assert.equal(await two.inputValue('#msg'), 'a draft kept');
  await two.goBack();
  await two.locator('#v-home.active').waitFor();
  assert.equal(new URL(two.url()).origin, new URL(url).origin);
  await two.goForward();
  await two.locator('#v-chat.active').waitFor();
  assert.equal(await two.inputValue('#msg'), 'a draft kept');

  // The interface stops: the page says so and waits. It starts again, with
  // a key of its own; once the browser signs in to it, the page goes on
  // where it was, draft included.
  const gui = w.children.find((c) => c.label === 'gui bob');
  const stopping = w.problems.length;
  gui.kill('SIGTERM');
  await gui.exited;
  await two.locator('#gone').waitFor({ timeout: 30_000 });
  await assertAccessible(two, 'the stopped interface');
  await w.startGui('bob', {}, new URL(url).port);
  await until(async () => (await two.textContent('#gone-title')) === 'wendlar runs again.', 'the new run said', 20_000);
  const signedIn = await w.open(url);
  await signedIn.close();
  await two.locator('#gone').waitFor({ state: 'hidden', timeout: 20_000 });
  await two.locator('#v-chat.active').waitFor();
  assert.equal(await two.inputValue('#msg'), 'a draft kept');
  // A poll under way when the interface stopped was answered: with its
  // result, or, when its grace ran out, with the error that says so.
  const cutShort = /status of 503 .*\(\/api\/(offline\/poll|rotate\/check)\)/;
  w.problems.splice(stopping, Infinity, ...w.problems.slice(stopping).filter((p) => !cutShort.test(p)));

  // The relay goes down: the list says so, and so does a dial.
  await two.click('#chat-back');
  w.children.find((c) => c.label === 'relay').kill('SIGKILL');
  await until(async () => (await two.textContent('#relay-problem')).startsWith(
    '⚠ Couldn’t check for messages: the relay could not be reached'), 'the relay problem', 40_000);
  await openConversation(two, 'alice');
  await until(async () => (await notes(two)).some((n) => n.startsWith('Couldn’t look up where alice is: the relay didn’t answer')),
    'the dial\'s note');
  assert.ok(!(await notes(two)).some((n) => n.startsWith('resolve failed')), 'no raw error');
  w.assertClean(/status of 400 .*\(\/api\/(offline\/poll|rotate\/check|invite\/accept)\)|ERR_CONNECTION_REFUSED|status of 401/);
}));

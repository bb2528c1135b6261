// Becoming contacts in the page and what follows: an invite made and shown
// as a QR code in one profile's page, pasted into the other's and accepted
// by the first one's poll; both see the same safety emoji; the timer is set
// and the contact removed from the details.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { notes, openConversation, rowNames, send, until, withWorld } from './support.mjs';

async function safetyEmoji(page, name) {
  await openConversation(page, name);
  await page.click('#chat-verify');
  await page.locator('#v-verify.active').waitFor();
  return await until(async () => {
    const t = await page.textContent('#verify-sas');
    return t !== '…' && t;
  }, 'the safety emoji');
}

test('invite, accept, verify, timer and removal between two pages', () => withWorld(async (w) => {
  await w.startRelay();
  const alice = await w.open(await w.startGui('alice'));
  const bob = await w.open(await w.startGui('bob'));

  // Alice shares her invite; its code, as the screen shows it, scans.
  await alice.click('#btn-add');
  const created = alice.waitForResponse((r) => r.url().endsWith('/api/invite/create'));
  await alice.click('#add-share');
  const invite = (await (await created).json()).invite;
  assert.match(invite, /^[0-9a-f]{64,}$/);
  await alice.waitForFunction(() => {
    const img = document.getElementById('invite-qr-img');
    return !document.getElementById('invite-qr').hidden && img.complete && img.naturalWidth > 0;
  });
  const shot = path.join(w.dir, 'invite-qr.png');
  fs.writeFileSync(shot, await alice.locator('#invite-qr-img').screenshot());
  const scanned = spawnSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8' });
  assert.equal(scanned.status, 0, 'the code did not scan: ' + scanned.stderr);
  assert.equal(scanned.stdout.trim().toLowerCase(), invite);

  // Bob pastes it, with line breaks, and names her.
  await bob.click('#btn-add');
  await bob.fill('#add-invite', invite.slice(0, 100) + '\n' + invite.slice(100));
  await bob.locator('#add-namebox').waitFor();
  assert.equal(await bob.inputValue('#add-invite'), invite);
  await bob.fill('#add-name', 'alice');
  await bob.click('#add-go');
  await until(async () => (await bob.textContent('#toast')) ===
    'Sending a friend request to alice — they appear in your list once it is on the relay', 'the request toast');
  // Bob's page pins her once the request is on the relay.
  await until(async () => (await rowNames(bob)).includes('alice'), 'alice in bob\'s list');

  // Alice's poll cycle accepts the request.
  const bobName = await until(async () => (await rowNames(alice))[0], 'the accepted contact in alice\'s list', 40_000);
  assert.match(await alice.textContent('#toast'), /is now a contact 🎉$/);

  // Both compare the same safety emoji; alice marks bob verified.
  const seenByAlice = await safetyEmoji(alice, bobName);
  const seenByBob = await safetyEmoji(bob, 'alice');
  assert.equal(seenByAlice, seenByBob);
  assert.equal(seenByAlice.split(' ').length, 16);
  await alice.click('#verify-confirm');
  await alice.locator('#v-details.active').waitFor();
  await until(async () => (await alice.textContent('#det-verified')) === '✓ Verified', 'the verified state');
  await until(async () => (await alice.textContent('#contacts')).includes('verified'), 'the verified badge');

  // A stored message stays once when the timer changes.
  await alice.click('#details-back');
  await alice.locator('#v-chat.active').waitFor();
  await until(async () => (await alice.textContent('#chat-status')).startsWith('offline'), 'store-and-forward');
  await send(alice, 'kept for an hour');
  await until(async () => (await notes(alice)).some((n) => n.startsWith('✓ sent')), 'the sent note');
  await alice.click('#chat-head');
  await alice.locator('#v-details.active').waitFor();
  await alice.selectOption('#det-ttl', '3600');
  await until(async () => (await alice.textContent('#toast')) === 'Messages will auto-delete after 1 hour', 'the timer toast');
  await alice.click('#details-back');
  await until(async () => (await alice.$$eval('#thread .bubble', (bs) => bs.map((b) => b.textContent))).join('|') === 'kept for an hour',
    'the stored message, once');

  // Removing bob forgets him.
  await alice.click('#chat-head');
  await alice.click('#det-remove');
  await until(async () => (await alice.textContent('#toast')) === bobName + ' removed', 'the removed toast');
  await alice.locator('#v-home.active').waitFor();
  assert.deepEqual(await rowNames(alice), []);
  assert.doesNotMatch(w.run('alice', ['contacts']), new RegExp(bobName));
  w.assertClean();
}));

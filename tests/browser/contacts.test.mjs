// Becoming contacts in the page and what follows: an invite made and shown
// as a QR code on a narrow window of one profile, pasted into the other's
// page by keyboard alone and accepted by the first one's poll; a chat, its
// details, timer, verify view and message menu by keyboard, every dialog
// closed with Escape; no serious accessibility fault on any view; both see
// the same safety emoji; the timer is set and the contact removed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { assertAccessible, notes, openConversation, rowNames, send, tabTo, until, withWorld } from './support.mjs';

async function safetyEmoji(page, name) {
  await openConversation(page, name);
  await page.click('#chat-verify');
  await page.locator('#v-verify.active').waitFor();
  return await until(async () => {
    const t = await page.textContent('#verify-sas');
    return t !== '…' && t;
  }, 'the safety emoji');
}

const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const enterOn = async (page, selector) => {
  await tabTo(page, selector);
  await page.keyboard.press('Enter');
};
const ALICE = 'alice, who lives at the far end of the long street';

test('invite by keyboard, accept, chat, verify, timer and removal between two pages', () => withWorld(async (w) => {
  await w.startRelay();
  const alice = await w.open(await w.startGui('alice'), { width: 360, height: 740 });
  const bob = await w.open(await w.startGui('bob'));
  await assertAccessible(bob, 'the empty list');

  // Alice shares her invite on a phone-sized window; its code, as the screen
  // shows it, scans.
  await alice.click('#btn-add');
  await assertAccessible(alice, 'the add dialog');
  const created = alice.waitForResponse((r) => r.url().endsWith('/api/invite/create'));
  await alice.click('#add-share');
  const invite = (await (await created).json()).invite;
  assert.match(invite, /^[0-9a-f]{64,}$/);
  await alice.waitForFunction(() => {
    const img = document.getElementById('invite-qr-img');
    return !document.getElementById('invite-qr').hidden && img.complete && img.naturalWidth > 0;
  });
  await assertAccessible(alice, 'the invite');
  const shot = path.join(w.dir, 'invite-qr.png');
  fs.writeFileSync(shot, await alice.screenshot());
  const scanned = spawnSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8' });
  assert.equal(scanned.status, 0, 'the code did not scan at 360 px: ' + scanned.stderr);
  assert.equal(scanned.stdout.trim().toLowerCase(), invite);
  await alice.keyboard.press('Escape');
  await alice.locator('#v-home.active').waitFor();
  await alice.setViewportSize({ width: 1200, height: 800 });

  // Bob, by keyboard alone: the add dialog opens, closes with Escape and
  // gives the focus back; he pastes the invite, with a line break, names
  // her, and presses Enter twice: one request.
  await enterOn(bob, '#btn-add');
  await bob.locator('#addfriend').waitFor();
  assert.equal(await focused(bob), 'add-invite');
  await bob.keyboard.press('Escape');
  await bob.locator('#addfriend').waitFor({ state: 'hidden' });
  assert.equal(await focused(bob), 'btn-add');
  await bob.keyboard.press('Enter');
  // The request is held on its way until the second Enter has come.
  let requests = 0;
  let release;
  const pressed = new Promise((r) => { release = r; });
  await bob.route('**/api/invite/request', async (route) => {
    requests++;
    await pressed;
    await route.continue();
  });
  await bob.keyboard.insertText(invite.slice(0, 100) + '\n' + invite.slice(100));
  await bob.locator('#add-namebox').waitFor();
  assert.equal(await bob.inputValue('#add-invite'), invite);
  assert.equal(await focused(bob), 'add-name');
  await bob.keyboard.insertText(ALICE);
  await bob.keyboard.press('Enter');
  await bob.keyboard.press('Enter');
  release();
  await until(async () => (await bob.textContent('#toast')) ===
    `Sending a friend request to ${ALICE} — they appear in your list once it is on the relay`, 'the request toast');
  assert.equal(requests, 1);
  await bob.unroute('**/api/invite/request');
  // Bob's page pins her once the request is on the relay.
  await until(async () => (await rowNames(bob)).includes(ALICE), 'alice in bob\'s list');

  // Alice's poll cycle accepts the request.
  const bobName = await until(async () => (await rowNames(alice))[0], 'the accepted contact in alice\'s list', 40_000);
  assert.match(await alice.textContent('#toast'), /is now a contact 🎉$/);

  // On a phone-sized window her long name in the list ends short of the
  // row's star, and her initials sit in the middle of their circle.
  await bob.setViewportSize({ width: 360, height: 740 });
  const row = await bob.evaluate(() => {
    const box = (e) => e.getBoundingClientRect();
    const mid = (b) => [(b.left + b.right) / 2, (b.top + b.bottom) / 2];
    const circle = document.querySelector('#contacts .avatar');
    const letters = document.createRange();
    letters.selectNodeContents(circle);
    const [c, l] = [mid(box(circle)), mid(letters.getBoundingClientRect())];
    return { name: box(document.querySelector('#contacts .row-name')).right,
      side: box(document.querySelector('#contacts .row-side')).left, off: Math.hypot(c[0] - l[0], c[1] - l[1]) };
  });
  assert.ok(row.name <= row.side, `the name runs under the star: ${JSON.stringify(row)}`);
  assert.ok(row.off < 3, `the initials are ${row.off} px off the centre of their circle`);
  await bob.setViewportSize({ width: 1200, height: 800 });

  // Bob opens the chat from its row, sends with Enter, and reaches the
  // details, the timer and the verify view; Escape leads back each time.
  await enterOn(bob, '#contacts .row-open');
  await bob.locator('#v-chat.active').waitFor();
  await until(async () => (await bob.textContent('#chat-status')).startsWith('offline'), 'store-and-forward');
  await enterOn(bob, '#msg');
  await bob.keyboard.insertText('hello by keys');
  await bob.keyboard.press('Enter');
  await until(async () => (await notes(bob)).some((n) => n.startsWith('✓ sent')), 'the sent note');
  await assertAccessible(bob, 'the chat');
  await enterOn(bob, '#chat-head');
  await bob.locator('#v-details.active').waitFor();
  await assertAccessible(bob, 'the details');
  await tabTo(bob, '#det-ttl');
  await bob.keyboard.press('ArrowDown');
  await until(async () => (await bob.textContent('#toast')) === 'Messages will auto-delete after 1 hour', 'the timer toast');
  await bob.keyboard.press('Escape');
  await bob.locator('#v-chat.active').waitFor();
  await enterOn(bob, '#chat-verify');
  await bob.locator('#v-verify.active').waitFor();
  await until(async () => (await bob.textContent('#verify-sas')) !== '…', 'the safety emoji');
  assert.match(await bob.textContent('#verify-hint'), /^These emoji come from when you and .* became contacts/);
  await assertAccessible(bob, 'the verify view');
  await bob.keyboard.press('Escape');
  await bob.locator('#v-chat.active').waitFor();

  // The message menu of the text he sent, by keyboard: it can delete it.
  await enterOn(bob, '#thread .bubble.own');
  await bob.locator('#msgmenu').waitFor();
  assert.deepEqual(await bob.$$eval('#msgmenu [role="menuitem"]', (is) => is.map((i) => i.textContent)),
    ['Copy text', 'Delete for me']);
  await assertAccessible(bob, 'the message menu');
  await bob.keyboard.press('Escape');
  await bob.locator('#msgmenu').waitFor({ state: 'hidden' });
  assert.ok(await bob.evaluate(() => document.activeElement.classList.contains('bubble')), 'the focus back on the message');

  // On a phone-sized window her long name ends short of the header's buttons.
  await bob.setViewportSize({ width: 360, height: 740 });
  const [name, shield] = [await bob.locator('#chat-name').boundingBox(), await bob.locator('#chat-verify').boundingBox()];
  assert.ok(name.x + name.width <= shield.x, `the name ${JSON.stringify(name)} runs under ${JSON.stringify(shield)}`);
  await bob.setViewportSize({ width: 1200, height: 800 });
  await enterOn(bob, '#btn-settings');
  await bob.locator('#v-settings.active').waitFor();
  await assertAccessible(bob, 'the settings');
  await bob.keyboard.press('Escape');
  await bob.locator('#v-chat.active').waitFor();

  // Both compare the same safety emoji; alice marks bob verified.
  const seenByAlice = await safetyEmoji(alice, bobName);
  const seenByBob = await safetyEmoji(bob, ALICE);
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
  await until(async () => (await alice.$$eval('#thread .bubble', (bs) => bs.map((b) => b.textContent))).join('|') ===
    'hello by keys|kept for an hour',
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

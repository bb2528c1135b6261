// Store-and-forward between two pages through the relay: texts both ways
// with their toast, unread count and title; a photo sent and shown wholly in
// view; a search that survives the poll cycles and opens a conversation
// from its result by keyboard; the list pane of a wide
// window kept fresh while a conversation is open; toasts clear of the
// message field on a narrow window; no message text in the browser's
// storage.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { bubbles, freePort, notes, openConversation, send, tabTo, until, withWorld } from './support.mjs';

const offline = async (page) => until(async () => (await page.textContent('#chat-status')).startsWith('offline'),
  'store-and-forward');
const sentNote = async (page, n) => until(async () => (await notes(page)).filter((t) => t.startsWith('✓ sent')).length === n,
  'the sent note');

test('texts and a photo by the relay, with search, list and toasts as they should be', () => withWorld(async (w) => {
  await w.startRelay();
  const bobName = w.pair('alice', 'bob');
  const alice = await w.open(await w.startGui('alice'));
  const bob = await w.open(await w.startGui('bob'));

  // A search typed in bob's list outlives the poll cycles around it.
  await bob.fill('#search', 'nothing like it');
  await until(async () => (await bob.textContent('#contacts')).includes('No matches'), 'the search result');
  for (let i = 0; i < 2; i++) await bob.waitForResponse((r) => r.url().endsWith('/api/contacts'), { timeout: 30_000 });
  assert.equal(await bob.inputValue('#search'), 'nothing like it');
  assert.match(await bob.textContent('#contacts'), /No matches/);
  await bob.click('#search-clear');

  await openConversation(alice, bobName);
  await offline(alice);
  await send(alice, 'hello bob');
  await sentNote(alice, 1);

  // Bob's poll brings it: a toast, an unread count, the title.
  await until(async () => (await bob.textContent('#toast')) === 'alice: hello bob', 'the toast', 40_000);
  await until(async () => (await bob.title()) === '(1) wendlar', 'the title');
  assert.equal(await bob.textContent('#contacts .unread'), '1');
  // He finds it by a search and opens it from the result by keyboard; the
  // clear button gives the list back.
  await bob.fill('#search', 'hello');
  await bob.locator('#contacts h2', { hasText: 'Messages' }).waitFor();
  await bob.focus('#search');
  await tabTo(bob, '#contacts .row-open');
  await bob.keyboard.press('Enter');
  await bob.locator('#v-chat.active').waitFor();
  assert.equal(await bob.textContent('#chat-name'), 'alice');
  await bob.click('#search-clear');
  await until(async () => (await bob.inputValue('#search')) === '' && (await bob.textContent('#contacts .row-prev')) === 'hello bob',
    'the list again');
  await until(async () => (await bubbles(bob)).some((b) => b.text === 'hello bob' && !b.own), 'the stored message');
  assert.equal(await bob.title(), 'wendlar');
  await offline(bob);

  // Bob answers; alice, in the conversation, sees it there and in her list.
  await send(bob, 'hi alice');
  await sentNote(bob, 1);
  await until(async () => (await bubbles(alice)).some((b) => b.text === 'hi alice' && !b.own), 'the answer', 40_000);
  await until(async () => (await alice.textContent('#contacts .row-prev')) === 'hi alice', 'the preview in the list pane');

  // A photo: sent from alice, shown to bob, on a window too low for it and
  // the texts before it.
  await bob.setViewportSize({ width: 1200, height: 480 });
  const photo = await alice.screenshot({ clip: { x: 0, y: 0, width: 24, height: 320 } });
  await alice.setInputFiles('#file', { name: 'p.png', mimeType: 'image/png', buffer: photo });
  await until(async () => alice.$eval('#thread .bubble.media.own', (b) => !b.classList.contains('pending')), 'the photo sent');
  const shown = await until(async () => bob.$eval('#thread', (t) => {
    const img = t.querySelector('.bubble.media.peer img');
    return img && img.complete && img.naturalWidth === 24 ? img.getAttribute('src') : null;
  }).catch(() => null), 'the photo shown to bob', 40_000);
  // Wholly in view, once it has its size.
  await until(() => bob.$eval('#thread', (t) => {
    const [box, photo] = [t.getBoundingClientRect(), t.querySelector('.bubble.media.peer').getBoundingClientRect()];
    return photo.top >= box.top && photo.bottom <= box.bottom;
  }), 'the photo in view');
  await bob.setViewportSize({ width: 1200, height: 800 });

  // Another site cannot load it.
  const foreign = http.createServer((_, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<img src="${bob.url().replace(/\/$/, '')}${shown}">`);
  });
  const port = await freePort();
  await new Promise((r) => foreign.listen(port, '127.0.0.1', r));
  try {
    const other = await w.browser.newPage();
    await other.goto(`http://127.0.0.1:${port}/`);
    await other.waitForLoadState('load');
    assert.equal(await other.$eval('img', (i) => i.naturalWidth), 0);
    await other.close();
  } finally {
    foreign.close();
  }

  // On a narrow window a toast stays clear of the message field.
  await bob.setViewportSize({ width: 380, height: 700 });
  await bob.click('#thread .bubble.peer:not(.media)', { button: 'right' });
  await bob.click('#msgmenu button');
  await until(async () => (await bob.textContent('#toast')) === 'Copied', 'the toast');
  const [toast, field] = [await bob.locator('#toast').boundingBox(), await bob.locator('#msg').boundingBox()];
  assert.ok(toast.y + toast.height <= field.y, `the toast ${JSON.stringify(toast)} covers the field ${JSON.stringify(field)}`);

  // Nothing anyone wrote is kept by the browser.
  for (const page of [alice, bob]) {
    const stored = await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)));
    assert.doesNotMatch(stored, /hello bob|hi alice/);
  }
  w.assertClean();
}));

// The page as a new user meets it, and what another site can do with it:
// the welcome screen once, the empty list, every character the page can
// show drawn by the installed fonts, and no framing or embedding of the
// interface by a page of another origin.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { assertAccessible, freePort, missingGlyphs, withWorld } from './support.mjs';

test('first launch, then another site tries to frame and embed the interface', () => withWorld(async (w) => {
  const url = await w.startGui('alice');
  const page = await w.open(url, { firstRun: true });

  const welcome = page.locator('#firstrun');
  await welcome.waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#firstrun h2'), 'Welcome to wendlar');
  await assertAccessible(page, 'the welcome screen');
  await page.keyboard.press('Escape');
  await welcome.waitFor({ state: 'hidden' });
  assert.match(await page.textContent('#contacts'), /No chats yet/);
  // The inline script is part of the page's text: so is every text it shows.
  assert.deepEqual(await missingGlyphs(page), []);
  const again = page.waitForResponse((r) => r.url().endsWith('/api/firstrun'));
  await page.reload();
  assert.equal((await (await again).json()).pending, false);
  assert.equal(await welcome.isVisible(), false, 'the welcome screen shows once');

  // A page of another origin frames the interface and embeds its replies.
  const foreign = http.createServer((_, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<iframe id="f" src="${url}/"></iframe>
      <img id="icon" src="${url}/favicon.svg"><img id="media" src="${url}/api/media/x">`);
  });
  const port = await freePort();
  await new Promise((r) => foreign.listen(port, '127.0.0.1', r));
  try {
    const other = await w.browser.newPage();
    await other.goto(`http://127.0.0.1:${port}/`);
    await other.waitForLoadState('load');
    const framed = other.frames().find((f) => f !== other.mainFrame());
    assert.ok(framed, 'the frame element is there');
    assert.equal(await framed.$('#v-home'), null, 'the interface did not load in the frame');
    const loaded = await other.$$eval('img', (imgs) => imgs.map((i) => i.complete && i.naturalWidth > 0));
    assert.deepEqual(loaded, [false, false], 'replies of the interface are not embedded elsewhere');
    await other.close();
  } finally {
    foreign.close();
  }
  w.assertClean();
}));

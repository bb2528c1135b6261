// A page of another site, open in the same browser as the user's signed-in
// interface, loads the interface's GET routes as images: none of them does
// anything, and the update server hears nothing of it.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { freePort, until, withWorld } from './support.mjs';

const GET_ROUTES = ['/', '/favicon.svg', '/api/whoami', '/api/firstrun', '/api/poll-delay', '/api/config',
  '/api/ui-status', '/api/tor-status', '/api/update-check', '/api/contacts', '/api/invite/qr?d=ab12',
  '/api/media/0123'];

async function serve(handler) {
  const server = http.createServer(handler);
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { server, port };
}

test('another site\'s images of the interface\'s routes do nothing', () => withWorld(async (w) => {
  let checks = 0;
  const updates = await serve((_, res) => {
    checks += 1;
    res.setHeader('Content-Type', 'application/json');
    res.end('{"version":"0.1.48"}');
  });
  const url = await w.startGui('alice', { WENDLAR_UPDATE_URL: `http://127.0.0.1:${updates.port}/v.json` });
  const page = await w.open(url);

  // On this machine's other port, and under another name of it.
  const images = GET_ROUTES.concat(Array.from({ length: 20 }, (_, i) => `/api/update-check?n=${i}`))
    .map((r) => `<img src="${url}${r}">`).join('');
  const foreign = await serve((_, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(images);
  });
  try {
    for (const site of [`http://127.0.0.1:${foreign.port}/`, `http://localhost:${foreign.port}/`]) {
      const other = await w.browser.newPage();
      await other.goto(site);
      await other.waitForLoadState('load');
      assert.equal(await other.$$eval('img', (imgs) => imgs.filter((i) => !i.complete).length), 0);
      await other.close();
    }
    assert.equal(checks, 0, 'another site made the interface check for updates');

    // The user's own check reaches the update server.
    await page.click('#btn-settings');
    await page.click('#btn-update');
    await until(() => checks === 1, 'the user\'s own update check');
  } finally {
    foreign.server.close();
    updates.server.close();
  }
  w.assertClean();
}));

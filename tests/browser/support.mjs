// What the browser tests share: the program's processes in a scratch
// directory (a relay child, browser interfaces, terminal commands), a real
// browser driving the pages, and the checks every page must pass (no
// console error, no policy violation).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const CLIENT = process.env.WENDLAR_CLIENT_BIN || path.join(here, '../../build/wendlar-client');
export const CHROMIUM = process.env.WENDLAR_CHROMIUM || '/usr/bin/chromium';
// The status CTest reads as "skipped" (no browser on this machine).
export const SKIP = 77;

// Fails the whole file after this long, whatever it waits for.
const FILE_DEADLINE_MS = 240_000;

export async function freePort() {
  return await new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `f` until it returns something truthy; fails with `what` after `ms`.
export async function until(f, what, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// A scratch world: one data directory for every profile (as on a user's
// machine), the relay as a child process, interfaces started on demand.
export class World {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wendlar-browser-'));
    this.children = [];
    this.relay = null;
    this.browser = null;
    this.pages = [];
    this.problems = [];
    // Each interface's sign-in page file, by its URL.
    this.signInPages = new Map();
    this.deadline = setTimeout(() => {
      console.error('browser test: the file ran out of time');
      this.close().finally(() => process.exit(1));
    }, FILE_DEADLINE_MS);
  }

  env(profile, extra = {}) {
    const env = { ...process.env };
    for (const k of Object.keys(env)) if (k.startsWith('WENDLAR_')) delete env[k];
    Object.assign(env, {
      WENDLAR_DATA_DIR: path.join(this.dir, 'data'),
      HOME: this.dir,
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
      WENDLAR_PROFILE: profile,
      WENDLAR_RELAY_POW: '0',
      // Nothing else opens: the test drives its own browser.
      BROWSER: 'true',
    });
    delete env.XDG_DATA_HOME;
    if (this.relay) env.WENDLAR_RELAY = this.relay;
    return { ...env, ...extra };
  }

  // A long-running child; its output is kept for failure reports.
  start(label, args, env, opts = {}) {
    const child = spawn(CLIENT, args, { cwd: this.dir, env, stdio: ['pipe', 'pipe', 'pipe'], ...opts });
    child.label = label;
    child.out = '';
    child.err = '';
    child.stdout.on('data', (d) => { child.out += d; });
    child.stderr.on('data', (d) => { child.err += d; });
    child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
    this.children.push(child);
    return child;
  }

  async startRelay() {
    const port = await freePort();
    const addr = '127.0.0.1:' + port;
    const r = this.start('relay', ['relay', addr], {
      ...this.env('relay'), WENDLAR_RELAY_DATA: path.join(this.dir, 'relay-store.bin'),
    });
    await until(() => r.out.includes('oblivious relay on'), 'the relay banner: ' + r.err);
    this.relay = addr;
    return addr;
  }

  // `wendlar-client gui` for `profile`; its URL once it serves. The page
  // file it prints signs a browser in (open() goes through it).
  // `port`: the port of an interface that ran before (a restart).
  async startGui(profile, extraEnv = {}, port = null) {
    if (port === null) port = await freePort();
    const g = this.start('gui ' + profile, ['gui', '127.0.0.1:' + port], this.env(profile, extraEnv));
    await until(() => g.out.includes('(close this window to quit)'), 'the interface of ' + profile + ': ' + g.err);
    const file = /open this file in one: (.*)\)\n/.exec(g.out);
    assert.ok(file, 'the sign-in page in: ' + g.out);
    const url = 'http://127.0.0.1:' + port;
    this.signInPages.set(url, file[1]);
    return url;
  }

  // One terminal command to its end.
  run(profile, args, extraEnv = {}) {
    const r = spawnSync(CLIENT, args, { cwd: this.dir, env: this.env(profile, extraEnv), encoding: 'utf8', timeout: 60_000 });
    assert.equal(r.status, 0, `${profile}: ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
    return r.stdout;
  }

  // Two profiles that have met through an invite on the relay: `a` knows
  // `b` under b's short fingerprint, `b` knows `a` as `a`. Each has its
  // one-time prekeys on the relay. Returns the name `a` knows `b` by.
  pair(a, b) {
    const text = this.run(a, ['invite-create']);
    const invite = text.split('\n').find((l) => /^[0-9a-f]{64,}$/.test(l));
    assert.ok(invite, 'an invite in: ' + text);
    this.run(b, ['invite-request', '', invite, a]);
    const accepted = this.run(a, ['invite-accept', this.relay]);
    const m = /✓ accepted '([^']+)'/.exec(accepted);
    assert.ok(m, accepted);
    for (const p of [a, b]) this.run(p, ['offline-poll', this.relay]);
    return m[1];
  }

  async launch() {
    const { chromium } = await import('playwright-core');
    this.userData = fs.mkdtempSync(path.join(this.dir, 'browser-'));
    this.browser = await chromium.launchPersistentContext(this.userData, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
      viewport: { width: 1200, height: 800 },
      deviceScaleFactor: 1,
    });
    return this.browser;
  }

  // A page of the interface at `url`, watched for console errors, uncaught
  // exceptions and policy violations; opened as the user opens it, through
  // the sign-in page file. `firstRun`: leave the welcome screen.
  async open(url, { width = 1200, height = 800, firstRun = false } = {}) {
    if (!this.browser) await this.launch();
    const page = await this.browser.newPage();
    await page.setViewportSize({ width, height });
    page.on('console', (m) => {
      const from = m.location() && m.location().url ? ' (' + new URL(m.location().url).pathname + ')' : '';
      if (m.type() === 'error') this.problems.push(`${url} console error: ${m.text()}${from}`);
    });
    page.on('pageerror', (e) => this.problems.push(`${url} uncaught: ${e.message}`));
    // Set up in every document before its own script runs.
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error('policy violation: ' + e.violatedDirective + ' ' + e.blockedURI);
      });
    });
    page.on('dialog', (d) => d.accept());
    const due = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/firstrun');
    const signIn = this.signInPages.get(url);
    await page.goto(signIn ? 'file://' + signIn : url);
    const pending = (await (await due).json()).pending === true;
    if (pending && !firstRun) {
      const welcome = page.locator('#firstrun');
      await welcome.waitFor({ state: 'visible' });
      await page.click('#firstrun-go');
      await welcome.waitFor({ state: 'hidden' });
    }
    this.pages.push(page);
    return page;
  }

  // Every page so far has logged no error and broken no rule, but for those
  // `expected` matches (a request the test made fail on purpose).
  assertClean(expected = null) {
    const left = expected ? this.problems.filter((p) => !expected.test(p)) : this.problems;
    assert.deepEqual(left, [], 'console errors or policy violations');
  }

  async close() {
    clearTimeout(this.deadline);
    try {
      if (this.browser) await this.browser.close();
    } catch (e) { /* already gone */ }
    for (const c of this.children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    await Promise.all(this.children.map((c) => c.exited));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // What the children said, for a failure report.
  logs() {
    return this.children.map((c) => `--- ${c.label}\n${c.out}\n${c.err}`).join('\n');
  }
}

// Runs `body` with a fresh world, reporting the children's output when it
// fails; skips (status 77) without a browser on this machine.
export async function withWorld(body) {
  if (!fs.existsSync(CHROMIUM)) {
    console.log('skipped: no browser at ' + CHROMIUM);
    process.exit(SKIP);
  }
  const world = new World();
  try {
    await body(world);
  } catch (e) {
    console.error(world.logs());
    throw e;
  } finally {
    await world.close();
  }
}

// The contacts list rows as their names.
export async function rowNames(page) {
  return await page.$$eval('#contacts .row .row-name', (rows) => rows.map((r) => r.childNodes[0].textContent));
}

// Opens the conversation with `name` from the contacts list.
export async function openConversation(page, name) {
  await page.locator('#contacts .row', { hasText: name }).first().click();
  await page.locator('#v-chat.active').waitFor();
}

// Types and sends a text in the open conversation.
export async function send(page, text) {
  await page.fill('#msg', text);
  await page.click('#btn-send');
}

export async function notes(page) {
  return await page.$$eval('#thread .note', (ns) => ns.map((n) => n.textContent));
}

export async function bubbles(page) {
  return await page.$$eval('#thread .bubble', (bs) => bs.map((b) => ({
    text: b.textContent, own: b.classList.contains('own'),
    sending: b.classList.contains('sending'), failed: b.classList.contains('failed'),
  })));
}

const AXE = path.join(here, 'node_modules/axe-core/axe.min.js');

// axe-core's rules on the page as it stands: no critical or serious
// violation (colour contrast to WCAG AA among them). `what` names the view.
export async function assertAccessible(page, what) {
  // Run by the driver, which the page's script policy does not cover.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(fs.readFileSync(AXE, 'utf8'));
  // A view that slides in is faint until it is there.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, [], 'accessibility of ' + what);
}

// Presses Tab (or Shift+Tab) until `selector` has the focus, as a user
// without a mouse would.
export async function tabTo(page, selector, { back = false, max = 60 } = {}) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error('Tab never reached ' + selector);
}

// The characters of the page (its markup and every text its script can
// show) that the installed fonts draw as the box of a missing glyph.
export async function missingGlyphs(page) {
  return await page.evaluate(() => {
    const text = document.documentElement.textContent +
      Array.from(document.querySelectorAll('[aria-label], [title], [placeholder]'))
        .map((e) => (e.getAttribute('aria-label') || '') + (e.title || '') + (e.placeholder || '')).join('');
    // Joiners, variation selectors and combining marks draw nothing alone.
    const chars = [...new Set(Array.from(text))].filter((c) => c.codePointAt(0) > 0x7f && !/[\p{M}\p{Cf}\p{Cc}\s]/u.test(c));
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const font = getComputedStyle(document.body).fontFamily;
    const draw = (ch) => {
      g.clearRect(0, 0, 48, 48);
      g.font = '28px ' + font;
      g.fillStyle = '#000';
      g.fillText(ch, 6, 36);
      return Array.from(g.getImageData(0, 0, 48, 48).data).join(',');
    };
    // Two characters no font has: they draw as the same box.
    const box = draw('\u{10FFFD}');
    if (draw('\u{10FFFC}') !== box) return ['(no common box for a missing glyph)'];
    return chars.filter((c) => draw(c) === box).map((c) => c + ' U+' + c.codePointAt(0).toString(16).toUpperCase());
  });
}

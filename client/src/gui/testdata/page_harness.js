// Runs the browser page's script against a small stand-in for the browser:
// a DOM built from the page's own markup, scripted replies to fetch, fake
// WebSockets and a manual clock.
// Usage: node --experimental-vm-modules page_harness.js PAGE.html [SCENARIO,...]
// with the page's script modules in page/ beside PAGE.html; prints each
// failed check and exits non-zero when there was one.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

// The page's modules by name, read once.
const SCRIPTS = new Map();

// ------------------------------------------------------------ a tiny DOM

const VOID = new Set(['meta', 'link', 'input', 'img', 'br', 'hr', 'source']);

class Text {
  constructor(t) { this.data = String(t); this.parent = null; }
  get textContent() { return this.data; }
  remove() { if (this.parent) this.parent._drop(this); }
}

class ClassList {
  constructor(e) { this.e = e; }
  _get() { return (this.e.attrs.class || '').split(/\s+/).filter(Boolean); }
  _set(l) { this.e.attrs.class = l.join(' '); }
  contains(c) { return this._get().includes(c); }
  add(c) { const l = this._get(); if (!l.includes(c)) l.push(c); this._set(l); }
  remove(c) { this._set(this._get().filter((x) => x !== c)); }
  toggle(c, on) { if (on === undefined) on = !this.contains(c); if (on) this.add(c); else this.remove(c); return on; }
}

class Element {
  constructor(doc, tag) {
    this.ownerDocument = doc; this.tagName = tag.toUpperCase(); this.childNodes = []; this.parent = null;
    this.attrs = {}; this.listeners = {}; this.classList = new ClassList(this);
    this.style = { cssText: '', setProperty() {} }; this._value = ''; this.disabled = false; this.hidden = false;
    this.placeholder = ''; this.offsetWidth = 100; this.offsetHeight = 40; this.scrollTop = 0; this.scrollHeight = 0;
  }
  get id() { return this.attrs.id || ''; }
  get className() { return this.attrs.class || ''; }
  set className(v) { this.attrs.class = v; }
  get children() { return this.childNodes.filter((c) => c instanceof Element); }
  get value() { return this._value; }
  set value(v) { this._value = String(v); }
  get textContent() { return this.childNodes.map((c) => c.textContent).join(''); }
  set textContent(v) { this.replaceChildren(String(v)); }
  setAttribute(k, v) {
    this.attrs[k] = String(v);
    if (k === 'hidden') this.hidden = true;
    if (k === 'disabled') this.disabled = true;
    if (k === 'placeholder') this.placeholder = String(v);
    if (k === 'value') this._value = String(v);
  }
  getAttribute(k) { return k in this.attrs ? this.attrs[k] : null; }
  removeAttribute(k) { delete this.attrs[k]; }
  set src(v) { this.attrs.src = String(v); }
  get src() { return this.attrs.src || ''; }
  set href(v) { this.attrs.href = String(v); }
  get href() { return this.attrs.href || ''; }
  _adopt(c) {
    if (typeof c === 'string' || typeof c === 'number') c = new Text(c);
    if (c.parent) c.parent._drop(c);
    c.parent = this;
    return c;
  }
  _drop(c) { this.childNodes = this.childNodes.filter((x) => x !== c); c.parent = null; }
  append(...kids) { for (const k of kids) this.childNodes.push(this._adopt(k)); }
  insertBefore(node, ref) {
    const c = this._adopt(node);
    const i = this.childNodes.indexOf(ref);
    if (i < 0) this.childNodes.push(c); else this.childNodes.splice(i, 0, c);
    return c;
  }
  replaceChildren(...kids) { for (const c of this.childNodes) c.parent = null; this.childNodes = []; this.append(...kids); }
  remove() { if (this.parent) this.parent._drop(this); }
  contains(x) { for (let n = x; n; n = n.parent) if (n === this) return true; return false; }
  addEventListener(t, f) { (this.listeners[t] = this.listeners[t] || []).push(f); }
  removeEventListener(t, f) { this.listeners[t] = (this.listeners[t] || []).filter((x) => x !== f); }
  dispatch(t, ev) {
    ev = Object.assign({ type: t, target: this, preventDefault() { this.defaultPrevented = true; }, stopPropagation() { this.stopped = true; } }, ev || {});
    const doc = this.ownerDocument;
    const path = [];
    for (let n = this; n; n = n.parent) path.push(n);
    if (path[path.length - 1] === doc.documentElement) path.push(doc);
    for (const n of path) {
      for (const f of (n.listeners[t] || []).slice()) f.call(n, ev);
      if (ev.stopped) break;
    }
    return ev;
  }
  click() { if (!this.disabled) this.dispatch('click'); }
  focus() { this.ownerDocument.activeElement = this; }
  select() {}
  all() { const out = []; const walk = (e) => { for (const c of e.children) { out.push(c); walk(c); } }; walk(this); return out; }
  querySelectorAll(sel) {
    if (!sel.startsWith('.')) throw new Error('unsupported selector ' + sel);
    return this.all().filter((e) => e.classList.contains(sel.slice(1)));
  }
  get options() { return this.children.filter((c) => c.tagName === 'OPTION'); }
  get selectedIndex() { return this.options.findIndex((o) => o.value === this._value); }
}

// Enough of an HTML parser for the page's own markup.
function parseInto(doc, html) {
  const root = doc.documentElement;
  const stack = [root];
  const re = /<!--[\s\S]*?-->|<!DOCTYPE[^>]*>|<\/([a-zA-Z0-9]+)\s*>|<([a-zA-Z0-9]+)((?:\s+[^\s=>]+(?:="[^"]*")?)*)\s*\/?>|([^<]+)/g;
  let m;
  while ((m = re.exec(html))) {
    const top = stack[stack.length - 1];
    if (m[1]) { stack.pop(); continue; }
    if (m[2]) {
      const e = new Element(doc, m[2]);
      const attrRe = /([^\s=>]+)(?:="([^"]*)")?/g;
      let a;
      while ((a = attrRe.exec(m[3] || ''))) e.setAttribute(a[1], a[2] === undefined ? '' : a[2].replace(/&amp;/g, '&'));
      if (e.tagName === 'INPUT' || e.tagName === 'TEXTAREA') e._value = '';
      top.append(e);
      const tag = m[2].toLowerCase();
      if (tag === 'script' || tag === 'style') {
        const end = html.indexOf('</' + tag + '>', re.lastIndex);
        e.append(html.slice(re.lastIndex, end));
        re.lastIndex = end + tag.length + 3;
      } else if (!VOID.has(tag)) {
        stack.push(e);
      }
      continue;
    }
    if (m[4] && m[4].trim() !== '') top.append(m[4]);
  }
}

// ------------------------------------------------------------ the world

function makeWorld(html, routes) {
  let now = 1_700_000_000_000;
  const timers = [];
  let timerSeq = 0;
  const doc = { listeners: {}, readyState: 'complete', title: '', activeElement: null, focused: false };
  doc.documentElement = new Element(doc, 'html');
  parseInto(doc, html);
  const all = () => doc.documentElement.all();
  doc.body = all().find((e) => e.tagName === 'BODY');
  doc.getElementById = (id) => all().find((e) => e.id === id) || null;
  doc.createElement = (t) => new Element(doc, t);
  doc.querySelectorAll = (s) => doc.documentElement.querySelectorAll(s);
  doc.addEventListener = (t, f) => { (doc.listeners[t] = doc.listeners[t] || []).push(f); };
  doc.hasFocus = () => doc.focused;
  doc.execCommand = () => true;
  const script = all().find((e) => e.tagName === 'SCRIPT').textContent;

  const requests = [];
  const sockets = [];
  const storage = new Map();
  const toasts = [];
  const world = {
    doc, requests, sockets, toasts, storage, confirmAnswer: true, confirms: [], closedWindow: false,
    $(id) { return doc.getElementById(id); },
    now: () => now,
    // The history the server keeps: what the feed and the history route read.
    db: [],
    store(contact, sent, text, ts) {
      const row = { id: world.db.length + 1, contact, sent, ts: ts === undefined ? now : ts, text };
      world.db.push(row);
      return row;
    },
  };

  class FakeSocket {
    constructor(url) {
      this.url = url; this.sent = []; this.readyState = 0; this.listeners = {}; this.closed = false;
      sockets.push(this);
    }
    addEventListener(t, f) { (this.listeners[t] = this.listeners[t] || []).push(f); }
    fire(t, ev) { for (const f of this.listeners[t] || []) f(ev || {}); }
    send(t) { if (this.readyState !== 1) throw new Error('send on a socket that is not open'); this.sent.push(t); }
    close() { this.closed = true; this.readyState = 3; }
    // Test side.
    open() { this.readyState = 1; this.fire('open'); }
    deliver(text) { this.fire('message', { data: text }); }
    end() { this.readyState = 3; this.fire('close'); }
  }
  FakeSocket.OPEN = 1;

  async function fakeFetch(path, opts) {
    opts = opts || {};
    const method = opts.method || 'GET';
    let body = opts.body;
    if (body && typeof body !== 'string') body = Buffer.from(await body.arrayBuffer());
    requests.push({ method, path, body });
    const route = routes[method + ' ' + path.split('?')[0]] || routes[method + ' *'];
    if (!route) throw new TypeError('Failed to fetch');
    const r = await route(body, path, world);
    if (r instanceof Error) throw r;
    const status = r && r.status ? r.status : 200;
    const json = r && 'json' in r ? r.json : r;
    return { ok: status >= 200 && status < 300, status, json: async () => (json === undefined ? Promise.reject(new SyntaxError('not json')) : json) };
  }

  const win = {
    document: doc,
    location: { protocol: 'http:', host: '127.0.0.1:8090' },
    fetch: fakeFetch,
    WebSocket: FakeSocket,
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    },
    navigator: { clipboard: { writeText: async () => {} }, sendBeacon: (p, b) => { requests.push({ method: 'BEACON', path: p, body: b }); return true; } },
    setTimeout: (fn, ms) => { const id = ++timerSeq; timers.push({ id, at: now + (ms || 0), fn }); return id; },
    clearTimeout: (id) => { const i = timers.findIndex((t) => t.id === id); if (i >= 0) timers.splice(i, 1); },
    setInterval: (fn, ms) => {
      const id = ++timerSeq;
      const tick = () => { timers.push({ id, at: now + ms, fn: () => { tick(); fn(); } }); };
      tick();
      return id;
    },
    requestAnimationFrame: () => 0,
    confirm: (q) => { world.confirms.push(q); return world.confirmAnswer; },
    close: () => { world.closedWindow = true; },
    focus: () => {},
    addEventListener: () => {},
    outerWidth: 1280, outerHeight: 800, screenX: 10, screenY: 20, innerWidth: 1280, innerHeight: 800,
    URL: { createObjectURL: () => 'blob:preview' },
    TextEncoder, Blob, Date: { now: () => now }, JSON, Math, Promise, Array, Object, String, Number, RegExp, Map, Set, Error, TypeError, Buffer,
  };
  win.window = win;
  win.clearInterval = win.clearTimeout;
  const ctx = vm.createContext(win);

  const settle = () => new Promise((r) => setImmediate(r));
  world.flush = async () => { for (let i = 0; i < 20; i++) await settle(); };
  world.advance = async (ms) => {
    const end = now + ms;
    for (let guard = 0; ; guard++) {
      if (guard > 10000) throw new Error('timers keep firing: ' + String(timers[0] && timers[0].fn).slice(0, 200));
      await world.flush();
      timers.sort((a, b) => a.at - b.at || a.id - b.id);
      if (!timers.length || timers[0].at > end) break;
      const t = timers.shift();
      now = Math.max(now, t.at);
      t.fn();
    }
    now = end;
    await world.flush();
  };
  // The inline script is the entry module; what it imports comes from the
  // page's modules, each made once in this world.
  world.start = async () => {
    const made = new Map();
    const make = (url, text) => new vm.SourceTextModule(text, { context: ctx, identifier: url });
    const load = (url) => {
      const name = url.startsWith('/page/') ? url.slice('/page/'.length) : null;
      if (!SCRIPTS.has(name)) throw new Error('the page imports ' + url + ', which is not served');
      if (!made.has(url)) made.set(url, make(url, SCRIPTS.get(name)));
      return made.get(url);
    };
    const entry = make('/', script);
    await entry.link((specifier, from) => load(new URL(specifier, 'http://page' + from.identifier).pathname));
    await entry.evaluate();
    await world.flush();
  };
  world.text = (id) => world.$(id).textContent;
  world.toast = () => (world.$('toast').hidden ? '' : world.text('toast'));
  world.sent = (path) => requests.filter((r) => r.path === path);
  world.noteTexts = () => world.$('thread').children.filter((e) => e.classList.contains('note')).map((e) => e.textContent);
  world.bubbles = () => world.$('thread').children.filter((e) => e.classList.contains('bubble'));
  return world;
}

// ------------------------------------------------------------ scenarios

function baseRoutes(extra) {
  return Object.assign({
    'GET /api/firstrun': () => ({ pending: false }),
    'GET /api/whoami': () => ({ profile: 'default', identity: 'abcd 1234 ef56 7890' }),
    'GET /api/config': () => ({ relay: 'relay.example:7000', version: '0.1.48' }),
    'GET /api/tor-status': () => ({ state: 'idle', msg: '' }),
    'GET /api/poll-delay': () => ({ ms: 5000 }),
    'GET /api/contacts': () => ({ contacts: [{ name: 'bob', fp: '1111 2222 3333 4444', verified: false, ready: true }] }),
    'POST /api/invite/accept': () => ({ accepted: [] }),
    'POST /api/offline/poll': () => ({ messages: [], lost: 0, discarded: 0, errors: [] }),
    'POST /api/history': (name, _, w) => ({ messages: w.db.filter((m) => m.contact === name).map(({ contact, ...m }) => m) }),
    'POST /api/feed': (after, _, w) => (after === ''
      ? { last: w.db.length, messages: [] }
      : { last: w.db.length, more: false, messages: w.db.filter((m) => m.id > Number(after)) }),
    'POST /api/window': () => ({ ok: true }),
  }, extra || {});
}

class Check {
  constructor() { this.failures = []; }
  eq(actual, expected, what) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    if (a !== e) this.failures.push(what + ': expected ' + e + ', got ' + a);
  }
  ok(cond, what) { if (!cond) this.failures.push(what); }
}

async function openConversation(w, name) {
  const row = w.$('contacts').children.find((r) => r.textContent.includes(name));
  row.click();
  await w.flush();
  const ws = w.sockets[w.sockets.length - 1];
  ws.open();
  await w.flush();
  return ws;
}

const scenarios = {
  // Relay polls wait while the first Tor circuit is built; the list still refreshes.
  async torConnectingHoldsRelayPolls(c, html) {
    let tor = 'connecting';
    const w = makeWorld(html, baseRoutes({ 'GET /api/tor-status': () => ({ state: tor, msg: 'Connecting privately over Tor…' }) }));
    await w.start();
    await w.advance(20000);
    c.eq(w.sent('/api/invite/accept').length + w.sent('/api/offline/poll').length, 0, 'relay polls while connecting');
    c.ok(w.sent('/api/contacts').length >= 3, 'contacts reloaded by the cycles');
    c.eq(w.$('torbanner').hidden, false, 'banner shown');
    c.eq(w.text('tormsg'), 'Connecting privately over Tor…', 'banner text');
    tor = 'ready';
    await w.advance(8000);
    c.ok(w.sent('/api/offline/poll').length >= 1, 'offline poll once ready');
    c.eq(w.sent('/api/invite/accept')[0] && w.sent('/api/invite/accept')[0].body, 'relay.example:7000', 'accept body is the relay');
    c.eq(w.$('torbanner').hidden, true, 'banner hidden when ready');
  },

  // Without a poll delay the cycles run every 8 s.
  async pollDelayFallback(c, html) {
    const w = makeWorld(html, baseRoutes({ 'GET /api/poll-delay': () => new Error('down') }));
    await w.start();
    const first = w.sent('/api/offline/poll').length;
    await w.advance(7900);
    c.eq(w.sent('/api/offline/poll').length, first, 'no cycle before 8 s');
    await w.advance(200);
    c.eq(w.sent('/api/offline/poll').length, first + 1, 'a cycle at 8 s');
  },

  // Messages come from the history's feed, whoever stored them: toasts are
  // cut at 48 characters, unread counts and the title follow, and a message
  // is counted once however often it is read.
  async feedMessages(c, html) {
    const long = 'x'.repeat(49);
    const w = makeWorld(html, baseRoutes());
    w.storage.set('wl_seenids', JSON.stringify(['old']));
    await w.start();
    c.eq(w.storage.has('wl_seenids'), false, 'the old seen ids are gone');
    w.store('bob', false, long);
    await w.advance(5000);
    c.eq(w.toast(), 'bob: ' + 'x'.repeat(48) + '…', 'toast cut at 48');
    c.eq(w.doc.title, '(1) wendlar', 'title counts unread');
    c.ok(w.$('contacts').textContent.includes(long), 'preview shows the text');
    c.ok(w.$('contacts').textContent.includes('1'), 'unread count on the row');
    w.store('bob', true, 'my own answer');
    await w.advance(5000);
    c.eq(w.doc.title, '(1) wendlar', 'an own message is never unread');
    c.ok(w.$('contacts').textContent.includes('You: my own answer'), 'own preview');
    // A page that comes back starts after what was counted.
    w.store('bob', false, 'while away');
    const again = makeWorld(html, baseRoutes());
    again.db = w.db;
    for (const [k, v] of w.storage) again.storage.set(k, v);
    await again.start();
    await again.advance(5000);
    c.eq(JSON.parse(again.storage.get('wl_unread')).bob, 2, 'what came while away counts once');
  },

  // Opening a conversation while the feed brings new messages and the
  // history reply is held back shows each message once, in order.
  async historyAndFeedRace(c, html) {
    let release = null;
    const w = makeWorld(html, baseRoutes({
      'POST /api/history': (name, _, world) => new Promise((r) => {
        const rows = world.db.filter((m) => m.contact === name).map(({ contact, ...m }) => m);
        release = () => r({ messages: rows });
      }),
    }));
    await w.start();
    w.store('bob', false, 'old-0', 1);
    w.store('bob', true, 'old-1', 2);
    await w.advance(3000);
    await openConversation(w, 'bob');
    for (const t of ['race-0', 'race-1', 'race-2']) w.store('bob', false, t);
    await w.advance(3000);  // the heartbeat's feed read
    release();
    await w.flush();
    c.eq(w.bubbles().map((b) => b.textContent), ['old-0', 'old-1', 'race-0', 'race-1', 'race-2'], 'each once, in order');
    c.eq(w.bubbles().every((b) => b._msg.stored !== null), true, 'every one can be deleted');
  },

  // Starred first, then unread, then newest activity, then by name.
  async contactOrder(c, html) {
    const contacts = ['ann', 'bea', 'cid', 'dan', 'eve'].map((name) => ({ name, fp: '', verified: name === 'eve', ready: true }));
    const w = makeWorld(html, baseRoutes({ 'GET /api/contacts': () => ({ contacts }) }));
    const t = w.now();
    w.storage.set('wl_stars', JSON.stringify(['dan', 'bea']));
    w.storage.set('wl_seen', JSON.stringify({ bea: t - 5000, dan: t - 1000, cid: t - 100, ann: t - 9000, eve: t - 50 }));
    w.storage.set('wl_unread', JSON.stringify({ ann: 2 }));
    w.storage.set('wl_last', 'not json');
    await w.start();
    const names = w.$('contacts').children.map((r) => r.querySelectorAll('.row-name')[0].childNodes[0].textContent);
    c.eq(names, ['⭐ dan', '⭐ bea', 'ann', 'eve', 'cid'], 'row order');
    c.ok(w.$('contacts').textContent.includes('verified'), 'verified badge');
  },

  // A record without a usable address falls back at once; a later live
  // line still switches to live, and texts then go on the socket.
  async unreachableThenLive(c, html) {
    const w = makeWorld(html, baseRoutes());
    await w.start();
    const ws = await openConversation(w, 'bob');
    c.eq(ws.url, 'ws://127.0.0.1:8090/ws', 'socket url');
    c.eq(ws.sent, ['dial bob'], 'dial sent once on open');
    c.eq(w.$('msg').disabled, true, 'composer disabled while connecting');
    ws.deliver("sys\nresolving 'bob' by identity via the relay…");
    ws.deliver("sys\nresolved 'bob', but no usable address for this build");
    await w.flush();
    c.eq(w.text('chat-status'), 'offline — delivered when they’re online', 'status after unreachable');
    c.eq(w.noteTexts(), ['Finding bob…', "bob isn't reachable right now. They need to be online and have shared their address."], 'reworded notes');
    c.eq(w.$('msg').placeholder, 'Message (sent when they’re online)', 'offline placeholder');
    ws.deliver('sys\n✓ connected to "bob" — VERIFIED contact ✅');
    await w.flush();
    c.eq(w.text('chat-status'), 'verified ✅', 'live status');
    w.$('msg').value = 'hello';
    w.$('btn-send').click();
    await w.flush();
    c.eq(ws.sent, ['dial bob', 'hello'], 'live text on the socket');
    c.eq(w.$('msg').value, '', 'field emptied');
    ws.deliver('peer\nhi\nthere');
    await w.flush();
    c.eq(w.bubbles().map((b) => b.textContent), ['hello', 'hi\nthere'], 'bubbles');
  },

  // Without any answer the conversation offers store-and-forward after 6 s.
  async fallbackTimer(c, html) {
    const w = makeWorld(html, baseRoutes());
    await w.start();
    await openConversation(w, 'bob');
    await w.advance(5900);
    c.eq(w.text('chat-status'), 'connecting…', 'still connecting before 6 s');
    await w.advance(200);
    c.eq(w.text('chat-status'), 'offline — delivered when they’re online', 'offline after 6 s');
    c.eq(w.$('msg').disabled, false, 'composer enabled');
  },

  // A changed key gates sending; only an unverified contact may send anyway.
  async keyChangeWarning(c, html) {
    const w = makeWorld(html, baseRoutes());
    await w.start();
    let ws = await openConversation(w, 'bob');
    ws.deliver('sys\n⚠ SECURITY: "bob" is presenting a NEW identity key (was a, now b). You had VERIFIED this contact, so sending is GATED until you re-verify or accept the new identity. If …');
    await w.flush();
    const labels = () => w.$('warn-actions').children.map((b) => b.textContent);
    c.eq(labels(), ['Re-verify safety number', 'Accept new identity (re-pin)'], 'gated actions');
    c.eq(w.$('msg').disabled, true, 'gated composer disabled');
    c.eq(w.$('msg').placeholder, 'Verify or accept the new identity to send', 'gated placeholder');
    w.$('warn-actions').children[1].click();
    c.eq(ws.sent, ['dial bob', '__accept_key__'], 're-pin request');
    ws.deliver('sys\n✓ Accepted — "bob" is now pinned to the new key, but NOT verified. Compare the NEW safety number 🛡️ to verify.');
    await w.flush();
    c.eq(w.text('chat-status'), 'encrypted', 'accepted is live, not verified');
    c.eq(w.$('warnbar').hidden, true, 'warning closed');

    ws = await openConversation(w, 'bob');
    ws.deliver('sys\n⚠ SECURITY: "bob" is presenting a NEW identity key (was a, now b). If …');
    await w.flush();
    c.eq(labels(), ['Send anyway (I understand the risk)', 'Accept new identity (re-pin)'], 'ungated actions');
    c.eq(w.$('msg').disabled, true, 'disabled until send anyway');
    w.$('warn-actions').children[0].click();
    c.eq(w.$('msg').disabled, false, 'send anyway enables');
    c.eq(w.$('warn-actions').children[0].textContent, 'Sending despite the warning', 'label after send anyway');
    w.$('msg').value = 'careful';
    w.$('btn-send').click();
    c.eq(ws.sent, ['dial bob', 'careful'], 'text goes on the socket');

    // The socket ending under a warning does not open the composer.
    ws = await openConversation(w, 'bob');
    ws.deliver('sys\n⚠ SECURITY: "bob" is presenting a NEW identity key (was a, now b). You had VERIFIED this contact, so sending is GATED until you re-verify or accept the new identity. If …');
    ws.end();
    await w.flush();
    c.eq(w.$('msg').disabled, true, 'still gated after the socket ended');
  },

  // What the live chat says about a changed key, a busy peer and a refused
  // file stays a note; a text held for a changed key leaves the chat where
  // it is (the peer is still there), and the send that cannot go is no
  // longer offered.
  async chatNotesAndHeldTexts(c, html) {
    const w = makeWorld(html, baseRoutes());
    await w.start();
    const ws = await openConversation(w, 'bob');
    ws.deliver('sys\n⚠ SECURITY: "bob" is presenting a NEW identity key (was a, now b). If …');
    await w.flush();
    const lines = [
      '[from the changed key, not stored] hi, it is me',
      '[the peer is in another chat and took nothing from this one — try again later]',
      "[file not received: 'a.pdf' (12 bytes) — files can't be received in a browser chat; the sender was told]",
    ];
    for (const l of lines) ws.deliver('sys\n' + l);
    await w.flush();
    for (const l of lines) c.ok(w.noteTexts().includes(l), 'a note: ' + l);
    c.eq(w.bubbles().length, 0, 'none of them is the contact\'s message');
    c.eq(w.$('contacts').textContent.includes('hi, it is me'), false, 'nor its preview');

    w.$('warn-actions').children[0].click();
    w.$('msg').value = 'careful';
    w.$('btn-send').click();
    ws.deliver('sys\n[message not sent: sending is held until you accept or verify the new identity key]');
    await w.flush();
    c.eq(w.bubbles().map((b) => b.classList.contains('failed')), [true], 'the held text is not sent');
    c.eq(w.text('chat-status'), '⚠ identity changed', 'still the changed key, not offline');
    c.eq(w.$('msg').disabled, true, 'nothing more is offered to the changed key');
    c.eq(w.$('warn-actions').children.map((b) => b.textContent), ['Accept new identity (re-pin)'], 'the way that is left');
    c.eq(w.sent('/api/offline/send').length, 0, 'nothing went by the relay');
  },

  // What the server says went wrong is shown: a contact the poll could not
  // reach, messages that did not open, a text over the limit (before any
  // request), and a relay setting that another source overrides.
  async problemsAreSaid(c, html) {
    let saved = { relay: '10.0.0.1:7000', in_force: '10.0.0.1:7000', source: '/home/u/.local/share/wendlar/wendlar-user.conf' };
    const w = makeWorld(html, baseRoutes({
      'GET /api/config': () => ({ relay: 'relay.example:7000', version: '0.1.48', relay_source: 'WENDLAR_RELAY', max_text: 10 }),
      'POST /api/offline/poll': () => ({ messages: [], lost: 1, discarded: 2, errors: ["'bob' was not polled: Bad envelope"] }),
      'POST /api/config/relay': () => saved,
    }));
    await w.start();
    c.eq(w.text('relay-problem'), "⚠ 'bob' was not polled: Bad envelope\n⚠ 1 message(s) could not be opened and are lost.\n" +
      '⚠ 2 unreadable item(s) in your mailboxes were discarded (damaged, or left there by someone else).',
      'the poll\'s problems in the list');
    c.eq(w.$('relay-problem').hidden, false, 'shown');

    const ws = await openConversation(w, 'bob');
    ws.end();
    await w.flush();
    w.$('msg').value = 'ééééé!';
    w.$('btn-send').click();
    await w.flush();
    c.eq(w.toast(), 'That message is too long: 11 bytes, and a message holds at most 10 bytes.', 'the limit by its number');
    c.eq(w.sent('/api/offline/send').length, 0, 'nothing sent');
    c.eq(w.$('msg').value, 'ééééé!', 'the text stays');

    w.$('btn-settings').click();
    c.eq(w.text('set-relay'), 'Current relay: relay.example:7000 — set by WENDLAR_RELAY in the environment, which comes before the settings saved here.',
      'the source in force');
    for (const [reply, said] of [
      [saved, '✓ Relay saved — you can send messages now.'],
      [{ relay: '10.0.0.1:7000', in_force: 'relay.example:7000', source: 'WENDLAR_RELAY' },
        'Saved, but relay.example:7000 stays in use: WENDLAR_RELAY in the environment comes before the saved settings.'],
      [{ error: 'the relay\'s port must be 1-65535: 127.0.0.1:0' }, 'Couldn’t save: the relay\'s port must be 1-65535: 127.0.0.1:0'],
    ]) {
      saved = reply;
      w.$('relay-text').value = 'relay=10.0.0.1:7000';
      w.$('btn-relay').click();
      await w.flush();
      c.eq(w.text('relay-msg'), said, 'saving: ' + JSON.stringify(reply));
    }
  },

  // A video is called a video wherever it is not shown, and played where it is.
  async videoByKind(c, html) {
    const w = makeWorld(html, baseRoutes());
    await w.start();
    w.store('bob', false, '\u0002v1\u0002video/webm');
    await w.advance(3000);
    c.eq(w.toast(), 'bob: 🎬 Video', 'the toast');
    c.ok(w.$('contacts').textContent.includes('🎬 Video'), 'the preview');
    await openConversation(w, 'bob');
    const media = w.bubbles().map((b) => b.children[0] && [b.children[0].tagName, b.children[0].src]);
    c.eq(media, [['VIDEO', '/api/media/v1']], 'played from the media route');
  },

  // Opening another conversation closes the first socket; its later events
  // never reach the new thread.
  async switchingConversations(c, html) {
    const w = makeWorld(html, baseRoutes({
      'GET /api/contacts': () => ({ contacts: [{ name: 'ann', fp: '', verified: false, ready: true }, { name: 'bob', fp: '', verified: false, ready: true }] }),
    }));
    await w.start();
    const a = await openConversation(w, 'ann');
    a.deliver('sys\n✓ connected to "ann" — pinned, but NOT yet verified. Compare the safety number 🛡️ before trusting.');
    await w.flush();
    const rowB = w.$('contacts').children.find((r) => r.textContent.includes('bob'));
    rowB.click();
    await w.flush();
    c.eq(a.closed, true, "ann's socket closed");
    a.deliver('peer\nfor ann only');
    a.end();
    await w.flush();
    c.eq(w.bubbles().length, 0, 'no bubble from the old socket');
    c.eq(w.text('chat-name'), 'bob', 'header shows bob');
    c.eq(w.text('chat-status'), 'connecting…', 'the old socket ending does not touch bob');
  },

  // Store-and-forward sending: the body, the queued note, and a declined
  // force that leaves the text in the field.
  async storeAndForwardSend(c, html) {
    let answer = { id: 'x-1', delivered: 1 };
    const w = makeWorld(html, baseRoutes({
      'POST /api/offline/send': (body) => (body.split('\n')[1] === '1' ? { id: 'x-2', delivered: 0 } : answer),
    }));
    await w.start();
    const ws = await openConversation(w, 'bob');
    ws.end();
    await w.flush();
    w.$('msg').value = ' two\nlines ';
    w.$('btn-send').click();
    await w.flush();
    c.eq(w.sent('/api/offline/send')[0].body, 'bob\n0\n two\nlines ', 'untrimmed body');
    c.eq(w.noteTexts().pop(), '✓ sent — bob will get it when they’re online', 'sent note');
    answer = { need_pcs: true, contact: 'bob' };
    w.confirmAnswer = false;
    w.$('msg').value = 'keep me';
    w.$('btn-send').click();
    await w.flush();
    c.eq(w.$('msg').value, 'keep me', 'declined force keeps the text');
    c.eq(w.sent('/api/offline/send').length, 2, 'no forced send');
    w.confirmAnswer = true;
    w.$('btn-send').click();
    await w.flush();
    c.eq(w.sent('/api/offline/send').map((r) => r.body.split('\n')[1]), ['0', '0', '0', '1'], 'force flag on the retry');
    c.eq(w.noteTexts().pop(), 'queued — will retry sending', 'queued note');
    c.eq(w.$('msg').value, '', 'field emptied once sent');
  },

  // Media: the upload body, the size limit and the type check.
  async mediaUpload(c, html) {
    const w = makeWorld(html, baseRoutes({ 'POST /api/media/send': () => ({ id: 'm-9', delivered: 0 }) }));
    await w.start();
    await openConversation(w, 'bob');
    await w.advance(6000);
    const pick = async (file) => {
      w.$('file').files = [file];
      w.$('file').dispatch('change');
      await w.flush();
    };
    await pick({ type: 'image/bmp', size: 10 });
    c.eq(w.toast(), 'Only photos (PNG/JPG/GIF/WebP) or MP4/WebM video.', 'type refused');
    await pick({ type: 'video/mp4', size: 16777217 });
    c.eq(w.toast(), 'That file is too big (max 16 MB).', 'size refused');
    c.eq(w.sent('/api/media/send').length, 0, 'nothing uploaded');
    const bytes = new Uint8Array([7, 8, 9]);
    const file = new Blob([bytes], { type: 'image/png' });
    await pick(file);
    const body = w.sent('/api/media/send')[0].body;
    c.eq(Array.from(body), [0, 3, 98, 111, 98, 0, 9, ...Buffer.from('image/png'), 7, 8, 9], 'MediaUpload bytes');
    c.eq(w.bubbles()[0].querySelectorAll('.caption')[0].textContent, 'queued — will retry', 'queued caption');
  },

  // Deleting a stored message sends its exact stored text; media sends the marker.
  async deleteStoredMessages(c, html) {
    const marker = '\u0002m-1\u0002image/png';
    const w = makeWorld(html, baseRoutes({
      'POST /api/history': () => ({ messages: [{ id: 1, sent: true, ts: 5, text: 'a\nb ' }, { id: 2, sent: false, ts: 6, text: marker }] }),
      'POST /api/message/delete': () => ({ deleted: true }),
    }));
    await w.start();
    await openConversation(w, 'bob');
    const [text, media] = w.bubbles();
    c.eq(media.children[0].src, '/api/media/m-1', 'media source');
    for (const b of [media, text]) {
      b.dispatch('contextmenu', { clientX: 5, clientY: 5 });
      const del = w.$('msgmenu').children.find((x) => x.textContent === 'Delete for me');
      del.click();
      await w.flush();
    }
    c.eq(w.sent('/api/message/delete').map((r) => r.body), ['bob\n6\n0\n' + marker, 'bob\n5\n1\na\nb '], 'delete bodies');
    c.eq(w.bubbles().length, 0, 'bubbles removed');
  },

  // Messages that came while the conversation is open, by the relay or live,
  // can be deleted as soon as their row is stored.
  async deleteWhatCameSinceOpening(c, html) {
    const w = makeWorld(html, baseRoutes({ 'POST /api/message/delete': () => ({ deleted: true }) }));
    await w.start();
    const ws = await openConversation(w, 'bob');
    ws.deliver('sys\n✓ connected to "127.0.0.1:9000" — pinned, but NOT yet verified.');
    w.store('bob', false, 'by the relay', 7);
    await w.advance(3000);
    w.store('bob', false, 'live one', 8);
    ws.deliver('peer\nlive one');
    await w.flush();
    const items = (b) => {
      b.dispatch('contextmenu', { clientX: 5, clientY: 5 });
      return w.$('msgmenu').children.map((x) => x.textContent);
    };
    c.eq(w.bubbles().map((b) => [b.textContent, items(b)]),
      [['by the relay', ['Copy text', 'Delete for me']], ['live one', ['Copy text', 'Delete for me']]], 'the menus');
    w.$('msgmenu').children.find((x) => x.textContent === 'Delete for me').click();
    await w.flush();
    c.eq(w.sent('/api/message/delete').map((r) => r.body), ['bob\n8\n0\nlive one'], 'the live text\'s row');
  },

  // Three failed heartbeats in a row say the interface has stopped; one
  // does not. When it answers again the page picks up the conversation it
  // had open, with what was typed in it.
  async heartbeatWaitsForTheInterface(c, html) {
    let up = true;
    const w = makeWorld(html, baseRoutes({ 'GET /api/config': () => (up ? { relay: 'relay.example:7000', version: '0.1.48' } : new Error('gone')) }));
    await w.start();
    const first = await openConversation(w, 'bob');
    await w.advance(6000);
    w.$('msg').value = 'half a thought';
    w.$('msg').dispatch('input');
    up = false;
    await w.advance(6100);
    c.eq(w.$('gone').hidden, true, 'nothing said after two failures');
    up = true;
    await w.advance(3000);
    up = false;
    await w.advance(6100);
    c.eq(w.$('gone').hidden, true, 'a success resets the count');
    first.end();
    await w.advance(3000);
    c.eq(w.$('gone').hidden, false, 'said after the third');
    c.eq(w.text('gone-title'), 'wendlar has closed.', 'the note');
    c.eq(w.closedWindow, false, 'the window stays, to reconnect');
    c.eq(w.$('app').inert, true, 'nothing behind the note takes input');
    up = true;
    await w.advance(3000);
    c.eq(w.$('gone').hidden, true, 'gone once it answers');
    c.eq(w.sockets.length, 2, 'the conversation dials again');
    c.eq(w.text('chat-name'), 'bob', 'the same conversation');
    c.eq(w.$('msg').value, 'half a thought', 'with its draft');
  },

  // Typing within 180 ms sends one search; an answer that arrives after the
  // field changed is dropped; hits show the text around the match.
  async searchDebounceAndSnippet(c, html) {
    let release = null;
    const w = makeWorld(html, baseRoutes({
      'POST /api/search': (q) => {
        if (q === 'slow') return new Promise((r) => { release = () => r({ results: [{ contact: 'bob', sent: true, ts: 1, text: 'slow' }] }); });
        return { results: [{ contact: 'bob', sent: true, ts: 1, text: 'a'.repeat(30) + 'Hello' + 'b'.repeat(95) }] };
      },
    }));
    await w.start();
    const type = async (v, ms) => { w.$('search').value = v; w.$('search').dispatch('input'); await w.advance(ms); };
    await type('h', 0);
    await type('he', 100);
    await type('hel', 100);
    c.eq(w.sent('/api/search').length, 0, 'no search within 180 ms');
    await w.advance(100);
    c.eq(w.sent('/api/search').map((r) => r.body), ['hel'], 'one search for three letters');
    c.eq(w.$('contacts').querySelectorAll('.row-prev')[0].textContent, 'You: …' + 'a'.repeat(24) + 'Hel' + 'lo' + 'b'.repeat(88) + '…', 'snippet');
    c.eq(w.$('contacts').querySelectorAll('.section').map((e) => e.textContent), ['Messages'], 'only message hits');
    await type('slow', 200);
    await type('slower', 0);
    release();
    await w.flush();
    c.ok(!w.$('contacts').textContent.includes('You: slow'), 'stale answer dropped');
    await w.advance(200);
    c.eq(w.sent('/api/search').map((r) => r.body), ['hel', 'slow', 'slower'], 'later searches');
  },

  // The paste box keeps the bare code; 64 hex digits reveal the name box.
  async addFriendPaste(c, html) {
    const w = makeWorld(html, baseRoutes({ 'POST /api/invite/request': () => ({ peer: 'abcd', sas: 'x' }) }));
    await w.start();
    w.$('btn-add').click();
    const paste = (v) => { w.$('add-invite').value = v; w.$('add-invite').dispatch('input'); };
    paste('ab'.repeat(31) + '\n c');
    c.eq(w.$('add-invite').value, 'ab'.repeat(31) + 'c', 'white space stripped');
    c.eq(w.$('add-namebox').hidden, true, '63 digits keep the name box hidden');
    c.eq(w.$('add-hint').hidden, false, 'hint shown');
    paste('ab'.repeat(32));
    c.eq(w.$('add-namebox').hidden, false, '64 digits reveal it');
    w.$('add-go').click();
    c.eq(w.text('add-msg'), 'give them a name.', 'a name is required');
    w.$('add-name').value = '  Carol ';
    w.$('add-name').dispatch('keydown', { key: 'Enter' });
    await w.flush();
    // No relay line: the server takes the invite's relay, where the inviter looks.
    c.eq(w.sent('/api/invite/request')[0].body, '\n' + 'ab'.repeat(32) + '\nCarol', 'request body');
    c.eq(w.$('addfriend').hidden, true, 'dialog closed');
    c.eq(w.toast(), 'Sending a friend request to Carol — they appear in your list once it is on the relay', 'request toast');
  },

  // The own invite is shown with a warning when it hands out the relay's
  // access key, and without one otherwise.
  async ownInviteNamesTheKeyItCarries(c, html) {
    let carries = true;
    const w = makeWorld(html, baseRoutes({ 'POST /api/invite/create': () => ({ invite: 'ab12', carries_relay_key: carries }) }));
    await w.start();
    const open = async () => {
      w.$('btn-add').click();
      w.$('add-share').click();
      await w.flush();
      return w.text('invite-status');
    };
    const shown = await open();
    c.ok(shown.startsWith('Ready to share. This invite works once.'), 'ready line: ' + shown);
    c.ok(shown.includes('carries your relay’s access key'), 'key warning: ' + shown);
    c.eq(w.$('invite-qr').hidden, false, 'QR shown');
    carries = false;
    w.$('invite-back').click();
    c.eq(await open(), 'Ready to share. This invite works once.', 'no warning without a key');
  },

  // Verification, the timer (the thread reloads once) and removal from the
  // contact details.
  async verifyAndDetails(c, html) {
    let verified = false;
    const w = makeWorld(html, baseRoutes({
      'POST /api/history': () => ({ messages: [{ id: 1, sent: false, ts: 9, text: 'kept' }] }),
      'POST /api/sas': () => ({ sas: '🐱🐶🦊', verified }),
      'POST /api/verify': () => { verified = true; return { verified: true }; },
      'POST /api/disappear/get': () => ({ ttl: 0 }),
      'POST /api/disappear/set': () => ({ ttl: 3600 }),
      'POST /api/contact/remove': () => ({ removed: true }),
    }));
    await w.start();
    const ws = await openConversation(w, 'bob');
    w.$('chat-verify').click();
    await w.flush();
    c.eq(w.text('verify-sas'), '🐱🐶🦊', 'safety emoji');
    c.ok(w.text('verify-hint').startsWith('These emoji come from when you and bob became contacts'), 'whose emoji');
    c.eq(w.$('verify-confirm').hidden, false, 'confirm offered');
    // Connected, the view shows this session's emoji, and says so.
    ws.deliver('sys\n✓ connected to "bob" — pinned, but NOT yet verified. Compare the safety number 🛡️ before trusting.');
    ws.deliver('sys\n🛡️ safety number of this session: 🐢🐸🦄');
    await w.flush();
    c.eq(w.text('verify-sas'), '🐢🐸🦄', 'this session\'s emoji');
    c.ok(w.text('verify-hint').startsWith('These emoji belong to this session with bob'), 'said to be this session\'s');
    c.ok(!w.$('thread').textContent.includes('safety number of this session'), 'no note of them');
    w.$('verify-confirm').click();
    await w.flush();
    c.eq(w.toast(), 'bob marked verified ✓', 'verified toast');
    c.eq(w.$('v-details').classList.contains('active'), true, 'details shown');
    c.eq(w.text('det-verified'), '✓ Verified', 'verified state from the server');
    c.eq(w.text('det-fp'), '1111 2222 3333 4444', 'security id');
    w.$('det-ttl').value = '3600';
    w.$('det-ttl').dispatch('change');
    await w.flush();
    c.eq(w.sent('/api/disappear/set')[0].body, 'bob\n3600', 'timer body');
    c.eq(w.toast(), 'Messages will auto-delete after 1 hour', 'timer toast');
    c.eq(w.bubbles().map((b) => b.textContent), ['kept'], 'stored messages shown once');
    w.$('det-remove').click();
    await w.flush();
    c.eq(w.toast(), 'bob removed', 'removed toast');
    c.eq(ws.closed, true, 'socket closed');
    c.eq(w.$('v-home').classList.contains('active'), true, 'back on the list');
  },

  // After a changed key the verify view shows the NEW key's safety number
  // (never the old pin's "already verified") and confirms it through the
  // chat that presents that key; without that chat it says one is needed.
  async verifyAChangedKey(c, html) {
    const w = makeWorld(html, baseRoutes({
      'POST /api/sas': () => ({ sas: '🐱🐶🦊', verified: true }),
      'POST /api/verify': () => ({ verified: true }),
      'POST /api/disappear/get': () => ({ ttl: 0 }),
    }));
    await w.start();
    let ws = await openConversation(w, 'bob');
    ws.deliver('sys\n⚠ SECURITY: "bob" is presenting a NEW identity key (was a, now b). You had VERIFIED this contact, so sending is GATED until you re-verify or accept the new identity. If …');
    ws.deliver('sys\n🛡️ NEW safety number: 🐙🦉🐝');
    await w.flush();
    w.$('warn-actions').children[0].click();  // Re-verify safety number
    await w.flush();
    c.eq(w.text('verify-sas'), '🐙🦉🐝', 'the new key\'s emoji');
    c.ok(!w.text('verify-note').includes('Already verified'), 'not the old pin\'s verdict');
    c.eq(w.$('verify-confirm').hidden, false, 'confirm offered');
    c.eq(w.sent('/api/sas').length, 0, 'the stored (old) emoji is not asked for');
    w.$('verify-confirm').click();
    await w.flush();
    c.eq(ws.sent, ['dial bob', '__verify_key__'], 'confirmed through the chat');
    c.eq(w.sent('/api/verify').length, 0, 'not a verify of the old pin');
    ws.deliver('sys\n✓ Verified — "bob" is now pinned to the new key: VERIFIED contact ✅');
    await w.flush();
    c.eq(w.toast(), 'bob marked verified ✓', 'verified toast');
    c.eq(w.$('v-details').classList.contains('active'), true, 'details shown');
    c.eq(w.text('chat-status'), 'verified ✅', 'the chat is live and verified');
    c.eq(w.$('msg').disabled, false, 'sending no longer gated');

    // A change seen in a chat that has ended: the view asks for a live chat.
    ws = await openConversation(w, 'bob');
    ws.deliver('sys\n⚠ SECURITY: "bob" is presenting a NEW identity key (was b, now c). You had VERIFIED this contact, so sending is GATED until you re-verify or accept the new identity. If …');
    await w.flush();
    ws.end();
    await w.flush();
    const asked = w.sent('/api/sas').length;  // the details view asks for the verified flag
    w.$('chat-verify').click();
    await w.flush();
    c.eq(w.text('verify-sas'), '—', 'no emoji without the new key\'s chat');
    c.ok(w.text('verify-note').includes('needs one live chat'), 'says a live chat is needed: ' + w.text('verify-note'));
    c.eq(w.$('verify-confirm').hidden, true, 'nothing to confirm yet');
    c.eq(w.sent('/api/sas').length, asked, 'the old pin is never shown as the one to verify');
  },

  // Removing a contact whose key another contact also has says that their
  // shared things stay.
  async removeATwin(c, html) {
    const w = makeWorld(html, baseRoutes({
      'GET /api/contacts': () => ({ contacts: [
        { name: 'bob', fp: '1111 2222 3333 4444', verified: true, ready: true },
        { name: '127.0.0.1:9000', fp: '1111 2222 3333 4444', verified: false, ready: true },
        { name: 'carol', fp: '5555 6666 7777 8888', verified: false, ready: true }] }),
      'POST /api/sas': () => ({ sas: 'x', verified: false }),
      'POST /api/disappear/get': () => ({ ttl: 0 }),
      'POST /api/contact/remove': () => ({ removed: true }),
    }));
    await w.start();
    w.confirmAnswer = false;
    for (const name of ['127.0.0.1:9000', 'carol']) {
      await openConversation(w, name);
      w.$('chat-head').click();
      await w.flush();
      w.$('det-remove').click();
      await w.flush();
    }
    c.eq(w.confirms, [
      'Remove 127.0.0.1:9000? This forgets the contact and your chat history with it. bob has the same identity key: its chats, photos and undelivered messages stay. It can’t be undone.',
      'Remove carol? This forgets the contact, your chat history, and any undelivered messages. It can’t be undone.'],
      'removal prompts');
    c.eq(w.sent('/api/contact/remove').length, 0, 'nothing removed when declined');
  },

  // The first-launch screen shows while due and hides after the ack.
  async firstRun(c, html) {
    const w = makeWorld(html, baseRoutes({ 'GET /api/firstrun': () => ({ pending: true }), 'POST /api/firstrun/ack': () => new Error('down') }));
    await w.start();
    c.eq(w.$('firstrun').hidden, false, 'shown when pending');
    w.$('firstrun-go').click();
    c.eq(w.$('firstrun-go').disabled, true, 'button disables itself');
    await w.flush();
    c.eq(w.$('firstrun').hidden, true, 'hidden even when the ack fails');
    c.eq(w.sent('/api/firstrun/ack').length, 1, 'one ack');
  },

  // Every live text is answered: "sent" marks the oldest as gone; a refusal
  // marks it not sent, leaves live mode, and its retry goes by the relay.
  async liveTextsAreAnswered(c, html) {
    const w = makeWorld(html, baseRoutes({
      'POST /api/offline/send': (body, _, world) => {
        const [name, , text] = body.split('\n');
        world.store(name, true, text);
        return { id: 'r-1', delivered: 1 };
      },
    }));
    await w.start();
    const ws = await openConversation(w, 'bob');
    ws.deliver("sys\nresolved 'bob' → connect 127.0.0.1:9000");
    ws.deliver('sys\n✓ connected to "127.0.0.1:9000" — pinned, but NOT yet verified. Compare the safety number 🛡️ before trusting.');
    await w.flush();
    c.ok(w.noteTexts().includes('Found them — connecting directly (not over Tor).'), 'the road is named');
    c.eq(w.text('chat-status'), 'encrypted · direct', 'live status names the transport');
    for (const t of ['one', 'two']) {
      w.$('msg').value = t;
      w.$('btn-send').click();
    }
    await w.flush();
    c.eq(ws.sent, ['dial bob', 'one', 'two'], 'both on the socket');
    const state = () => w.bubbles().map((b) => (b.classList.contains('sending') ? 'sending' : b.classList.contains('failed') ? 'failed' : 'sent'));
    c.eq(state(), ['sending', 'sending'], 'shown as sending until answered');
    // Its row may be read before the socket says it went: still one bubble.
    w.store('bob', true, 'one');
    w.store('bob', true, 'two');
    await w.advance(3000);
    c.eq(w.bubbles().map((b) => b.textContent), ['one', 'two'], 'the stored row takes its bubble');
    ws.deliver('sent\n');
    await w.flush();
    c.eq(state(), ['sent', 'sending'], 'the oldest is answered first');
    ws.deliver('sys\n[message not sent: Broken pipe (os error 32)]');
    await w.flush();
    c.eq(state(), ['sent', 'failed'], 'a refused text is never shown as sent');
    // Its row was taken back: nothing stored is left to delete.
    w.bubbles()[1].dispatch('contextmenu', {clientX: 5, clientY: 5});
    c.eq(w.$('msgmenu').children.map((x) => x.textContent), ['Copy text'], 'no stored row behind it');
    c.eq(w.text('chat-status'), 'offline — delivered when they’re online', 'a failed send leaves live mode');
    const retry = w.bubbles()[1].querySelectorAll('.resend')[0];
    c.eq(retry.textContent, '⟳ Not sent — tap to retry', 'retry offered');
    retry.click();
    await w.flush();
    c.eq(w.sent('/api/offline/send').map((r) => r.body), ['bob\n0\ntwo'], 'the retry goes by the relay');
    c.eq(w.bubbles().map((b) => b.textContent), ['one', 'two'], 'the failed bubble is replaced');
    c.eq(state(), ['sent', 'sent'], 'sent by the relay');
  },

  // The peer leaving ends live mode at once; the socket ending marks the
  // texts it never answered as not sent.
  async disconnectAndSocketEnd(c, html) {
    const w = makeWorld(html, baseRoutes({ 'POST /api/offline/send': () => ({ id: 'r-1', delivered: 0 }) }));
    await w.start();
    let ws = await openConversation(w, 'bob');
    ws.deliver('sys\n✓ connected to "bob" — VERIFIED contact ✅');
    await w.flush();
    c.eq(w.text('chat-status'), 'verified ✅', 'live');
    ws.deliver('sys\n[peer disconnected]');
    await w.flush();
    c.eq(w.text('chat-status'), 'offline — delivered when they’re online', 'offline at once');
    w.$('msg').value = 'later';
    w.$('btn-send').click();
    await w.flush();
    c.eq(ws.sent, ['dial bob'], 'nothing more on the socket');
    c.eq(w.sent('/api/offline/send').length, 1, 'sent by the relay');

    ws = await openConversation(w, 'bob');
    ws.deliver('sys\n✓ connected to "bob" — VERIFIED contact ✅');
    await w.flush();
    w.$('msg').value = 'lost?';
    w.$('btn-send').click();
    ws.end();
    await w.flush();
    c.ok(w.bubbles().pop().classList.contains('failed'), 'unanswered text marked not sent');
    c.eq(w.text('chat-status'), 'offline — delivered when they’re online', 'offline after the socket ended');
  },

  // A cycle starts only when the previous one has finished, however long
  // the relay takes.
  async pollCyclesNeverOverlap(c, html) {
    let release = null;
    const w = makeWorld(html, baseRoutes({
      'POST /api/offline/poll': () => new Promise((r) => { release = () => r({ messages: [] }); }),
    }));
    await w.start();
    await w.advance(60000);
    c.eq(w.sent('/api/offline/poll').length, 1, 'one poll while it waits');
    release();
    await w.advance(5000);
    c.eq(w.sent('/api/offline/poll').length, 2, 'the next cycle after it');
  },

  // The search stays while the cycles reload the contacts; the list comes
  // back once it is cleared. Previews live in memory only.
  async searchSurvivesPollsAndPreviewsAreNotStored(c, html) {
    const w = makeWorld(html, baseRoutes({
      'POST /api/search': () => ({ results: [{ contact: 'bob', sent: false, ts: 1, text: 'secret words' }] }),
    }));
    w.storage.set('wl_last', JSON.stringify({ bob: 'an old preview' }));
    await w.start();
    w.store('bob', false, 'secret words');
    await w.advance(3000);
    c.eq(w.storage.has('wl_last'), false, 'old previews are removed');
    c.ok(w.$('contacts').textContent.includes('secret words'), 'the preview is shown');
    c.ok(!Array.from(w.storage.values()).some((v) => v.includes('secret')), 'no message text in the browser storage');
    w.$('search').value = 'secret';
    w.$('search').dispatch('input');
    await w.advance(200);
    const before = w.sent('/api/contacts').length;
    await w.advance(30000);
    c.ok(w.sent('/api/contacts').length > before, 'the cycles reloaded the contacts');
    c.eq(w.$('search').value, 'secret', 'the typed search stays');
    c.eq(w.$('contacts').querySelectorAll('.section').map((e) => e.textContent), ['Messages'], 'the results stay');
    w.$('search-clear').click();
    await w.flush();
    c.eq(w.$('contacts').querySelectorAll('.section').length, 0, 'the list is back');
  },

  // The update check shows what the server sent, as text, and no link without a url.
  async updateCheck(c, html) {
    let answer = { current: '0.1.48', latest: '0.1.49', newer: true, url: '', sha256: 'ab', notes: '<b>n</b>' };
    const w = makeWorld(html, baseRoutes({ 'GET /api/update-check': () => answer }));
    await w.start();
    w.$('btn-settings').click();
    w.$('btn-update').click();
    c.eq(w.text('btn-update'), 'Checking…', 'button while checking');
    await w.flush();
    c.eq(w.$('update-out').children.map((e) => e.textContent),
      ['Update available: v0.1.49 (you have v0.1.48).', '<b>n</b>', 'Verify SHA-256: ab'], 'update lines without a link');
    c.eq(w.text('btn-update'), 'Check for updates', 'button restored');
    for (const [url, links] of [['javascript:alert(1)', 0], ['file:///etc/passwd', 0], ['HTTPS://dl.example/w', 1]]) {
      answer = { current: '0.1.48', latest: '0.1.49', newer: true, url, sha256: '', notes: '' };
      w.$('btn-update').click();
      await w.flush();
      c.eq(w.$('update-out').all().filter((e) => e.tagName === 'A').length, links, 'a link only to a web address: ' + url);
    }
    answer = { error: 'could not reach the update server' };
    w.$('btn-update').click();
    await w.flush();
    c.eq(w.text('update-out'), 'Couldn’t check: could not reach the update server', 'error line');
  },
};

async function main() {
  const [pagePath, only] = process.argv.slice(2);
  const html = fs.readFileSync(pagePath, 'utf8');
  const scripts = path.join(path.dirname(pagePath), 'page');
  for (const name of fs.readdirSync(scripts)) SCRIPTS.set(name, fs.readFileSync(path.join(scripts, name), 'utf8'));
  const names = only ? only.split(',') : Object.keys(scenarios);
  let failed = 0;
  for (const n of names) {
    const c = new Check();
    try {
      await scenarios[n](c, html);
    } catch (e) {
      c.failures.push('threw: ' + ((e && e.stack) || e));
    }
    for (const f of c.failures) console.log(n + ': ' + f);
    if (c.failures.length) failed++;
  }
  process.exitCode = failed ? 1 : 0;
}

main();

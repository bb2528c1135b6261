'use strict';
(function () {

// ---------------------------------------------------------------- constants

const ALLOWED_MEDIA = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'video/mp4', 'video/webm'];
const MEDIA_UPLOAD_MAX = 16777216;
const LIVE_WAIT_MS = 6000;
const HEARTBEAT_MS = 3000;
const TOR_POLL_MS = 2500;
const POLL_FALLBACK_MS = 8000;
const TOAST_MS = 2600;
const SEARCH_DELAY_MS = 180;
// Rotations are looked for at most this often in the poll cycles, and at
// once when a chat meets a changed key.
const ROTATION_CHECK_MS = 60000;
// Pages of the feed read in one go before the next cycle goes on.
const FEED_PAGES_MAX = 50;
const MARKER = '\u0002';
const AVATAR_COLOURS = ['#13804F', '#6a4ca8', '#A8561F', '#2d6cdf'];
const TIMER_CHOICES = [[0, 'Off'], [3600, '1 hour'], [86400, '1 day'], [604800, '1 week'], [2419200, '4 weeks']];

// ---------------------------------------------------------------- page state

let RELAY = '';
let RELAY_SOURCE = '';     // "WENDLAR_RELAY", or the file the relay comes from
let CONFIG_WARNING = '';  // a configuration file that is there but unusable
let MAX_TEXT = 64000;     // the longest text, in UTF-8 bytes, a send may carry
let APPVER = '';
let IDENTITY = '';
let CONTACTS = new Map();  // name -> {fp, verified, ready}
let TOR_STATE = 'idle';
let CUR_VIEW = 'home';
let DOWN = false;          // the interface has stopped answering
let INVITE = null;

// Previews of the last message per contact: in memory only, never in the
// browser's storage (the history they come from is encrypted at rest).
const PREVIEWS = new Map();
// What was typed and not sent, per conversation: in memory, and across a
// reload in the tab's session storage (written as the page goes, read and
// removed as it comes back).
const DRAFTS = new Map();

// The open conversation. `seq` changes whenever a conversation opens or
// closes, so that replies and socket events of an earlier one are ignored.
// `pending` holds the texts sent on the socket that the server has not yet
// answered, oldest first; `transport` is 'tor' or 'direct' once known.
// `warned`: a changed key was reported and not yet accepted. `newKey` is
// set while the peer presents a changed identity key, with the `sas` of that
// key's session once the server has told it. `drawn` maps the history row
// of each stored message shown to its bubble; `transient` lists the bubbles
// shown before their row was read (live texts, an upload), each bound to
// its row when the feed brings it. `busy`: a send by the relay is under way.
const chat = {
  name: null, ws: null, live: false, timer: null, seq: 0, pending: [], transport: '', warned: false, newKey: null,
  sessionSas: null, drawn: new Map(), transient: [], busy: false,
};

// Contacts seen presenting a changed identity key that is not accepted yet:
// their stored safety number is the old key's.
const KEY_CHANGED = new Set();
const NEW_SAS_PREFIX = '🛡️ NEW safety number: ';
// Told at the start of every chat: the emoji of this session, which the
// contact's screen shows for it too.
const SESSION_SAS_PREFIX = '🛡️ safety number of this session: ';

// ---------------------------------------------------------------- helpers

const $ = (id) => document.getElementById(id);

// Builds an element; strings among the children become text nodes, so no
// outside text is ever parsed as markup.
function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  if (props) {
    for (const k of Object.keys(props)) {
      const v = props[k];
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k === 'style') e.style.cssText = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of kids) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

function initials(name) {
  const parts = String(name || '').trim().split(/[\s:]+/).filter((p) => p !== '');
  if (parts.length === 0) return '?';
  let out = Array.from(parts[0])[0];
  if (parts.length > 1) out += Array.from(parts[1])[0];
  return out.toUpperCase();
}

function avatarColour(name) {
  let sum = 0;
  for (const ch of String(name || '')) sum += ch.charCodeAt(0);
  return AVATAR_COLOURS[sum % 4];
}

function avatar(name, cls) {
  return el('span', {
    class: 'avatar' + (cls ? ' ' + cls : ''), style: 'background:' + avatarColour(name), text: initials(name), 'aria-hidden': 'true',
  });
}

function fillAvatar(node, name) {
  node.textContent = initials(name);
  node.style.background = avatarColour(name);
}

function relTime(ms) {
  if (!ms) return '';
  const d = Date.now() - ms;
  if (d < 60000) return 'now';
  if (d < 3600000) return Math.floor(d / 60000) + 'm';
  if (d < 86400000) return Math.floor(d / 3600000) + 'h';
  return Math.floor(d / 86400000) + 'd';
}

function firstChars(text, n) {
  const chars = Array.from(text);
  return chars.length > n ? chars.slice(0, n).join('') + '…' : text;
}

function utf8Length(text) {
  let n = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

// A stored media message: the marker, its id, the marker, its type.
const isMedia = (text) => text.startsWith(MARKER);
const mediaIdOf = (marker) => marker.split(MARKER)[1] || '';
const mediaTypeOf = (marker) => marker.split(MARKER)[2] || '';
// What a photo or a video is called where it is not shown.
const kindName = (mime) => (String(mime).startsWith('video') ? '🎬 Video' : '📷 Photo');
// The one-line form of a stored message in the list, a toast or a preview.
const shortForm = (text) => (isMedia(text) ? kindName(mediaTypeOf(text)) : text);
// A peer's text as the history keeps it: a leading marker is not theirs to
// use, so it is stored as U+FFFD.
const storedForm = (text) => (isMedia(text) ? '\uFFFD' + text.slice(1) : text);

let toastTimer = null;
function toast(text) {
  const t = $('toast');
  if (!t) return;
  t.textContent = text;
  // Above the message field while a conversation is shown, never over it.
  const composer = CUR_VIEW === 'chat' ? $('composer') : null;
  t.style.bottom = composer ? (composer.offsetHeight + 12) + 'px' : '';
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, TOAST_MS);
}

// Every reply is read as JSON whatever its status; a reply that is not JSON
// throws like a failed request.
async function api(path, opts) {
  const r = await fetch(path, Object.assign({ cache: 'no-store' }, opts || {}));
  return await r.json();
}
function post(path, body) {
  return api(path, { method: 'POST', body: body === undefined || body === null ? '' : body });
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch (e) { /* falls back below */ }
  const ta = el('textarea', { style: 'position:fixed;left:-9999px;top:0;opacity:0', readonly: true });
  ta.value = text;
  document.body.append(ta);
  ta.select();
  try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
  ta.remove();
}

// ---------------------------------------------------------------- local storage

function lsRead(key, isArray) {
  try {
    const v = JSON.parse(localStorage.getItem(key));
    if (isArray) return Array.isArray(v) ? v : [];
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return isArray ? [] : {};
  }
}
function lsWrite(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* page state only */ }
}

const stars = () => lsRead('wl_stars', true);
const seen = () => lsRead('wl_seen', false);
const unreads = () => lsRead('wl_unread', false);

function touch(name) {
  const s = seen();
  s[name] = Date.now();
  lsWrite('wl_seen', s);
}
function setPreview(name, text) {
  PREVIEWS.set(name, text);
  touch(name);
  refreshListPane();
}
function unreadOf(name) {
  const n = unreads()[name];
  return typeof n === 'number' && n > 0 ? n : 0;
}
function addUnread(name) {
  const u = unreads();
  u[name] = unreadOf(name) + 1;
  lsWrite('wl_unread', u);
}
function clearUnread(name) {
  if (unreadOf(name) === 0) return;
  const u = unreads();
  delete u[name];
  lsWrite('wl_unread', u);
}
function toggleStar(name) {
  const s = stars();
  const i = s.indexOf(name);
  if (i >= 0) s.splice(i, 1); else s.push(name);
  lsWrite('wl_stars', s);
}

function updateTitle() {
  let total = 0;
  const u = unreads();
  for (const k of Object.keys(u)) if (typeof u[k] === 'number' && u[k] > 0) total += u[k];
  document.title = total > 0 ? '(' + total + ') wendlar' : 'wendlar';
}

// The last history row whose message was counted (unread, notified) by a
// page of this browser, for this identity: every tab counts each message
// once, and a page that opens counts what came while none was open.
function countedUpTo() {
  const c = lsRead('wl_counted', false);
  return c.who === IDENTITY && typeof c.row === 'number' ? c.row : null;
}
function setCounted(row) { lsWrite('wl_counted', { who: IDENTITY, row: row }); }

// Runs `f` while no other tab of this browser counts (where the browser
// can lock across tabs).
function countingAlone(f) {
  if (navigator.locks && navigator.locks.request) return navigator.locks.request('wendlar-count', () => f());
  return Promise.resolve(f());
}

function sessionRead(key) {
  try {
    const v = JSON.parse(sessionStorage.getItem(key));
    sessionStorage.removeItem(key);
    return v;
  } catch (e) {
    return null;
  }
}
function sessionWrite(key, value) {
  try { sessionStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* lost with the tab */ }
}

// ---------------------------------------------------------------- views

const RIGHT_VIEWS = ['chat', 'invite', 'verify', 'settings'];
const CHAT_VIEWS = ['chat', 'verify', 'details'];

// Every view is an entry of the browser's history, so that Back and Forward
// move between the views (and a reload shows the same one): its state names
// the view, its contact and how many entries of the page lie before it.
function navState() {
  const st = window.history && history.state;
  return st && st.wl === 1 ? st : null;
}
function navDepth() {
  const st = navState();
  return st && typeof st.d === 'number' ? st.d : 0;
}
function navRecord(view, name, replace) {
  if (!window.history || !history.pushState) return;
  const cur = navState();
  const c = name || null;
  if (cur && cur.v === view && cur.c === c) return;
  try {
    if (replace || !cur) history.replaceState({ wl: 1, v: view, c: c, d: cur && replace ? cur.d : 0 }, '');
    else history.pushState({ wl: 1, v: view, c: c, d: cur.d + 1 }, '');
  } catch (e) { /* a browser that refuses: the view still shows */ }
}

// `nav`: false when the view shows because of Back or Forward, or a reload;
// `name`: the contact of a conversation's views.
function show(view, opts) {
  const o = opts || {};
  if (!CHAT_VIEWS.includes(view)) closeChat();
  CUR_VIEW = view;
  for (const s of document.querySelectorAll('.view')) {
    const on = s.id === 'v-' + view;
    if (on && !s.classList.contains('active')) {
      s.classList.add('active');
    } else if (!on) {
      s.classList.remove('active');
    }
  }
  document.body.classList.toggle('nothing-right', !RIGHT_VIEWS.includes(view));
  closeMenu();
  if (o.nav !== false) navRecord(view, o.name || (CHAT_VIEWS.includes(view) ? chat.name : null), view === 'home' && navDepth() === 0);
}

// The view of a history entry (Back, Forward, a reload).
function showEntry(st) {
  const v = st && st.wl === 1 ? st.v : 'home';
  const c = st && typeof st.c === 'string' ? st.c : null;
  const nav = { nav: false };
  if (v === 'chat' && c) {
    if (chat.name === c) show('chat', nav); else openChat(c, nav);
  } else if (v === 'verify' && c) {
    openVerify(c, nav);
  } else if (v === 'details' && c) {
    openDetails(c, nav);
  } else if (v === 'settings') {
    openSettings(nav);
  } else if (v === 'invite' && INVITE) {
    show('invite', nav);
  } else {
    show('home', nav);
    loadContacts();
  }
}

// The back buttons: to the entry before, or to the list when the page
// started on this view.
function goBack() {
  if (navDepth() > 0) history.back();
  else { show('home'); loadContacts(); }
}
function goHome() {
  const d = navDepth();
  if (d > 0) history.go(-d);
  else { show('home'); loadContacts(); }
}

// Whether the contacts list is on screen: its own view, or the left pane of
// a wide window beside any view but the contact details.
function listShown() {
  if (CUR_VIEW === 'home') return true;
  return CUR_VIEW !== 'details' && !!window.matchMedia && window.matchMedia('(min-width: 860px)').matches;
}

// The list redrawn where it is on screen and no search holds it.
function refreshListPane() {
  if (listShown() && $('search').value.trim() === '') renderContacts();
}

function layoutBanner() {
  const b = $('torbanner');
  const h = b.hidden ? 0 : b.offsetHeight;
  document.documentElement.style.setProperty('--banner-h', h + 'px');
}

// ---------------------------------------------------------------- dialogs

// The open dialogs, the top one last. While one is open everything behind
// it is inert (no focus, no clicks, hidden from assistive technology),
// Tab stays inside it and Escape closes it; focus goes back to where it was.
const DIALOGS = [];

function focusables(root) {
  return Array.from(root.querySelectorAll('button, textarea, input, select, a[href], [tabindex]'))
    .filter((e) => !e.disabled && !e.hidden && e.getAttribute('tabindex') !== '-1' && e.offsetParent !== null);
}

function syncInert() {
  const top = DIALOGS.length ? DIALOGS[DIALOGS.length - 1].id : null;
  $('app').inert = top !== null;
  for (const id of ['firstrun', 'addfriend', 'scanner', 'gone']) $(id).inert = top !== null && id !== top;
}

function openDialog(id, focus) {
  if (!DIALOGS.some((d) => d.id === id)) DIALOGS.push({ id: id, back: document.activeElement });
  $(id).hidden = false;
  syncInert();
  const target = focus || focusables($(id))[0] || $(id).querySelector('[role="dialog"], [role="alertdialog"]');
  if (target) target.focus();
}

function closeDialog(id) {
  const i = DIALOGS.findIndex((d) => d.id === id);
  $(id).hidden = true;
  if (i < 0) return;
  const [d] = DIALOGS.splice(i, 1);
  syncInert();
  if (i === DIALOGS.length && d.back && d.back.focus && document.body.contains(d.back)) d.back.focus();
}

function trapTab(ev) {
  const top = DIALOGS[DIALOGS.length - 1];
  if (!top) return;
  const all = focusables($(top.id));
  if (!all.length) { ev.preventDefault(); return; }
  const i = all.indexOf(document.activeElement);
  const next = ev.shiftKey ? (i <= 0 ? all.length - 1 : i - 1) : (i < 0 || i === all.length - 1 ? 0 : i + 1);
  ev.preventDefault();
  all[next].focus();
}

// Escape: the menu, else the top dialog, else the view's own back button
// for the views that stand over the list.
function onEscape(ev) {
  if (!$('msgmenu').hidden) { closeMenu(true); return; }
  const top = DIALOGS[DIALOGS.length - 1];
  if (top) {
    if (top.id === 'addfriend') closeAddDialog();
    else if (top.id === 'scanner') stopScan();
    else if (top.id === 'firstrun') $('firstrun-go').click();
    return;
  }
  if (['verify', 'details', 'settings', 'invite'].includes(CUR_VIEW) && !ev.defaultPrevented) goBack();
}

// ---------------------------------------------------------------- start-up

function startFirstRun() {
  api('/api/firstrun').then((j) => {
    if (j && j.pending === true) openDialog('firstrun', $('firstrun-go'));
  }).catch(() => {});
  $('firstrun-go').addEventListener('click', () => {
    if ($('firstrun-go').disabled) return;
    $('firstrun-go').disabled = true;
    post('/api/firstrun/ack', '').catch(() => {}).finally(() => closeDialog('firstrun'));
  });
}

let WHOAMI = null;  // the start-up request, which the feed waits for
function loadWhoami() {
  WHOAMI = api('/api/whoami').then((j) => {
    IDENTITY = (j && typeof j.identity === 'string') ? j.identity : '';
    $('set-id').textContent = IDENTITY || '—';
    $('me-avatar').textContent = '🔒';
    $('me-sub').textContent = 'tap + to add a friend';
  }).catch(() => {});
  return WHOAMI;
}

async function loadConfig() {
  try {
    const j = await api('/api/config');
    RELAY = typeof j.relay === 'string' ? j.relay : '';
    RELAY_SOURCE = typeof j.relay_source === 'string' ? j.relay_source : '';
    if (typeof j.max_text === 'number' && j.max_text > 0) MAX_TEXT = j.max_text;
    CONFIG_WARNING = typeof j.warning === 'string' ? j.warning : '';
    if (CONFIG_WARNING) toast('⚠ ' + CONFIG_WARNING);
    APPVER = typeof j.version === 'string' ? j.version : '';
    if (APPVER) {
      $('set-about').textContent = 'wendlar v' + APPVER;
      $('vertag').textContent = 'v' + APPVER;
    }
  } catch (e) { /* retried by the user's next action */ }
}

// ---------------------------------------------------------------- heartbeat

// Three failures in a row: the interface has stopped. The page says so and
// keeps asking; when the interface answers again it picks up where it was,
// the open conversation and what was typed in it included. An interface
// that starts again has a key of its own: it answers this page once the
// browser has signed in to it (the cookie is the browser's, not the page's).
let heartbeatFailures = 0;
async function heartbeat() {
  let status = 0;
  try {
    status = (await fetch('/api/config', { cache: 'no-store' })).status;
  } catch (e) {
    status = 0;
  }
  const ok = status >= 200 && status < 300;
  heartbeatFailures = ok ? 0 : heartbeatFailures + 1;
  if (ok && DOWN) serverBack();
  else if (ok) readFeed();
  else if (heartbeatFailures >= 3 && !DOWN) serverGone();
  if (DOWN) showGone(status === 401);
}

const GONE_TEXT = [
  ['wendlar has closed.', 'This page reconnects by itself when wendlar runs again; what you were writing is kept.'],
  ['wendlar runs again.', 'Sign in from the window it opened, or open the page file it printed as it started: ' +
    'this page then reconnects by itself, with what you were writing.'],
];

function showGone(again) {
  const [title, text] = GONE_TEXT[again ? 1 : 0];
  if ($('gone-title').textContent !== title) $('gone-title').textContent = title;
  if ($('gone-text').textContent !== text) $('gone-text').textContent = text;
}

function serverGone() {
  DOWN = true;
  keepDraft();
  openDialog('gone', $('gone-box'));
}

function serverBack() {
  DOWN = false;
  closeDialog('gone');
  showGone(false);
  loadConfig();
  loadContacts();
  torStatus();
  if (chat.name && CUR_VIEW === 'chat') openChat(chat.name, { nav: false });
  readFeed();
}

// ---------------------------------------------------------------- Tor banner

async function torStatus() {
  if (DOWN) return;
  let j;
  try {
    j = await api('/api/tor-status');
  } catch (e) {
    return;
  }
  TOR_STATE = (j && typeof j.state === 'string' && j.state) ? j.state : 'idle';
  const msg = j && typeof j.msg === 'string' ? j.msg : '';
  const b = $('torbanner');
  if (TOR_STATE === 'connecting' || TOR_STATE === 'error') {
    b.classList.toggle('error', TOR_STATE === 'error');
    $('torspin').hidden = TOR_STATE !== 'connecting';
    $('tormsg').textContent = msg;
    b.hidden = false;
  } else {
    b.hidden = true;
  }
  layoutBanner();
}

// ---------------------------------------------------------------- poll cycle

// One cycle, done when all its requests are: the next is scheduled only then,
// so that a slow relay never has two cycles waiting on it.
async function pollCycle() {
  if (DOWN) return;
  const work = [];
  if (TOR_STATE !== 'connecting') work.push(acceptRequests(), collectOffline(), checkRotations(false));
  if (listShown()) work.push(loadContacts());
  await Promise.allSettled(work);
}

async function schedulePoll() {
  let ms = POLL_FALLBACK_MS;
  try {
    const j = await api('/api/poll-delay');
    if (j && typeof j.ms === 'number' && j.ms > 0) ms = j.ms;
  } catch (e) { /* the fallback delay */ }
  setTimeout(async () => {
    await pollCycle();
    schedulePoll();
  }, ms);
}

async function acceptRequests() {
  if (!RELAY) return;
  try {
    const j = await post('/api/invite/accept', RELAY);
    if (!j || !Array.isArray(j.accepted) || j.accepted.length === 0) return;
    for (const a of j.accepted) toast(a.name + ' is now a contact 🎉');
    loadContacts();
  } catch (e) { /* silent; the next cycle tries again */ }
}

// The poll stores what came in the history, where the feed finds it; the
// page shows from its reply what went wrong.
async function collectOffline() {
  if (!RELAY) return;
  let j;
  try {
    j = await post('/api/offline/poll', '');
  } catch (e) {
    return;  // the interface itself is away: the heartbeat says so
  }
  const problems = [];
  if (j && typeof j.error === 'string') problems.push('Couldn’t check for messages: ' + j.error);
  if (j && Array.isArray(j.errors)) for (const e of j.errors) if (typeof e === 'string') problems.push(e);
  if (j && typeof j.unopened === 'number' && j.unopened > 0) {
    const what = j.unopened + ' message(s) reached you that could not be opened; they were discarded.';
    problems.push(what);
    toast('⚠ ' + what);
  }
  showRelayProblem(problems);
  await readFeed();
}

function showRelayProblem(problems) {
  const line = $('relay-problem');
  const text = problems.length ? '⚠ ' + problems.join('\n⚠ ') : '';
  if (line.textContent !== text) line.textContent = text;
  line.hidden = text === '';
}

// A contact's signed move to a new identity key, applied: the list shows
// the new key, and a chat with them connects as before.
let rotationCheckedAt = 0;
async function checkRotations(now) {
  if (!RELAY) return [];
  if (!now && Date.now() - rotationCheckedAt < ROTATION_CHECK_MS) return [];
  rotationCheckedAt = Date.now();
  let j;
  try {
    j = await post('/api/rotate/check', RELAY);
  } catch (e) {
    return [];
  }
  if (!j || !Array.isArray(j.applied)) return [];
  const names = [];
  for (const a of j.applied) {
    if (!a || typeof a.name !== 'string') continue;
    names.push(a.name);
    KEY_CHANGED.delete(a.name);
    toast(rotatedText(a.name));
  }
  if (names.length) loadContacts();
  return names;
}
const rotatedText = (name) => name + ' moved to a new identity key, signed with their old one ✓';

// ---------------------------------------------------------------- the feed

// Every message the history stores, whoever polled or sent it (this page,
// another tab, a terminal command), read in the order stored. It fills the
// open thread and the previews, raises the toasts of this tab, and counts
// unread messages once for all tabs. The row id keys what has been shown.
let feedCursor = null;  // the last row read; null until the page knows where to start
let feedRun = null;
let feedAgain = false;

function readFeed() {
  if (feedRun) { feedAgain = true; return feedRun; }
  feedRun = (async () => {
    try {
      do { feedAgain = false; await feedPages(); } while (feedAgain && !DOWN);
    } finally {
      feedRun = null;
    }
  })();
  return feedRun;
}

async function feedPages() {
  if (feedCursor === null) {
    await WHOAMI;
    let j;
    try { j = await post('/api/feed', ''); } catch (e) { return; }
    if (!j || typeof j.last !== 'number') return;
    // From what a page of this browser counted last, when that is known:
    // what came while no page was open counts too.
    const counted = countedUpTo();
    feedCursor = counted !== null && counted <= j.last ? counted : j.last;
    if (counted === null || counted > j.last) setCounted(j.last);
  }
  for (let i = 0; i < FEED_PAGES_MAX; i++) {
    let j;
    try { j = await post('/api/feed', String(feedCursor)); } catch (e) { return; }
    if (!j || !Array.isArray(j.messages) || typeof j.last !== 'number' || j.last < feedCursor) return;
    feedCursor = j.last;
    await onFeedRows(j.messages.filter(feedRowOk), j.last);
    if (j.more !== true) return;
  }
}

const feedRowOk = (m) => m && typeof m.id === 'number' && typeof m.contact === 'string' && typeof m.text === 'string' &&
  typeof m.ts === 'number';

const openHere = (name) => chat.name === name && CUR_VIEW === 'chat';

async function onFeedRows(rows, last) {
  const activity = seen();
  for (const m of rows) {
    PREVIEWS.set(m.contact, (m.sent === true ? 'You: ' : '') + shortForm(m.text));
    activity[m.contact] = Date.now();
    if (openHere(m.contact)) {
      drawRow(m);
      clearUnread(m.contact);
    } else if (m.sent !== true) {
      toast(m.contact + ': ' + (isMedia(m.text) ? kindName(mediaTypeOf(m.text)) : firstChars(m.text, 48)));
    }
  }
  if (rows.length) {
    lsWrite('wl_seen', activity);
    refreshListPane();
  }
  let notify = false;
  await countingAlone(() => {
    const counted = countedUpTo();
    for (const m of rows) {
      if (counted !== null && m.id <= counted) continue;
      if (m.sent === true || openHere(m.contact)) continue;
      addUnread(m.contact);
      notify = true;
    }
    if (counted === null || last > counted) setCounted(last);
  });
  if (!rows.length) return;
  updateTitle();
  if (listShown()) await loadContacts();
  if (notify && !document.hasFocus()) desktopNotify();
}

// Another tab changed the counts or the stars: this one shows them too; the
// conversation open here has nothing unread.
function onStorage(ev) {
  if (ev.key !== 'wl_unread' && ev.key !== 'wl_stars' && ev.key !== null) return;
  if (chat.name && CUR_VIEW === 'chat') clearUnread(chat.name);
  updateTitle();
  refreshListPane();
}

// ---------------------------------------------------------------- contacts list

// The list is drawn afresh unless a search holds it: the typed search and
// its results stay until the user changes or clears them.
async function loadContacts() {
  let j;
  try {
    j = await api('/api/contacts');
  } catch (e) {
    return;
  }
  if (!j || !Array.isArray(j.contacts)) return;
  const next = new Map();
  for (const c of j.contacts) {
    if (!c || typeof c.name !== 'string') continue;
    next.set(c.name, { fp: typeof c.fp === 'string' ? c.fp : '', verified: c.verified === true, ready: c.ready === true });
  }
  CONTACTS = next;
  if ($('search').value.trim() === '') renderContacts();
}

function orderedContacts() {
  const st = stars();
  const sn = seen();
  const names = Array.from(CONTACTS.keys());
  const key = (n) => ({ star: st.includes(n) ? 1 : 0, unread: unreadOf(n) > 0 ? 1 : 0, seen: typeof sn[n] === 'number' ? sn[n] : 0 });
  names.sort((a, b) => {
    const ka = key(a);
    const kb = key(b);
    return (kb.star - ka.star) || (kb.unread - ka.unread) || (kb.seen - ka.seen) || a.localeCompare(b);
  });
  return names;
}

// A row of the list or of a search: one button that opens the conversation
// (Enter or a click), with the time and a star or the unread count beside it.
function listRow(name, opener, lines, side) {
  return el('div', { class: 'row', onclick: opener },
    el('button', { class: 'row-open', type: 'button' }, avatar(name), el('span', { class: 'row-main' }, ...lines)),
    side);
}

function renderContacts() {
  const list = $('contacts');
  // Focus on a row stays on that row as the list is drawn again.
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const focusedName = focused && focused.closest && focused.closest('.row') ? focused.closest('.row')._name : null;
  const focusedStar = !!(focused && focused.classList && focused.classList.contains('star'));
  if (CONTACTS.size === 0) {
    list.replaceChildren(el('div', { class: 'empty' },
      el('b', { text: 'No chats yet' }),
      'Tap the + button to invite a friend. Once they accept, your chat appears here — private & encrypted.'));
    return;
  }
  const st = stars();
  const sn = seen();
  const rows = orderedContacts().map((name) => {
    const c = CONTACTS.get(name);
    const starred = st.includes(name);
    const n = unreadOf(name);
    const last = PREVIEWS.get(name);
    const preview = typeof last === 'string' && last !== '' ? last : (c.ready ? 'tap to chat' : 'setting up…');
    let badge;
    if (n > 0) {
      badge = el('span', { class: 'unread', text: n > 99 ? '99+' : String(n), 'aria-label': n + ' unread' });
    } else {
      badge = el('button', {
        class: 'star', type: 'button', title: starred ? 'Unstar' : 'Star', 'aria-label': (starred ? 'Unstar ' : 'Star ') + name,
        'aria-pressed': starred ? 'true' : 'false', text: starred ? '⭐' : '☆',
        onclick: (ev) => { ev.stopPropagation(); toggleStar(name); loadContacts(); },
      });
    }
    const row = listRow(name, () => openFromList(name), [
      el('span', { class: 'row-name' }, (starred ? '⭐ ' : '') + name, c.verified ? el('span', { class: 'badge', text: 'verified' }) : null),
      el('span', { class: 'row-prev', text: preview })],
    el('div', { class: 'row-side' }, el('span', { class: 'row-time', text: relTime(sn[name]) }), badge));
    row._name = name;
    return row;
  });
  list.replaceChildren(...rows);
  if (focusedName !== null) {
    const again = rows.find((r) => r._name === focusedName);
    const target = again && (focusedStar ? again.querySelector('.star') : again.querySelector('.row-open'));
    if (target) target.focus();
  }
}

function openFromList(name) {
  touch(name);
  clearUnread(name);
  updateTitle();
  openChat(name);
  refreshListPane();
}

// ---------------------------------------------------------------- search

let searchTimer = null;

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The text around the first case-insensitive occurrence of `q`, with the
// occurrence highlighted; the whole text when there is none.
function snippet(text, q) {
  let m = null;
  try { m = new RegExp(escapeRegExp(q), 'iu').exec(text); } catch (e) { m = null; }
  if (!m) return [text];
  const before = Array.from(text.slice(0, m.index));
  const after = Array.from(text.slice(m.index + m[0].length));
  const pre = (before.length > 24 ? '…' : '') + before.slice(Math.max(0, before.length - 24)).join('');
  const post = after.slice(0, 90).join('') + (after.length > 90 ? '…' : '');
  return [pre, el('mark', { text: m[0] }), post];
}

async function runSearch(q) {
  const lower = q.toLowerCase();
  const names = Array.from(CONTACTS.keys()).filter((n) => n.toLowerCase().includes(lower)).sort((a, b) => a.localeCompare(b));
  let results = [];
  try {
    const j = await post('/api/search', q);
    if (j && Array.isArray(j.results)) results = j.results;
  } catch (e) {
    results = [];
  }
  if ($('search').value.trim() !== q) return;
  const list = $('contacts');
  if (names.length === 0 && results.length === 0) {
    list.replaceChildren(el('div', { class: 'empty' }, el('b', { text: 'No matches' }), 'No chats or messages contain “' + q + '”.'));
    return;
  }
  const out = [];
  const open = (name) => () => { touch(name); openChat(name); };
  if (names.length > 0) {
    out.push(el('h2', { class: 'section', text: 'Chats' }));
    for (const name of names) {
      const c = CONTACTS.get(name);
      out.push(listRow(name, open(name),
        [el('span', { class: 'row-name' }, name, c.verified ? el('span', { class: 'badge', text: 'verified' }) : null)], null));
    }
  }
  if (results.length > 0) {
    out.push(el('h2', { class: 'section', text: 'Messages' }));
    for (const r of results) {
      if (!r || typeof r.contact !== 'string' || typeof r.text !== 'string') continue;
      out.push(listRow(r.contact, open(r.contact), [
        el('span', { class: 'row-name', text: r.contact }),
        el('span', { class: 'row-prev' }, r.sent === true ? 'You: ' : '', ...snippet(r.text, q))],
      el('div', { class: 'row-side' }, el('span', { class: 'row-time', text: relTime(r.ts) }))));
    }
  }
  list.replaceChildren(...out);
}

function setupSearch() {
  const input = $('search');
  input.addEventListener('input', () => {
    $('search-clear').hidden = input.value === '';
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const q = input.value.trim();
      if (q === '') renderContacts(); else runSearch(q);
    }, SEARCH_DELAY_MS);
  });
  $('search-clear').addEventListener('click', () => {
    clearTimeout(searchTimer);
    input.value = '';
    $('search-clear').hidden = true;
    renderContacts();
    input.focus();
  });
}

// ---------------------------------------------------------------- adding a friend

const looksLikeInvite = (t) => t.length >= 64 && /^[0-9a-fA-F]+$/.test(t);

function inviteInputChanged() {
  const box = $('add-invite');
  const bare = box.value.replace(/\s+/g, '');
  if (bare !== box.value) box.value = bare;
  const nameBox = $('add-namebox');
  if (looksLikeInvite(bare)) {
    $('add-hint').hidden = true;
    if (nameBox.hidden) {
      nameBox.hidden = false;
      $('add-name').focus();
    }
  } else {
    nameBox.hidden = true;
    $('add-hint').hidden = bare === '';
  }
}

function openAddDialog() {
  $('add-msg').textContent = '';
  openDialog('addfriend', $('add-invite'));
}
function closeAddDialog() { closeDialog('addfriend'); }

// One press is one request: the button stays busy until its answer.
let adding = false;
async function addFriend() {
  if (adding) return;
  const name = $('add-name').value.trim();
  const invite = $('add-invite').value;
  const msg = $('add-msg');
  if (name === '') { msg.textContent = 'give them a name.'; return; }
  if (!looksLikeInvite(invite)) { msg.textContent = 'paste a valid invite first.'; return; }
  adding = true;
  $('add-go').disabled = true;
  $('add-go').setAttribute('aria-busy', 'true');
  msg.textContent = 'Adding…';
  try {
    // No relay line: the request goes to the relay the invite names, where
    // the inviter looks (the configured one when it names none).
    const j = await post('/api/invite/request', '\n' + invite + '\n' + name);
    if (j && j.peer !== undefined && j.peer !== null) {
      closeAddDialog();
      $('add-invite').value = '';
      $('add-name').value = '';
      inviteInputChanged();
      msg.textContent = '';
      // Settings the invite carried that were left out are named.
      const left = typeof j.note === 'string' && j.note !== '' ? ' ⚠ ' + j.note : '';
      toast('Sending a friend request to ' + name + ' — they appear in your list once it is on the relay' + left);
      loadContacts();
      loadConfig();
    } else {
      msg.textContent = 'could not add: ' + ((j && j.error) || '?');
    }
  } catch (e) {
    msg.textContent = 'error adding contact';
  }
  adding = false;
  $('add-go').disabled = false;
  $('add-go').removeAttribute('aria-busy');
}

// ---------------------------------------------------------------- QR scan

let scanStream = null;
let scanning = false;

async function startScan() {
  let detector = null;
  try {
    if ('BarcodeDetector' in window) {
      const formats = await window.BarcodeDetector.getSupportedFormats();
      if (formats.includes('qr_code')) detector = new window.BarcodeDetector({ formats: ['qr_code'] });
    }
  } catch (e) {
    detector = null;
  }
  if (!detector) {
    toast('QR scanning isn’t supported in this browser — paste the invite instead.');
    return;
  }
  try {
    scanStream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: 'environment' } }, audio: false });
  } catch (e) {
    toast('Couldn’t open the camera — allow access or paste instead.');
    return;
  }
  const video = $('scan-video');
  video.srcObject = scanStream;
  openDialog('scanner', $('scan-cancel'));
  scanning = true;
  let busy = false;
  const frame = async () => {
    if (!scanning) return;
    if (!busy && video.readyState >= 2) {
      busy = true;
      try {
        const codes = await detector.detect(video);
        for (const c of codes) {
          const v = String(c.rawValue || '').trim().toLowerCase();
          if (/^[0-9a-f]{200,}$/.test(v)) {
            stopScan();
            $('add-invite').value = v;
            inviteInputChanged();
            toast('Invite scanned — name your contact');
            return;
          }
        }
      } catch (e) { /* try the next frame */ }
      busy = false;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

function stopScan() {
  scanning = false;
  if (scanStream) for (const t of scanStream.getTracks()) t.stop();
  scanStream = null;
  $('scan-video').srcObject = null;
  closeDialog('scanner');
}

// ---------------------------------------------------------------- own invite

function shareMessage() {
  return "Let's chat privately on wendlar (end-to-end & post-quantum encrypted).\n\nMy invite:\n" + INVITE +
    '\n\nOpen the app → Add a friend → I have an invite → paste this.';
}

async function openInvite() {
  closeAddDialog();
  show('invite');
  INVITE = null;
  $('invite-status').textContent = 'creating your invite…';
  $('invite-qr').hidden = true;
  $('invite-qr-img').removeAttribute('src');
  $('invite-back').focus();
  try {
    const j = await post('/api/invite/create', '');
    if (j && typeof j.invite === 'string' && j.invite !== '') {
      INVITE = j.invite;
      $('invite-status').textContent = 'Ready to share. This invite works once.' + (j.carries_relay_key === true
        ? ' ⚠ It also carries your relay’s access key, in plain text: anyone who sees it (or its QR code) can use your relay. Share it only with the person you invite.'
        : '');
      // In capitals the code takes the denser alphanumeric form and fewer
      // modules; a scan reads it back in small letters.
      $('invite-qr-img').src = '/api/invite/qr?d=' + encodeURIComponent(j.invite.toUpperCase());
      $('invite-qr').hidden = false;
    } else {
      $('invite-status').textContent = 'error: ' + ((j && j.error) || '?');
    }
  } catch (e) {
    $('invite-status').textContent = 'could not create invite';
  }
}

async function shareInvite() {
  if (!INVITE) { toast('still creating your invite…'); return; }
  if (navigator.share) {
    try { await navigator.share({ title: 'wendlar invite', text: shareMessage() }); } catch (e) { /* cancelled */ }
    return;
  }
  await copyText(shareMessage());
  toast('Invite copied — paste it to your friend');
}

async function copyInvite() {
  if (!INVITE) { toast('still creating your invite…'); return; }
  await copyText(shareMessage());
  toast('Invite copied');
}

// ---------------------------------------------------------------- settings

function refreshNotifState() {
  const line = $('set-notif');
  const btn = $('btn-notif');
  if (!('Notification' in window)) {
    line.textContent = 'Not supported in this browser.';
    btn.disabled = true;
    btn.hidden = false;
    return;
  }
  btn.disabled = false;
  const p = Notification.permission;
  if (p === 'granted') {
    line.textContent = '✓ Notifications are on.';
    btn.hidden = true;
  } else if (p === 'denied') {
    line.textContent = 'Blocked — turn them on in your browser’s site settings.';
    btn.hidden = false;
  } else {
    line.textContent = 'Notifications are off.';
    btn.hidden = false;
  }
}

const USER_CONF = 'wendlar-user.conf';

// Where the relay in force comes from, when that is not what this view saves.
function relaySourceText(source) {
  if (source === 'WENDLAR_RELAY') return 'WENDLAR_RELAY in the environment';
  if (source && !source.endsWith('/' + USER_CONF)) return source;
  return '';
}

function refreshRelayLine() {
  let line = RELAY ? 'Current relay: ' + RELAY : '⚠ No relay configured yet — paste yours below.';
  const from = RELAY ? relaySourceText(RELAY_SOURCE) : '';
  if (from) line += ' — set by ' + from + ', which comes before the settings saved here.';
  $('set-relay').textContent = CONFIG_WARNING ? line + ' ⚠ ' + CONFIG_WARNING : line;
}

function openSettings(opts) {
  show('settings', opts);
  refreshNotifState();
  refreshRelayLine();
  if (!opts || opts.nav !== false) $('settings-back').focus();
}

async function enableNotifications() {
  if (!('Notification' in window)) return;
  let p = 'default';
  try { p = await Notification.requestPermission(); } catch (e) { p = Notification.permission; }
  refreshNotifState();
  if (p === 'granted') desktopNotify();
}

async function saveRelay() {
  const box = $('relay-text');
  const msg = $('relay-msg');
  const text = box.value.trim();
  if (text === '') { msg.textContent = 'Paste your relay settings first.'; return; }
  const btn = $('btn-relay');
  btn.disabled = true;
  msg.textContent = 'Saving…';
  try {
    const j = await post('/api/config/relay', text);
    if (j && typeof j.relay === 'string') {
      const inForce = typeof j.in_force === 'string' ? j.in_force : j.relay;
      RELAY = inForce;
      RELAY_SOURCE = typeof j.source === 'string' ? j.source : '';
      box.value = '';
      msg.textContent = inForce === j.relay ? '✓ Relay saved — you can send messages now.'
        : 'Saved, but ' + (inForce || 'no relay') + ' stays in use: ' + (relaySourceText(RELAY_SOURCE) || 'another setting') +
          ' comes before the saved settings.';
      refreshRelayLine();
    } else {
      msg.textContent = 'Couldn’t save: ' + ((j && j.error) || '?');
    }
  } catch (e) {
    msg.textContent = 'Couldn’t save the relay.';
  }
  btn.disabled = false;
}

async function checkUpdate() {
  const btn = $('btn-update');
  const out = $('update-out');
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = 'Checking…';
  try {
    const j = await api('/api/update-check');
    if (j && typeof j.error === 'string') {
      out.replaceChildren(el('div', { text: 'Couldn’t check: ' + j.error }));
    } else if (j && j.newer === true) {
      const parts = [el('div', { class: 'newer', text: 'Update available: v' + j.latest + ' (you have v' + j.current + ').' })];
      if (j.notes) parts.push(el('div', { class: 'notes', text: j.notes }));
      // A link only to a web address: never a script or a local file.
      if (typeof j.url === 'string' && /^https?:\/\//i.test(j.url)) {
        parts.push(el('div', {}, el('a', { href: j.url, target: '_blank', rel: 'noopener noreferrer', text: '⬇ Download v' + j.latest })));
      }
      if (j.sha256) parts.push(el('div', { class: 'sha', text: 'Verify SHA-256: ' + j.sha256 }));
      out.replaceChildren(...parts);
    } else {
      out.replaceChildren(el('div', { text: 'You’re on the latest version (v' + (j && j.current) + ').' }));
    }
  } catch (e) {
    out.replaceChildren(el('div', { text: 'Update check failed — is the release server reachable?' }));
  }
  btn.textContent = label;
  btn.disabled = false;
}

// ---------------------------------------------------------------- notifications

function desktopNotify() {
  if (!('Notification' in window) || Notification.permission !== 'granted') return;
  try {
    const n = new Notification('wendlar', { body: 'New message', icon: '/favicon.svg', tag: 'wendlar-msg', silent: false });
    n.addEventListener('click', () => { window.focus(); n.close(); });
  } catch (e) { /* the browser refused */ }
}

// ---------------------------------------------------------------- window geometry

function reportWindow() {
  if (DOWN) return;
  const text = [window.outerWidth, window.outerHeight, window.screenX, window.screenY].map((v) => String(Math.round(v))).join(' ');
  try {
    if (navigator.sendBeacon && navigator.sendBeacon('/api/window', text)) return;
  } catch (e) { /* fall back to a kept-alive request */ }
  fetch('/api/window', { method: 'POST', body: text, keepalive: true }).catch(() => {});
}

// ================================================================ conversation

// The open conversation's draft, kept for when it opens again (or the page
// comes back from a reload).
function keepDraft() {
  if (!chat.name) return;
  const t = $('msg').value;
  if (t) DRAFTS.set(chat.name, t); else DRAFTS.delete(chat.name);
}

function closeChat() {
  keepDraft();
  chat.seq += 1;
  clearTimeout(chat.timer);
  chat.timer = null;
  if (chat.ws) {
    const ws = chat.ws;
    chat.ws = null;
    try { ws.close(); } catch (e) { /* already closed */ }
  }
  chat.name = null;
  chat.live = false;
  chat.pending = [];
  chat.transport = '';
  chat.warned = false;
  chat.newKey = null;
  chat.sessionSas = null;
  chat.drawn = new Map();
  chat.transient = [];
  chat.busy = false;
}

function setComposer(enabled, placeholder) {
  $('msg').disabled = !enabled;
  $('btn-send').disabled = !enabled || chat.busy;
  $('btn-attach').disabled = !enabled;
  $('msg').placeholder = placeholder;
  // A composer that opens while focus is nowhere in particular takes it.
  const a = document.activeElement;
  if (enabled && (!a || a === document.body || a === $('chat-head'))) $('msg').focus();
}

// A send by the relay under way: the text stays as it is and the send
// button waits, so that another Enter or click sends nothing more.
function setBusy(on) {
  chat.busy = on;
  $('msg').readOnly = on;
  $('btn-send').disabled = on || $('msg').disabled;
  if (on) $('composer').setAttribute('aria-busy', 'true'); else $('composer').removeAttribute('aria-busy');
}

function setStatus(text) { $('chat-status').textContent = text; }

function closeWarn() {
  $('warnbar').hidden = true;
  $('warn-text').textContent = '';
  $('warn-actions').replaceChildren();
}

function scrollThread() {
  const t = $('thread');
  t.scrollTop = t.scrollHeight;
}

// The newest bubble stays wholly in view as what it shows loads and grows.
function keepInView(b) {
  const all = $('thread').children;
  if (all[all.length - 1] === b) scrollThread();
}

function addNote(text) {
  $('thread').append(el('div', { class: 'note', text: text }));
  scrollThread();
}

// `stored` is {id, ts, sent, text} for a bubble of a stored message.
function textBubble(text, own, stored) {
  const b = el('div', { class: 'bubble ' + (own ? 'own' : 'peer'), text: text });
  b._msg = { kind: 'text', text: text, own: own, stored: stored };
  attachMenu(b);
  return b;
}

function mediaElement(src, mime, controls, bubble) {
  let m;
  if (mime.startsWith('video')) {
    m = el('video', { src: src, preload: 'metadata', 'aria-label': 'video' });
    if (controls) m.controls = true; else m.muted = true;
    m.addEventListener('loadedmetadata', () => keepInView(bubble()));
  } else {
    m = el('img', { src: src, alt: 'photo' });
    m.addEventListener('load', () => keepInView(bubble()));
  }
  return m;
}

function mediaBubble(marker, own, stored) {
  let b = null;
  b = el('div', { class: 'bubble media ' + (own ? 'own' : 'peer') },
    mediaElement('/api/media/' + encodeURIComponent(mediaIdOf(marker)), mediaTypeOf(marker), true, () => b));
  b._msg = { kind: 'media', text: marker, own: own, stored: stored };
  attachMenu(b);
  return b;
}

// A bubble of this page's own making, shown before its history row is read;
// `matches` tells that row when it comes.
function addTransient(b, matches) {
  const t = { bubble: b, matches: matches };
  chat.transient.push(t);
  $('thread').append(b);
  scrollThread();
  return t;
}

function liveText(text, own) {
  const b = textBubble(text, own, null);
  // An own text's row may be read before the socket's word that it went.
  const t = addTransient(b, own
    ? (m) => !b.classList.contains('failed') && m.sent === true && m.text === text
    : (m) => m.sent !== true && m.text === storedForm(text));
  return t.bubble;
}

function storedOf(m) { return { id: m.id, ts: m.ts, sent: m.sent === true, text: m.text }; }

// A stored message in the open thread, once whatever the order of the
// history and the feed: a bubble already showing it takes its row, any
// other goes in the order of the history (time, then row).
function drawRow(m) {
  if (chat.drawn.has(m.id)) return;
  const t = chat.transient.find((x) => x.matches(m));
  if (t) {
    chat.transient.splice(chat.transient.indexOf(t), 1);
    t.bubble._msg.stored = storedOf(m);
    attachMenu(t.bubble);
    chat.drawn.set(m.id, t.bubble);
    return;
  }
  const own = m.sent === true;
  const b = isMedia(m.text) ? mediaBubble(m.text, own, storedOf(m)) : textBubble(m.text, own, storedOf(m));
  chat.drawn.set(m.id, b);
  const thread = $('thread');
  let before = null;
  for (const x of thread.children) {
    const s = x._msg && x._msg.stored;
    if (s && (s.ts > m.ts || (s.ts === m.ts && s.id > m.id))) { before = x; break; }
  }
  if (before) {
    thread.insertBefore(b, before);
  } else {
    thread.append(b);
    scrollThread();
  }
}

// `note`: said in the thread first (a reconnection, a rotation).
function openChat(name, opts) {
  const o = opts || {};
  closeChat();
  const seq = chat.seq;
  chat.name = name;
  chat.live = false;
  show('chat', { nav: o.nav, name: name });
  clearUnread(name);
  updateTitle();
  fillAvatar($('chat-avatar'), name);
  $('chat-name').textContent = name;
  setStatus('connecting…');
  $('thread').replaceChildren();
  $('msg').value = DRAFTS.get(name) || '';
  setComposer(false, 'Message');
  setBusy(false);
  closeWarn();
  if (document.activeElement === document.body || !$('v-chat').contains(document.activeElement)) $('chat-head').focus();
  if (o.note) addNote(o.note);
  loadHistory(name, seq);
  chat.timer = setTimeout(() => {
    if (chat.seq === seq && !chat.live) fallBack(seq);
  }, LIVE_WAIT_MS);
  let ws;
  try {
    ws = new WebSocket((location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + '/ws');
  } catch (e) {
    fallBack(seq);
    return;
  }
  chat.ws = ws;
  ws.addEventListener('open', () => {
    if (chat.seq === seq) ws.send('dial ' + name);
  });
  ws.addEventListener('message', (ev) => {
    if (chat.seq === seq && typeof ev.data === 'string') onUiEvent(ev.data, seq);
  });
  // Whenever the socket ends, live or not, this conversation goes on by
  // store-and-forward, and a text the server never answered was not sent.
  const ended = () => {
    if (chat.seq !== seq || chat.ws !== ws) return;
    chat.ws = null;
    failPending();
    fallBack(seq);
  };
  ws.addEventListener('close', ended);
  ws.addEventListener('error', ended);
}

async function loadHistory(name, seq) {
  let j;
  try {
    j = await post('/api/history', name);
  } catch (e) {
    return;
  }
  if (chat.seq !== seq || !j || !Array.isArray(j.messages)) return;
  for (const m of j.messages) {
    if (!m || typeof m.text !== 'string' || typeof m.id !== 'number') continue;
    drawRow(m);
  }
  scrollThread();
}

function fallBack(seq) {
  if (chat.seq !== seq) return;
  clearTimeout(chat.timer);
  chat.live = false;
  setStatus('offline — delivered when they’re online');
  // A changed key never opens the composer by itself: it stays as the
  // warning and the user's choice left it.
  if (chat.warned) return;
  setComposer(true, 'Message (sent when they’re online)');
}

function onUiEvent(data, seq) {
  const nl = data.indexOf('\n');
  const kind = nl < 0 ? data : data.slice(0, nl);
  const body = nl < 0 ? '' : data.slice(nl + 1);
  if (kind === 'sys') {
    onStatusLine(body, seq);
    return;
  }
  if (kind === 'sent') {
    const p = chat.pending.shift();
    if (p) textSent(p);
    return;
  }
  liveText(body, false);
  setPreview(chat.name, body);
  readFeed();
}

// The server's word that the oldest text it had not answered did not go.
const NOT_SENT = '[message not sent';
// Those of its reasons after which the live chat goes on.
const NOT_SENT_LIVE = ['[message not sent: too long]', '[message not sent: the peer has not said'];
// Texts to a changed key are held until the user accepts or verifies it: the
// peer is still there, and only those two ways remain.
const NOT_SENT_HELD = '[message not sent: sending is held';

function liveStatus(verified) {
  const base = verified ? 'verified ✅' : 'encrypted';
  if (chat.transport === 'tor') return base + ' · over Tor';
  if (chat.transport === 'direct') return base + ' · direct';
  return base;
}

function onStatusLine(line, seq) {
  const name = chat.name;
  const unreachable = line.includes('could not resolve') || line.includes('no usable');
  if (line.startsWith(NOT_SENT)) {
    const p = chat.pending.shift();
    if (p) textFailed(p);
    if (line.startsWith(NOT_SENT_HELD)) holdForChangedKey();
    else if (!NOT_SENT_LIVE.some((l) => line.startsWith(l))) fallBack(seq);
  } else if (line === '[peer disconnected]') {
    // Nothing more goes live: later texts take the relay.
    fallBack(seq);
  }
  if (line.startsWith(SESSION_SAS_PREFIX)) {
    chat.sessionSas = line.slice(SESSION_SAS_PREFIX.length);
    if (CUR_VIEW === 'verify' && $('verify-confirm')._name === name) openVerify(name, { nav: false });
    return;
  }
  if (line.startsWith(NEW_SAS_PREFIX)) {
    if (chat.newKey) chat.newKey.sas = line.slice(NEW_SAS_PREFIX.length);
  } else if (line.startsWith('⚠ SECURITY')) {
    chat.live = true;
    chat.warned = true;
    clearTimeout(chat.timer);
    chat.newKey = { sas: null };
    KEY_CHANGED.add(name);
    setStatus('checking the new key…');
    setComposer(false, 'Identity changed — review the warning');
    // Said once it is known whether the contact moved to this key itself.
    keyChanged(line, seq);
    return;
  } else if (line.startsWith('⚠')) {
    onKeyConfirmFailed(name);
  } else if (line.startsWith('✓')) {
    if (line.startsWith('✓ Accepted') || line.startsWith('✓ Verified')) {
      chat.newKey = null;
      KEY_CHANGED.delete(name);
      onKeyConfirmed(name, line.startsWith('✓ Verified'));
    }
    chat.live = true;
    chat.warned = false;
    clearTimeout(chat.timer);
    closeWarn();
    setStatus(liveStatus(line.includes('VERIFIED contact')));
    setComposer(true, 'Message');
    $('msg').focus();
  } else if (unreachable || line.startsWith('resolve failed')) {
    fallBack(seq);
  }
  if (line.startsWith('resolving')) addNote('Finding ' + name + '…');
  else if (unreachable) addNote(name + " isn't reachable right now. They need to be online and have shared their address.");
  else if (line.startsWith('resolve failed: ')) {
    addNote('Couldn’t look up where ' + name + ' is: the relay didn’t answer (' + line.slice(16) +
      '). You can still write; messages wait until the relay is reachable.');
  } else if (line.startsWith('resolved')) {
    // The note names the road the chat takes.
    if (line.includes('→ tor-connect ')) {
      chat.transport = 'tor';
      addNote('Found them — connecting privately over Tor. This can take a minute the first time.');
    } else if (line.includes('→ connect ')) {
      chat.transport = 'direct';
      addNote('Found them — connecting directly (not over Tor).');
    } else {
      addNote('Found them — connecting…');
    }
  } else addNote(line);
}

// A changed key is first checked against the contact's signed rotations: a
// move they made themselves opens the chat again under the new key, and only
// a key nobody vouched for is shown as the warning it is.
async function keyChanged(line, seq) {
  const name = chat.name;
  const rotated = await checkRotations(true);
  if (chat.seq !== seq) return;
  if (rotated.includes(name)) {
    openChat(name, { nav: false, note: rotatedText(name) + ' Connecting again…' });
    return;
  }
  setStatus('⚠ identity changed');
  showKeyWarning(line);
  addNote(line);
}

function showKeyWarning(line) {
  const seq = chat.seq;
  const gated = line.includes('GATED');
  $('warn-text').textContent = line;
  setComposer(false, gated ? 'Verify or accept the new identity to send' : 'Identity changed — review the warning');
  const actions = [];
  if (gated) {
    actions.push(el('button', { type: 'button', text: 'Re-verify safety number', onclick: () => openVerify(chat.name) }));
  } else {
    const anyway = el('button', { type: 'button', text: 'Send anyway (I understand the risk)' });
    anyway._sendAnyway = true;
    anyway.addEventListener('click', () => {
      if (chat.seq !== seq) return;
      setComposer(true, 'Message');
      $('msg').focus();
      anyway.textContent = 'Sending despite the warning';
      anyway.disabled = true;
    });
    actions.push(anyway);
  }
  const repin = el('button', { type: 'button', text: 'Accept new identity (re-pin)' });
  repin.addEventListener('click', () => {
    if (chat.seq !== seq || !chat.ws || chat.ws.readyState !== WebSocket.OPEN) return;
    chat.ws.send('__accept_key__');
    repin.textContent = 'Re-pinning…';
    repin.disabled = true;
  });
  actions.push(repin);
  $('warn-actions').replaceChildren(...actions);
  $('warnbar').hidden = false;
}

function holdForChangedKey() {
  chat.warned = true;
  setComposer(false, 'Accept or verify the new identity to send');
  for (const b of Array.from($('warn-actions').children)) if (b._sendAnyway) b.remove();
}

// ---------------------------------------------------------------- sending

function liveOpen() {
  return chat.live && chat.ws && chat.ws.readyState === WebSocket.OPEN;
}

function sendText() {
  const field = $('msg');
  const text = field.value;
  if (text === '' || field.disabled || !chat.name || chat.busy) return;
  const size = utf8Length(text);
  if (size > MAX_TEXT) {
    toast('That message is too long: ' + size + ' bytes, and a message holds at most ' + MAX_TEXT + ' bytes.');
    return;
  }
  if (liveOpen()) {
    sendLive(text, liveText(text, true));
    field.value = '';
    DRAFTS.delete(chat.name);
    return;
  }
  sendOffline(chat.name, text, false, chat.seq, null);
}

// A text on the live socket: shown as sending until the server answers.
function sendLive(text, bubble) {
  bubble.classList.remove('failed');
  bubble.classList.add('sending');
  for (const r of bubble.querySelectorAll('.resend')) r.remove();
  chat.pending.push({ name: chat.name, text: text, bubble: bubble });
  chat.ws.send(text);
}

function textSent(p) {
  p.bubble.classList.remove('sending');
  setPreview(p.name, 'You: ' + p.text);
  readFeed();
}

// Marked as not sent, with a retry (live when the chat is, else by
// store-and-forward).
function textFailed(p) {
  const b = p.bubble;
  b.classList.remove('sending');
  b.classList.add('failed');
  if (b.querySelectorAll('.resend').length) return;
  const seq = chat.seq;
  const retry = el('button', { class: 'resend', type: 'button', title: 'Try again', text: '⟳ Not sent — tap to retry' });
  retry.addEventListener('click', (ev) => {
    ev.stopPropagation();
    if (chat.seq !== seq) return;
    if (liveOpen()) sendLive(p.text, b);
    else sendOffline(p.name, p.text, false, seq, b);
  });
  b.append(retry);
}

function failPending() {
  const left = chat.pending;
  chat.pending = [];
  for (const p of left) textFailed(p);
}

// `bubble`: a text shown earlier as not sent, which this send replaces. The
// text sent shows from the history, where the send stored it.
async function sendOffline(name, text, force, seq, bubble) {
  if (!RELAY) { toast('no relay configured'); return; }
  if (chat.seq === seq) setBusy(true);
  try {
    let j;
    try {
      j = await post('/api/offline/send', name + '\n' + (force ? '1' : '0') + '\n' + text);
    } catch (e) {
      toast('could not reach the relay');
      return;
    }
    if (j && typeof j.delivered === 'number') {
      setPreview(name, 'You: ' + text);
      if (chat.seq !== seq) return;
      if (bubble) {
        bubble.remove();
        chat.transient = chat.transient.filter((t) => t.bubble !== bubble);
      }
      if (!bubble && $('msg').value === text) {
        $('msg').value = '';
        DRAFTS.delete(name);
      }
      await readFeed();
      if (chat.seq !== seq) return;
      addNote(j.delivered > 0 ? '✓ sent — ' + name + ' will get it when they’re online' : 'queued — will retry sending');
    } else if (j && j.need_pcs === true) {
      const ask = name + ' is offline and hasn’t shared encryption keys yet, so post-compromise security can’t be guaranteed yet.\n\nSend anyway with reduced (still end-to-end) security?';
      if (window.confirm(ask)) await sendOffline(name, text, true, seq, bubble);
    } else {
      toast('could not send: ' + ((j && j.error) || '?'));
    }
  } finally {
    if (chat.seq === seq) setBusy(false);
  }
}

function mediaUpload(name, force, file) {
  const enc = new TextEncoder();
  const nameBytes = enc.encode(name);
  const mimeBytes = enc.encode(file.type);
  const head = new Uint8Array(4 + nameBytes.length + mimeBytes.length);
  head[0] = (nameBytes.length >> 8) & 0xff;
  head[1] = nameBytes.length & 0xff;
  head.set(nameBytes, 2);
  head[2 + nameBytes.length] = force ? 1 : 0;
  head[3 + nameBytes.length] = mimeBytes.length;
  head.set(mimeBytes, 4 + nameBytes.length);
  return new Blob([head, file]);
}

function pickMedia() {
  const input = $('file');
  const file = input.files && input.files[0];
  input.value = '';
  if (!file || !chat.name) return;
  if (!ALLOWED_MEDIA.includes(file.type)) { toast('Only photos (PNG/JPG/GIF/WebP) or MP4/WebM video.'); return; }
  if (file.size > MEDIA_UPLOAD_MAX) { toast('That file is too big (max 16 MB).'); return; }
  let b = null;
  const preview = mediaElement(URL.createObjectURL(file), file.type, false, () => b);
  const over = el('div', { class: 'over' });
  const caption = el('div', { class: 'caption', text: 'Sending…' });
  b = el('div', { class: 'bubble media own pending' }, preview, over, caption);
  b._msg = { kind: 'media', text: '', own: true, stored: null };
  attachMenu(b);
  const up = { name: chat.name, seq: chat.seq, file: file, bubble: b, over: over, caption: caption, id: null };
  // Its row is the one that names the media id the upload answers with.
  addTransient(b, (m) => up.id !== null && m.sent === true && isMedia(m.text) && mediaIdOf(m.text) === up.id);
  uploadMedia(up, false);
}

async function uploadMedia(up, force) {
  up.bubble.classList.add('pending');
  up.over.replaceChildren(el('span', { class: 'spinner' }));
  up.caption.textContent = 'Sending…';
  let j;
  try {
    j = await api('/api/media/send', { method: 'POST', body: mediaUpload(up.name, force, up.file) });
  } catch (e) {
    mediaFailed(up);
    return;
  }
  if (j && typeof j.delivered === 'number') {
    up.bubble.classList.remove('pending');
    up.over.replaceChildren();
    up.caption.textContent = j.delivered > 0 ? '' : 'queued — will retry';
    setPreview(up.name, 'You: ' + kindName(up.file.type));
    up.id = typeof j.id === 'string' ? j.id : null;
    // Its row may have come already: then that bubble shows it.
    if (chat.seq === up.seq && up.id !== null) {
      for (const b of chat.drawn.values()) {
        if (b !== up.bubble && b._msg.stored && isMedia(b._msg.text) && mediaIdOf(b._msg.text) === up.id) {
          up.bubble.remove();
          chat.transient = chat.transient.filter((t) => t.bubble !== up.bubble);
          break;
        }
      }
    }
    readFeed();
  } else if (j && j.need_pcs === true) {
    const ask = up.name + ' is offline and hasn’t shared encryption keys yet. Send the photo with reduced (still end-to-end) security?';
    if (window.confirm(ask)) uploadMedia(up, true); else mediaFailed(up);
  } else {
    mediaFailed(up);
    toast('could not send: ' + ((j && j.error) || '?'));
  }
}

function mediaFailed(up) {
  up.bubble.classList.add('pending');
  const retry = el('button', { class: 'retry', type: 'button', title: 'Try again', 'aria-label': 'Try again', text: '⟳' });
  retry.addEventListener('click', (ev) => { ev.stopPropagation(); uploadMedia(up, false); });
  up.over.replaceChildren(retry);
  up.caption.textContent = 'Not sent — tap to retry';
}

// ---------------------------------------------------------------- message menu

// Right-click, a long touch, or Enter (or the menu key) on a focused bubble.
function attachMenu(b) {
  if (menuItems(b).length) {
    b.setAttribute('tabindex', '0');
    b.setAttribute('aria-describedby', 'bubble-hint');
  }
  if (b._menuWired) return;
  b._menuWired = true;
  b.addEventListener('contextmenu', (ev) => {
    if (!menuItems(b).length) return;
    ev.preventDefault();
    openMenu(b, ev.clientX, ev.clientY);
  });
  b.addEventListener('keydown', (ev) => {
    if (ev.target !== b) return;
    if (ev.key === 'Enter' || ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) {
      if (!menuItems(b).length) return;
      ev.preventDefault();
      const r = b.getBoundingClientRect ? b.getBoundingClientRect() : { left: 0, bottom: 0 };
      openMenu(b, r.left + 8, r.bottom - 4, true);
    }
  });
  let press = null;
  let opened = false;
  b.addEventListener('touchstart', (ev) => {
    const t = ev.touches[0];
    opened = false;
    clearTimeout(press);
    press = setTimeout(() => {
      if (!menuItems(b).length) return;
      opened = true;
      openMenu(b, t.clientX, t.clientY);
    }, 500);
  }, { passive: true });
  const cancel = () => clearTimeout(press);
  // The click that follows a long press would close the menu it opened.
  b.addEventListener('touchend', (ev) => { cancel(); if (opened) ev.preventDefault(); });
  b.addEventListener('touchmove', cancel, { passive: true });
  b.addEventListener('touchcancel', cancel);
}

function menuItems(b) {
  const m = b._msg;
  const items = [];
  if (m.kind === 'text') items.push(['Copy text', () => { copyText(m.text).then(() => toast('Copied')); }]);
  if (m.stored) items.push(['Delete for me', () => deleteMessage(b)]);
  return items;
}

let menuFor = null;  // the bubble whose menu is open, for focus to go back to
function openMenu(b, x, y, byKey) {
  const menu = $('msgmenu');
  menuFor = b;
  menu.replaceChildren(...menuItems(b).map(([label, act]) =>
    el('button', { type: 'button', role: 'menuitem', tabindex: '-1', text: label, onclick: () => { closeMenu(true); act(); } })));
  menu.hidden = false;
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = Math.max(6, Math.min(x, window.innerWidth - w - 8)) + 'px';
  menu.style.top = Math.max(6, Math.min(y, window.innerHeight - h - 8)) + 'px';
  if (byKey || document.activeElement === b) menu.children[0].focus();
}

function closeMenu(restoreFocus) {
  const menu = $('msgmenu');
  if (!menu || menu.hidden) return;
  const wasIn = menu.contains(document.activeElement);
  menu.hidden = true;
  const b = menuFor;
  menuFor = null;
  if ((restoreFocus === true || wasIn) && b && document.body.contains(b)) b.focus();
}

// Up and Down move between the items; Tab leaves the menu closed.
function menuKeys(ev) {
  const items = Array.from($('msgmenu').children);
  const i = items.indexOf(document.activeElement);
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    const n = items.length;
    items[((i < 0 ? 0 : i) + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n].focus();
  } else if (ev.key === 'Tab') {
    closeMenu(true);
  }
}

async function deleteMessage(b) {
  const m = b._msg;
  const name = chat.name;
  const seq = chat.seq;
  if (!m.stored || !name) return;
  if (!window.confirm('Delete this message from this device?\n\nIt stays on your contact’s device — this only removes your copy.')) return;
  let j;
  try {
    j = await post('/api/message/delete', name + '\n' + m.stored.ts + '\n' + (m.stored.sent ? '1' : '0') + '\n' + m.stored.text);
  } catch (e) {
    toast('Could not delete');
    return;
  }
  if (!j || j.deleted !== true) { toast('Could not delete that message'); return; }
  if (chat.seq === seq) {
    b.remove();
    $('thread').focus();
  }
  toast('Deleted');
  if (chat.seq !== seq) return;
  const left = Array.from($('thread').querySelectorAll('.bubble')).filter((x) => x._msg && x._msg.stored);
  const last = left[left.length - 1];
  if (last) {
    const s = last._msg.stored;
    setPreview(name, (s.sent && !isMedia(s.text) ? 'You: ' : '') + shortForm(s.text));
  }
}

// ---------------------------------------------------------------- verify and details

// The emoji of a session differ from one session to the next: both sides
// show the same ones while it lasts, so they are compared while connected.
const sessionHint = (name) => 'These emoji belong to this session with ' + name + ': they change with every ' +
  'connection. Compare them with ' + name + ' now, while you are both connected, in person or over a call. ' +
  'If they match, nobody is in between.';
const storedHint = (name) => 'These emoji come from when you and ' + name + ' became contacts, and ' + name +
  '’s page shows the same ones. While a chat with ' + name + ' is connected, this view shows the emoji of that ' +
  'session instead: the ones a terminal shows for it.';

async function openVerify(name, opts) {
  if (!name) return;
  show('verify', Object.assign({ name: name }, opts || {}));
  $('verify-title').textContent = 'Verify ' + name;
  $('verify-sas').textContent = '…';
  $('verify-note').textContent = '';
  $('verify-hint').textContent = storedHint(name);
  $('verify-back').focus();
  const confirmBtn = $('verify-confirm');
  confirmBtn.hidden = true;
  confirmBtn.disabled = false;
  confirmBtn._name = name;
  confirmBtn._newKey = null;
  // A changed key: the stored safety number is the old key's. The new one
  // comes from a live chat in which the peer presents that key.
  if (KEY_CHANGED.has(name)) {
    const live = chat.name === name && chat.newKey && chat.ws && chat.ws.readyState === WebSocket.OPEN;
    if (live && chat.newKey.sas) {
      $('verify-sas').textContent = chat.newKey.sas;
      $('verify-hint').textContent = sessionHint(name);
      $('verify-note').textContent = 'This is the safety number of the NEW identity ' + name +
        ' presents. Compare it with them over another channel, and confirm only if it matches.';
      confirmBtn._newKey = chat.seq;
      confirmBtn.hidden = false;
    } else {
      $('verify-sas').textContent = '—';
      $('verify-note').textContent = name + ' presented a new identity. Its safety number needs one live chat: ' +
        'open the chat while they are online, then verify here.';
    }
    return;
  }
  const session = chat.name === name && chat.live && chat.ws && chat.ws.readyState === WebSocket.OPEN ?
    chat.sessionSas : null;
  try {
    const j = await post('/api/sas', name);
    if (CUR_VIEW !== 'verify' || confirmBtn._name !== name) return;
    if (session) {
      $('verify-sas').textContent = session;
      $('verify-hint').textContent = sessionHint(name);
    }
    if (j && typeof j.sas === 'string') {
      if (!session) $('verify-sas').textContent = j.sas;
      if (j.verified === true) $('verify-note').textContent = '✓ Already verified';
      else confirmBtn.hidden = false;
    } else if (session) {
      confirmBtn.hidden = false;
    } else {
      $('verify-sas').textContent = '—';
      $('verify-note').textContent = 'No shared key yet — connect once first.';
    }
  } catch (e) {
    if (session) return;
    $('verify-sas').textContent = '—';
    $('verify-note').textContent = 'Couldn’t load the safety number.';
  }
}

async function confirmVerified() {
  const btn = $('verify-confirm');
  const name = btn._name;
  btn.disabled = true;
  if (btn._newKey !== null) {
    // The chat that showed the new key pins it as verified; its answer
    // finishes the view (onKeyConfirmed, onKeyConfirmFailed).
    if (chat.seq !== btn._newKey || !chat.ws || chat.ws.readyState !== WebSocket.OPEN) {
      $('verify-note').textContent = 'The chat with the new identity has ended — open it again to verify.';
      btn.hidden = true;
      return;
    }
    chat.ws.send('__verify_key__');
    $('verify-note').textContent = 'Confirming…';
    return;
  }
  try { await post('/api/verify', name); } catch (e) { /* shown as done either way */ }
  toast(name + ' marked verified ✓');
  openDetails(name, { replace: true });
  loadContacts();
}

// The open chat's answer to accepting or verifying a changed key.
function onKeyConfirmed(name, verified) {
  const btn = $('verify-confirm');
  if (CUR_VIEW !== 'verify' || btn._name !== name || btn._newKey === null) return;
  btn._newKey = null;
  if (verified) {
    toast(name + ' marked verified ✓');
    openDetails(name, { replace: true });
    loadContacts();
  } else {
    openVerify(name, { nav: false });
  }
}

function onKeyConfirmFailed(name) {
  for (const b of $('warn-actions').children) {
    if (b.disabled && b.textContent === 'Re-pinning…') {
      b.disabled = false;
      b.textContent = 'Accept new identity (re-pin)';
    }
  }
  const btn = $('verify-confirm');
  if (CUR_VIEW !== 'verify' || btn._name !== name || btn._newKey === null) return;
  btn.disabled = false;
  $('verify-note').textContent = 'Couldn’t pin the new identity — try again.';
}

function fillTimerChoices(ttl) {
  const sel = $('det-ttl');
  const opts = TIMER_CHOICES.map(([secs, label]) => el('option', { value: String(secs), text: label }));
  if (!TIMER_CHOICES.some(([secs]) => secs === ttl)) opts.push(el('option', { value: String(ttl), text: ttl + ' s' }));
  sel.replaceChildren(...opts);
  sel.value = String(ttl);
}

// `replace`: the details take the place of the view they came from (the
// verify view, once it has done its work).
async function openDetails(name, opts) {
  const o = opts || {};
  if (o.replace && navState()) {
    try { history.replaceState({ wl: 1, v: 'details', c: name, d: navDepth() }, ''); } catch (e) { /* shown anyway */ }
  }
  show('details', { nav: o.replace ? false : o.nav, name: name });
  const c = CONTACTS.get(name);
  $('v-details')._name = name;
  fillAvatar($('det-avatar'), name);
  $('det-name').textContent = name;
  $('det-fp').textContent = c && c.fp ? c.fp : '—';
  if (o.nav !== false) $('details-back').focus();
  const showVerified = (v) => {
    $('det-verified').textContent = v ? '✓ Verified' : 'Not verified — compare your safety number';
  };
  showVerified(!!(c && c.verified));
  fillTimerChoices(0);
  post('/api/sas', name).then((j) => {
    if ($('v-details')._name === name && j && typeof j.verified === 'boolean') showVerified(j.verified);
  }).catch(() => {});
  post('/api/disappear/get', name).then((j) => {
    if ($('v-details')._name === name) fillTimerChoices(j && typeof j.ttl === 'number' ? j.ttl : 0);
  }).catch(() => { if ($('v-details')._name === name) fillTimerChoices(0); });
}

async function timerChanged() {
  const name = $('v-details')._name;
  const sel = $('det-ttl');
  const secs = Number(sel.value);
  const label = sel.options[sel.selectedIndex] ? sel.options[sel.selectedIndex].textContent : '';
  try { await post('/api/disappear/set', name + '\n' + secs); } catch (e) { /* the toast still reports the choice */ }
  toast(secs === 0 ? 'Auto-delete off' : 'Messages will auto-delete after ' + label);
  if (chat.name === name) {
    $('thread').replaceChildren();
    chat.drawn = new Map();
    chat.transient = [];
    loadHistory(name, chat.seq);
  }
}

async function removeContact() {
  const name = $('v-details')._name;
  const c = CONTACTS.get(name);
  const twins = c && c.fp ? Array.from(CONTACTS.keys()).filter((n) => n !== name && CONTACTS.get(n).fp === c.fp) : [];
  const question = twins.length
    ? 'Remove ' + name + '? This forgets the contact and your chat history with it. ' + twins.join(', ') +
      ' has the same identity key: its chats, photos and undelivered messages stay. It can’t be undone.'
    : 'Remove ' + name + '? This forgets the contact, your chat history, and any undelivered messages. It can’t be undone.';
  if (!window.confirm(question)) return;
  let j;
  try {
    j = await post('/api/contact/remove', name);
  } catch (e) {
    toast('Couldn’t remove ' + name + ' (no response)');
    return;
  }
  if (j && j.removed === true) {
    toast(name + ' removed');
    if (chat.name === name) closeChat();
    DRAFTS.delete(name);
    goHome();
    loadContacts();
  } else {
    toast('Couldn’t remove ' + name + ' — ' + ((j && j.error) || 'unknown error'));
    loadContacts();
  }
}

// ---------------------------------------------------------------- wiring

function wire() {
  $('btn-settings').addEventListener('click', () => openSettings());
  $('btn-add').addEventListener('click', openAddDialog);
  for (const id of ['chat-back', 'invite-back', 'settings-back', 'verify-back', 'details-back']) $(id).addEventListener('click', goBack);
  $('chat-head').addEventListener('click', () => { if (chat.name) openDetails(chat.name); });
  $('chat-verify').addEventListener('click', () => { if (chat.name) openVerify(chat.name); });
  $('det-verify').addEventListener('click', () => openVerify($('v-details')._name));
  $('det-ttl').addEventListener('change', timerChanged);
  $('det-remove').addEventListener('click', removeContact);
  $('verify-confirm').addEventListener('click', confirmVerified);

  $('btn-send').addEventListener('click', sendText);
  $('msg').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      sendText();
    }
  });
  $('msg').addEventListener('input', keepDraft);
  $('btn-attach').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', pickMedia);

  $('add-close').addEventListener('click', closeAddDialog);
  $('addfriend').addEventListener('click', (ev) => { if (ev.target === $('addfriend')) closeAddDialog(); });
  $('add-invite').addEventListener('input', inviteInputChanged);
  $('add-name').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) { ev.preventDefault(); addFriend(); }
  });
  $('add-go').addEventListener('click', addFriend);
  $('add-scan').addEventListener('click', startScan);
  $('scan-cancel').addEventListener('click', stopScan);
  $('add-share').addEventListener('click', openInvite);
  $('invite-share').addEventListener('click', shareInvite);
  $('invite-copy').addEventListener('click', copyInvite);

  $('btn-notif').addEventListener('click', enableNotifications);
  $('btn-relay').addEventListener('click', saveRelay);
  $('btn-update').addEventListener('click', checkUpdate);

  $('msgmenu').addEventListener('keydown', menuKeys);
  document.addEventListener('click', (ev) => { if (!$('msgmenu').contains(ev.target)) closeMenu(); });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !ev.isComposing) onEscape(ev);
    else if (ev.key === 'Tab' && DIALOGS.length) trapTab(ev);
  });
  $('thread').addEventListener('scroll', () => closeMenu());

  window.addEventListener('focus', updateTitle);
  window.addEventListener('storage', onStorage);
  window.addEventListener('popstate', (ev) => showEntry(ev.state));
  window.addEventListener('resize', layoutBanner);
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(reportWindow, 600);
  });
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') reportWindow(); });
  window.addEventListener('pagehide', () => {
    keepDraft();
    if (DRAFTS.size) sessionWrite('wl_drafts', Array.from(DRAFTS.entries()));
    reportWindow();
  });
  setupSearch();
}

function start() {
  // Previews and seen ids kept by earlier versions held message text and ids
  // in the browser's storage: gone at once.
  try {
    localStorage.removeItem('wl_last');
    localStorage.removeItem('wl_seenids');
  } catch (e) { /* no storage */ }
  const drafts = sessionRead('wl_drafts');
  if (Array.isArray(drafts)) for (const d of drafts) if (Array.isArray(d) && typeof d[0] === 'string' && typeof d[1] === 'string') DRAFTS.set(d[0], d[1]);
  wire();
  // The view of a reload is the one it left; a new page starts on the list.
  const entry = navState();
  if (entry) showEntry(entry); else show('home');
  startFirstRun();
  loadWhoami();
  const config = loadConfig();
  setInterval(heartbeat, HEARTBEAT_MS);
  const tor = torStatus();
  setInterval(torStatus, TOR_POLL_MS);
  loadContacts();
  updateTitle();
  // The first cycle waits for the relay address and the first Tor state, so
  // that it neither skips the relay nor queues behind a circuit being built.
  Promise.allSettled([config, tor]).then(async () => {
    readFeed();
    await pollCycle();
    schedulePoll();
  });
  setTimeout(reportWindow, 1500);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();

})();

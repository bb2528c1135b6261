// What every part of the page shares: its constants, the state more than one
// view reads and changes, small helpers (elements built without markup, the
// JSON requests, toasts, clipboard) and the browser's local storage.

// ---------------------------------------------------------------- constants

export const ALLOWED_MEDIA = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'video/mp4', 'video/webm'];
export const MEDIA_UPLOAD_MAX = 16777216;
export const LIVE_WAIT_MS = 6000;
export const HEARTBEAT_MS = 3000;
export const TOR_POLL_MS = 2500;
export const POLL_FALLBACK_MS = 8000;
const TOAST_MS = 2600;
export const SEARCH_DELAY_MS = 180;
// Rotations are looked for at most this often in the poll cycles, and at
// once when a chat meets a changed key.
export const ROTATION_CHECK_MS = 60000;
// Pages of the feed read in one go before the next cycle goes on.
export const FEED_PAGES_MAX = 50;
const MARKER = '\u0002';
const AVATAR_COLOURS = ['#13804F', '#6a4ca8', '#A8561F', '#2d6cdf'];
export const TIMER_CHOICES = [[0, 'Off'], [3600, '1 hour'], [86400, '1 day'], [604800, '1 week'], [2419200, '4 weeks']];

// ---------------------------------------------------------------- page state

// What more than one part of the page reads and changes.
export const state = {
  relay: '',
  relaySource: '',  // "WENDLAR_RELAY", or the file the relay comes from
  configWarning: '',  // a configuration file that is there but unusable
  maxText: 64000,  // the longest text, in UTF-8 bytes, a send may carry
  appVersion: '',
  identity: '',
  contacts: new Map(),  // name -> {fp, verified, ready}
  torState: 'idle',
  view: 'home',
  down: false,  // the interface has stopped answering
  invite: null,
};

// Previews of the last message per contact: in memory only, never in the
// browser's storage (the history they come from is encrypted at rest).
export const PREVIEWS = new Map();
// What was typed and not sent, per conversation: in memory, and across a
// reload in the tab's session storage (written as the page goes, read and
// removed as it comes back).
export const DRAFTS = new Map();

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
export const chat = {
  name: null, ws: null, live: false, timer: null, seq: 0, pending: [], transport: '', warned: false, newKey: null,
  sessionSas: null, drawn: new Map(), transient: [], busy: false,
};

// Contacts seen presenting a changed identity key that is not accepted yet:
// their stored safety number is the old key's.
export const KEY_CHANGED = new Set();
export const NEW_SAS_PREFIX = '🛡️ NEW safety number: ';
// Told at the start of every chat: the emoji of this session, which the
// contact's screen shows for it too.
export const SESSION_SAS_PREFIX = '🛡️ safety number of this session: ';

// ---------------------------------------------------------------- helpers

export const $ = (id) => document.getElementById(id);

// Builds an element; strings among the children become text nodes, so no
// outside text is ever parsed as markup.
export function el(tag, props, ...kids) {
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

export function avatar(name, cls) {
  return el('span', {
    class: 'avatar' + (cls ? ' ' + cls : ''), style: 'background:' + avatarColour(name), text: initials(name), 'aria-hidden': 'true',
  });
}

export function fillAvatar(node, name) {
  node.textContent = initials(name);
  node.style.background = avatarColour(name);
}

export function relTime(ms) {
  if (!ms) return '';
  const d = Date.now() - ms;
  if (d < 60000) return 'now';
  if (d < 3600000) return Math.floor(d / 60000) + 'm';
  if (d < 86400000) return Math.floor(d / 3600000) + 'h';
  return Math.floor(d / 86400000) + 'd';
}

export function firstChars(text, n) {
  const chars = Array.from(text);
  return chars.length > n ? chars.slice(0, n).join('') + '…' : text;
}

export function utf8Length(text) {
  let n = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

// A stored media message: the marker, its id, the marker, its type.
export const isMedia = (text) => text.startsWith(MARKER);
export const mediaIdOf = (marker) => marker.split(MARKER)[1] || '';
export const mediaTypeOf = (marker) => marker.split(MARKER)[2] || '';
// What a photo or a video is called where it is not shown.
export const kindName = (mime) => (String(mime).startsWith('video') ? '🎬 Video' : '📷 Photo');
// The one-line form of a stored message in the list, a toast or a preview.
export const shortForm = (text) => (isMedia(text) ? kindName(mediaTypeOf(text)) : text);
// A peer's text as the history keeps it: a leading marker is not theirs to
// use, so it is stored as U+FFFD.
export const storedForm = (text) => (isMedia(text) ? '\uFFFD' + text.slice(1) : text);

let toastTimer = null;
export function toast(text) {
  const t = $('toast');
  if (!t) return;
  t.textContent = text;
  // Above the message field while a conversation is shown, never over it.
  const composer = state.view === 'chat' ? $('composer') : null;
  t.style.bottom = composer ? (composer.offsetHeight + 12) + 'px' : '';
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, TOAST_MS);
}

// Every reply is read as JSON whatever its status; a reply that is not JSON
// throws like a failed request.
export async function api(path, opts) {
  const r = await fetch(path, Object.assign({ cache: 'no-store' }, opts || {}));
  return await r.json();
}
export function post(path, body) {
  return api(path, { method: 'POST', body: body === undefined || body === null ? '' : body });
}

export async function copyText(text) {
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
export function lsWrite(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* page state only */ }
}

export const stars = () => lsRead('wl_stars', true);
export const seen = () => lsRead('wl_seen', false);
const unreads = () => lsRead('wl_unread', false);

export function touch(name) {
  const s = seen();
  s[name] = Date.now();
  lsWrite('wl_seen', s);
}
export function unreadOf(name) {
  const n = unreads()[name];
  return typeof n === 'number' && n > 0 ? n : 0;
}
export function addUnread(name) {
  const u = unreads();
  u[name] = unreadOf(name) + 1;
  lsWrite('wl_unread', u);
}
export function clearUnread(name) {
  if (unreadOf(name) === 0) return;
  const u = unreads();
  delete u[name];
  lsWrite('wl_unread', u);
}
export function toggleStar(name) {
  const s = stars();
  const i = s.indexOf(name);
  if (i >= 0) s.splice(i, 1); else s.push(name);
  lsWrite('wl_stars', s);
}

export function updateTitle() {
  let total = 0;
  const u = unreads();
  for (const k of Object.keys(u)) if (typeof u[k] === 'number' && u[k] > 0) total += u[k];
  document.title = total > 0 ? '(' + total + ') wendlar' : 'wendlar';
}

// The last history row whose message was counted (unread, notified) by a
// page of this browser, for this identity: every tab counts each message
// once, and a page that opens counts what came while none was open.
export function countedUpTo() {
  const c = lsRead('wl_counted', false);
  return c.who === state.identity && typeof c.row === 'number' ? c.row : null;
}
export function setCounted(row) { lsWrite('wl_counted', { who: state.identity, row: row }); }

// Runs `f` while no other tab of this browser counts (where the browser
// can lock across tabs).
export function countingAlone(f) {
  if (navigator.locks && navigator.locks.request) return navigator.locks.request('wendlar-count', () => f());
  return Promise.resolve(f());
}

export function sessionRead(key) {
  try {
    const v = JSON.parse(sessionStorage.getItem(key));
    sessionStorage.removeItem(key);
    return v;
  } catch (e) {
    return null;
  }
}
export function sessionWrite(key, value) {
  try { sessionStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* lost with the tab */ }
}

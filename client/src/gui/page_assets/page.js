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
const SEEN_IDS_MAX = 500;
const MARKER = '\u0002';
const AVATAR_COLOURS = ['#1FAF72', '#6a4ca8', '#c2682b', '#2d6cdf'];
const TIMER_CHOICES = [[0, 'Off'], [3600, '1 hour'], [86400, '1 day'], [604800, '1 week'], [2419200, '4 weeks']];

// ---------------------------------------------------------------- page state

let RELAY = '';
let CONFIG_WARNING = '';  // a configuration file that is there but unusable
let APPVER = '';
let IDENTITY = '';
let CONTACTS = new Map();  // name -> {fp, verified, ready}
let TOR_STATE = 'idle';
let CUR_VIEW = 'home';
let CLOSED = false;
let INVITE = null;

// Previews of the last message per contact: in memory only, never in the
// browser's storage (the history they come from is encrypted at rest).
const PREVIEWS = new Map();

// The open conversation. `seq` changes whenever a conversation opens or
// closes, so that replies and socket events of an earlier one are ignored.
// `pending` holds the texts sent on the socket that the server has not yet
// answered, oldest first; `transport` is 'tor' or 'direct' once known.
// `warned`: a changed key was reported and not yet accepted. `newKey` is
// set while the peer presents a changed identity key, with the `sas` of that
// key's session once the server has told it.
const chat = {
  name: null, ws: null, live: false, timer: null, seq: 0, pending: [], transport: '', warned: false, newKey: null,
};

// Contacts seen presenting a changed identity key that is not accepted yet:
// their stored safety number is the old key's.
const KEY_CHANGED = new Set();
const NEW_SAS_PREFIX = '🛡️ NEW safety number: ';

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
  return el('div', { class: 'avatar' + (cls ? ' ' + cls : ''), style: 'background:' + avatarColour(name), text: initials(name) });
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

// ---------------------------------------------------------------- views

const RIGHT_VIEWS = ['chat', 'invite', 'verify', 'settings'];
const CHAT_VIEWS = ['chat', 'verify', 'details'];

function show(view) {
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

// ---------------------------------------------------------------- start-up

function startFirstRun() {
  api('/api/firstrun').then((j) => {
    if (j && j.pending === true) $('firstrun').hidden = false;
  }).catch(() => {});
  $('firstrun-go').addEventListener('click', () => {
    $('firstrun-go').disabled = true;
    post('/api/firstrun/ack', '').catch(() => {}).finally(() => { $('firstrun').hidden = true; });
  });
}

function loadWhoami() {
  api('/api/whoami').then((j) => {
    IDENTITY = (j && typeof j.identity === 'string') ? j.identity : '';
    $('set-id').textContent = IDENTITY || '—';
    $('me-avatar').textContent = '🔒';
    $('me-sub').textContent = 'tap ＋ to add a friend';
  }).catch(() => {});
}

async function loadConfig() {
  try {
    const j = await api('/api/config');
    RELAY = typeof j.relay === 'string' ? j.relay : '';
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

let heartbeatFailures = 0;
async function heartbeat() {
  if (CLOSED) return;
  let ok = false;
  try {
    const r = await fetch('/api/config', { cache: 'no-store' });
    ok = r.ok;
  } catch (e) {
    ok = false;
  }
  heartbeatFailures = ok ? 0 : heartbeatFailures + 1;
  if (heartbeatFailures >= 3) serverGone();
}

function serverGone() {
  CLOSED = true;
  closeChat();
  try { window.close(); } catch (e) { /* not allowed for this window */ }
  document.body.replaceChildren(el('div', { class: 'closed-note' },
    el('b', { text: 'wendlar has closed.' }), el('div', { text: 'You can close this window.' })));
}

// ---------------------------------------------------------------- Tor banner

async function torStatus() {
  if (CLOSED) return;
  let j;
  try {
    j = await api('/api/tor-status');
  } catch (e) {
    return;
  }
  if (CLOSED) return;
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
  if (CLOSED) return;
  const work = [];
  if (TOR_STATE !== 'connecting') work.push(acceptRequests(), collectOffline());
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

async function collectOffline() {
  if (!RELAY) return;
  let j;
  try {
    j = await post('/api/offline/poll', '');
  } catch (e) {
    return;
  }
  if (!j || !Array.isArray(j.messages)) return;
  let ids = lsRead('wl_seenids', true);
  let anyNew = false;
  let notify = false;
  for (const m of j.messages) {
    if (!m || typeof m.contact !== 'string' || typeof m.text !== 'string') continue;
    const hasId = typeof m.id === 'string' && m.id !== '';
    if (hasId && ids.includes(m.id)) continue;
    if (hasId) {
      ids.push(m.id);
      if (ids.length > SEEN_IDS_MAX) ids = ids.slice(ids.length - SEEN_IDS_MAX);
    }
    anyNew = true;
    const media = m.text.startsWith(MARKER);
    setPreview(m.contact, media ? '📷 Photo' : m.text);
    if (chat.name === m.contact && CUR_VIEW === 'chat') {
      if (media) addMediaBubble(m.text, false, null); else addTextBubble(m.text, false, null);
    } else {
      toast(m.contact + ': ' + (media ? '📷 Photo' : firstChars(m.text, 48)));
      addUnread(m.contact);
      notify = true;
    }
  }
  lsWrite('wl_seenids', ids);
  if (!anyNew) return;
  updateTitle();
  if (listShown()) await loadContacts();
  if (notify && !document.hasFocus()) desktopNotify();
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

function renderContacts() {
  const list = $('contacts');
  if (CONTACTS.size === 0) {
    list.replaceChildren(el('div', { class: 'empty' },
      el('b', { text: 'No chats yet' }),
      'Tap the ＋ button to invite a friend. Once they accept, your chat appears here — private & encrypted.'));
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
    let side;
    if (n > 0) {
      side = el('span', { class: 'unread', text: n > 99 ? '99+' : String(n) });
    } else {
      side = el('button', {
        class: 'star', type: 'button', title: starred ? 'Unstar' : 'Star', text: starred ? '⭐' : '☆',
        onclick: (ev) => { ev.stopPropagation(); toggleStar(name); loadContacts(); },
      });
    }
    return el('div', { class: 'row', onclick: () => openFromList(name) },
      avatar(name),
      el('div', { class: 'row-main' },
        el('div', { class: 'row-name' }, (starred ? '⭐ ' : '') + name, c.verified ? el('span', { class: 'badge', text: 'verified' }) : null),
        el('div', { class: 'row-prev', text: preview })),
      el('div', { class: 'row-side' }, el('span', { class: 'row-time', text: relTime(sn[name]) }), side));
  });
  list.replaceChildren(...rows);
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
  if (names.length > 0) {
    out.push(el('div', { class: 'section', text: 'Chats' }));
    for (const name of names) {
      const c = CONTACTS.get(name);
      out.push(el('div', { class: 'row', onclick: () => { touch(name); openChat(name); } },
        avatar(name),
        el('div', { class: 'row-main' }, el('div', { class: 'row-name' }, name, c.verified ? el('span', { class: 'badge', text: 'verified' }) : null))));
    }
  }
  if (results.length > 0) {
    out.push(el('div', { class: 'section', text: 'Messages' }));
    for (const r of results) {
      if (!r || typeof r.contact !== 'string' || typeof r.text !== 'string') continue;
      const name = r.contact;
      out.push(el('div', { class: 'row', onclick: () => { touch(name); openChat(name); } },
        avatar(name),
        el('div', { class: 'row-main' },
          el('div', { class: 'row-name', text: name }),
          el('div', { class: 'row-prev' }, r.sent === true ? 'You: ' : '', ...snippet(r.text, q))),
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
  $('addfriend').hidden = false;
  $('add-invite').focus();
}
function closeAddDialog() { $('addfriend').hidden = true; }

async function addFriend() {
  const name = $('add-name').value.trim();
  const invite = $('add-invite').value;
  const msg = $('add-msg');
  if (name === '') { msg.textContent = 'give them a name.'; return; }
  if (!looksLikeInvite(invite)) { msg.textContent = 'paste a valid invite first.'; return; }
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
      toast('Sending a friend request to ' + name + ' — they appear in your list once it is on the relay');
      loadContacts();
      loadConfig();
    } else {
      msg.textContent = 'could not add: ' + ((j && j.error) || '?');
    }
  } catch (e) {
    msg.textContent = 'error adding contact';
  }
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
  $('scanner').hidden = false;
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
  $('scanner').hidden = true;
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

function refreshRelayLine() {
  const line = RELAY ? 'Current relay: ' + RELAY : '⚠ No relay configured yet — paste yours below.';
  $('set-relay').textContent = CONFIG_WARNING ? line + ' ⚠ ' + CONFIG_WARNING : line;
}

function openSettings() {
  show('settings');
  refreshNotifState();
  refreshRelayLine();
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
      RELAY = j.relay;
      box.value = '';
      msg.textContent = '✓ Relay saved — you can send messages now.';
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
  if (CLOSED) return;
  const text = [window.outerWidth, window.outerHeight, window.screenX, window.screenY].map((v) => String(Math.round(v))).join(' ');
  try {
    if (navigator.sendBeacon && navigator.sendBeacon('/api/window', text)) return;
  } catch (e) { /* fall back to a kept-alive request */ }
  fetch('/api/window', { method: 'POST', body: text, keepalive: true }).catch(() => {});
}

// ================================================================ conversation

function closeChat() {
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
}

function setComposer(enabled, placeholder) {
  $('msg').disabled = !enabled;
  $('btn-send').disabled = !enabled;
  $('btn-attach').disabled = !enabled;
  $('msg').placeholder = placeholder;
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

function addNote(text) {
  $('thread').append(el('div', { class: 'note', text: text }));
  scrollThread();
}

// `stored` is {ts, sent, text} for a bubble from the stored history.
function addTextBubble(text, own, stored) {
  const b = el('div', { class: 'bubble ' + (own ? 'own' : 'peer'), text: text });
  b._msg = { kind: 'text', text: text, own: own, stored: stored };
  attachMenu(b);
  $('thread').append(b);
  scrollThread();
  return b;
}

function mediaElement(src, mime, controls) {
  if (mime.startsWith('video')) {
    const v = el('video', { src: src, preload: 'metadata' });
    if (controls) v.controls = true; else v.muted = true;
    return v;
  }
  return el('img', { src: src, alt: 'photo' });
}

function addMediaBubble(marker, own, stored) {
  const parts = marker.split(MARKER);
  const id = parts[1] || '';
  const mime = parts[2] || '';
  const b = el('div', { class: 'bubble media ' + (own ? 'own' : 'peer') },
    mediaElement('/api/media/' + encodeURIComponent(id), mime, true));
  b._msg = { kind: 'media', text: marker, own: own, stored: stored };
  attachMenu(b);
  $('thread').append(b);
  scrollThread();
  return b;
}

function openChat(name) {
  closeChat();
  const seq = chat.seq;
  chat.name = name;
  chat.live = false;
  show('chat');
  clearUnread(name);
  updateTitle();
  fillAvatar($('chat-avatar'), name);
  $('chat-name').textContent = name;
  setStatus('connecting…');
  $('thread').replaceChildren();
  $('msg').value = '';
  setComposer(false, 'Message');
  closeWarn();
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
    if (!m || typeof m.text !== 'string') continue;
    const own = m.sent === true;
    const stored = { ts: m.ts, sent: own, text: m.text };
    if (m.text.startsWith(MARKER)) addMediaBubble(m.text, own, stored); else addTextBubble(m.text, own, stored);
  }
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
  addTextBubble(body, false, null);
  setPreview(chat.name, body);
}

// The server's word that the oldest text it had not answered did not go.
const NOT_SENT = '[message not sent';
// Those of its reasons after which the live chat goes on.
const NOT_SENT_LIVE = ['[message not sent: too long]', '[message not sent: the peer has not said'];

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
    if (!NOT_SENT_LIVE.some((l) => line.startsWith(l))) fallBack(seq);
  } else if (line === '[peer disconnected]') {
    // Nothing more goes live: later texts take the relay.
    fallBack(seq);
  }
  if (line.startsWith(NEW_SAS_PREFIX)) {
    if (chat.newKey) chat.newKey.sas = line.slice(NEW_SAS_PREFIX.length);
  } else if (line.startsWith('⚠ SECURITY')) {
    chat.live = true;
    chat.warned = true;
    clearTimeout(chat.timer);
    chat.newKey = { sas: null };
    KEY_CHANGED.add(name);
    setStatus('⚠ identity changed');
    showKeyWarning(line);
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
  } else if (unreachable) {
    fallBack(seq);
  }
  if (line.startsWith('resolving')) addNote('Finding ' + name + '…');
  else if (unreachable) addNote(name + " isn't reachable right now. They need to be online and have shared their address.");
  else if (line.startsWith('resolved')) {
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

// ---------------------------------------------------------------- sending

function liveOpen() {
  return chat.live && chat.ws && chat.ws.readyState === WebSocket.OPEN;
}

function sendText() {
  const field = $('msg');
  const text = field.value;
  if (text === '' || field.disabled || !chat.name) return;
  if (liveOpen()) {
    sendLive(text, addTextBubble(text, true, null));
    field.value = '';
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

// `bubble`: a text shown earlier as not sent, which this send replaces.
async function sendOffline(name, text, force, seq, bubble) {
  if (!RELAY) { toast('no relay configured'); return; }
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
    if (bubble) bubble.remove();
    addTextBubble(text, true, null);
    if (!bubble && $('msg').value === text) $('msg').value = '';
    addNote(j.delivered > 0 ? '✓ sent — ' + name + ' will get it when they’re online' : 'queued — will retry sending');
  } else if (j && j.need_pcs === true) {
    const ask = name + ' is offline and hasn’t shared encryption keys yet, so post-compromise security can’t be guaranteed yet.\n\nSend anyway with reduced (still end-to-end) security?';
    if (window.confirm(ask)) sendOffline(name, text, true, seq, bubble);
  } else {
    toast('could not send: ' + ((j && j.error) || '?'));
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
  const preview = mediaElement(URL.createObjectURL(file), file.type, false);
  const over = el('div', { class: 'over' });
  const caption = el('div', { class: 'caption', text: 'Sending…' });
  const b = el('div', { class: 'bubble media own pending' }, preview, over, caption);
  b._msg = { kind: 'media', text: '', own: true, stored: null };
  attachMenu(b);
  $('thread').append(b);
  scrollThread();
  uploadMedia({ name: chat.name, file: file, bubble: b, over: over, caption: caption }, false);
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
    setPreview(up.name, 'You: 📷 Photo');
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
  const retry = el('button', { class: 'retry', type: 'button', title: 'Try again', text: '⟳' });
  retry.addEventListener('click', (ev) => { ev.stopPropagation(); uploadMedia(up, false); });
  up.over.replaceChildren(retry);
  up.caption.textContent = 'Not sent — tap to retry';
}

// ---------------------------------------------------------------- message menu

function attachMenu(b) {
  b.addEventListener('contextmenu', (ev) => {
    if (!menuItems(b).length) return;
    ev.preventDefault();
    openMenu(b, ev.clientX, ev.clientY);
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

function openMenu(b, x, y) {
  const menu = $('msgmenu');
  menu.replaceChildren(...menuItems(b).map(([label, act]) =>
    el('button', { type: 'button', text: label, onclick: () => { closeMenu(); act(); } })));
  menu.hidden = false;
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = Math.max(6, Math.min(x, window.innerWidth - w - 8)) + 'px';
  menu.style.top = Math.max(6, Math.min(y, window.innerHeight - h - 8)) + 'px';
}

function closeMenu() {
  const menu = $('msgmenu');
  if (menu) menu.hidden = true;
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
  if (chat.seq === seq) b.remove();
  toast('Deleted');
  if (chat.seq !== seq) return;
  const left = Array.from($('thread').querySelectorAll('.bubble')).filter((x) => x._msg && x._msg.stored);
  const last = left[left.length - 1];
  if (last) {
    const s = last._msg.stored;
    setPreview(name, s.text.startsWith(MARKER) ? '📷 Photo' : (s.sent ? 'You: ' : '') + s.text);
  }
}

// ---------------------------------------------------------------- verify and details

async function openVerify(name) {
  if (!name) return;
  show('verify');
  $('verify-title').textContent = 'Verify ' + name;
  $('verify-sas').textContent = '…';
  $('verify-note').textContent = '';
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
  try {
    const j = await post('/api/sas', name);
    if (CUR_VIEW !== 'verify' || confirmBtn._name !== name) return;
    if (j && typeof j.sas === 'string') {
      $('verify-sas').textContent = j.sas;
      if (j.verified === true) $('verify-note').textContent = '✓ Already verified';
      else confirmBtn.hidden = false;
    } else {
      $('verify-sas').textContent = '—';
      $('verify-note').textContent = 'No shared key yet — connect once first.';
    }
  } catch (e) {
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
  openDetails(name);
  loadContacts();
}

// The open chat's answer to accepting or verifying a changed key.
function onKeyConfirmed(name, verified) {
  const btn = $('verify-confirm');
  if (CUR_VIEW !== 'verify' || btn._name !== name || btn._newKey === null) return;
  btn._newKey = null;
  if (verified) {
    toast(name + ' marked verified ✓');
    openDetails(name);
    loadContacts();
  } else {
    openVerify(name);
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

async function openDetails(name) {
  show('details');
  const c = CONTACTS.get(name);
  $('v-details')._name = name;
  fillAvatar($('det-avatar'), name);
  $('det-name').textContent = name;
  $('det-fp').textContent = c && c.fp ? c.fp : '—';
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
    show('home');
    loadContacts();
  } else {
    toast('Couldn’t remove ' + name + ' — ' + ((j && j.error) || 'unknown error'));
    loadContacts();
  }
}

// ---------------------------------------------------------------- wiring

function wire() {
  $('btn-settings').addEventListener('click', openSettings);
  $('btn-add').addEventListener('click', openAddDialog);
  $('chat-back').addEventListener('click', () => { show('home'); loadContacts(); });
  $('invite-back').addEventListener('click', () => { show('home'); loadContacts(); });
  $('settings-back').addEventListener('click', () => { show('home'); loadContacts(); });
  $('verify-back').addEventListener('click', () => { show('home'); loadContacts(); });
  $('details-back').addEventListener('click', () => { if (chat.name) show('chat'); else { show('home'); loadContacts(); } });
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

  document.addEventListener('click', (ev) => { if (!$('msgmenu').contains(ev.target)) closeMenu(); });
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') closeMenu(); });
  $('thread').addEventListener('scroll', closeMenu);

  window.addEventListener('focus', updateTitle);
  window.addEventListener('resize', layoutBanner);
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(reportWindow, 600);
  });
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') reportWindow(); });
  window.addEventListener('pagehide', reportWindow);
  setupSearch();
}

function start() {
  // Previews kept by an earlier version held message text in the browser's
  // storage: gone at once.
  try { localStorage.removeItem('wl_last'); } catch (e) { /* no storage */ }
  wire();
  show('home');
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
    await pollCycle();
    schedulePoll();
  });
  setTimeout(reportWindow, 1500);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();

})();

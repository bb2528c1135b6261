// The page's shell: its views as entries of the browser's history, start-up,
// the heartbeat that notices a stopped interface, the Tor banner, the poll
// cycle and the feed of stored messages, the settings view, notifications,
// and the wiring of every control.

import { $, addUnread, api, chat, clearUnread, countedUpTo, countingAlone, DRAFTS, el, FEED_PAGES_MAX,
  firstChars, HEARTBEAT_MS, isMedia, KEY_CHANGED, kindName, lsWrite, mediaTypeOf, POLL_FALLBACK_MS, post,
  PREVIEWS, ROTATION_CHECK_MS, seen, sessionRead, sessionWrite, setCounted, shortForm, state, toast,
  TOR_POLL_MS, touch, updateTitle } from './base.js';
import { addFriend, closeAddDialog, closeDialog, DIALOGS, inviteInputChanged, onEscape, openAddDialog,
  openDialog, startScan, stopScan, trapTab } from './dialogs.js';
import { copyInvite, loadContacts, openInvite, renderContacts, setupSearch, shareInvite } from './contacts.js';
import { closeChat, closeMenu, confirmVerified, drawRow, keepDraft, menuKeys, openChat, openDetails,
  openVerify, pickMedia, removeContact, sendText, timerChanged } from './conversation.js';

// ---------------------------------------------------------------- views

const RIGHT_VIEWS = ['chat', 'invite', 'verify', 'settings'];
const CHAT_VIEWS = ['chat', 'verify', 'details'];

// Every view is an entry of the browser's history, so that Back and Forward
// move between the views (and a reload shows the same one): its state names
// the view, its contact and how many entries of the page lie before it.
export function navState() {
  const st = window.history && history.state;
  return st && st.wl === 1 ? st : null;
}
export function navDepth() {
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
export function show(view, opts) {
  const o = opts || {};
  if (!CHAT_VIEWS.includes(view)) closeChat();
  state.view = view;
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
  } else if (v === 'invite' && state.invite) {
    show('invite', nav);
  } else {
    show('home', nav);
    loadContacts();
  }
}

// The back buttons: to the entry before, or to the list when the page
// started on this view.
export function goBack() {
  if (navDepth() > 0) history.back();
  else { show('home'); loadContacts(); }
}
export function goHome() {
  const d = navDepth();
  if (d > 0) history.go(-d);
  else { show('home'); loadContacts(); }
}

// A contact's last message, shown in the list where it is on screen.
export function setPreview(name, text) {
  PREVIEWS.set(name, text);
  touch(name);
  refreshListPane();
}

// Whether the contacts list is on screen: its own view, or the left pane of
// a wide window beside any view but the contact details.
function listShown() {
  if (state.view === 'home') return true;
  return state.view !== 'details' && !!window.matchMedia && window.matchMedia('(min-width: 860px)').matches;
}

// The list redrawn where it is on screen and no search holds it.
export function refreshListPane() {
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
    state.identity = (j && typeof j.identity === 'string') ? j.identity : '';
    $('set-id').textContent = state.identity || '—';
    $('me-avatar').textContent = '🔒';
    $('me-sub').textContent = 'tap + to add a friend';
  }).catch(() => {});
  return WHOAMI;
}

export async function loadConfig() {
  try {
    const j = await api('/api/config');
    state.relay = typeof j.relay === 'string' ? j.relay : '';
    state.relaySource = typeof j.relay_source === 'string' ? j.relay_source : '';
    if (typeof j.max_text === 'number' && j.max_text > 0) state.maxText = j.max_text;
    state.configWarning = typeof j.warning === 'string' ? j.warning : '';
    if (state.configWarning) toast('⚠ ' + state.configWarning);
    state.appVersion = typeof j.version === 'string' ? j.version : '';
    if (state.appVersion) {
      $('set-about').textContent = 'wendlar v' + state.appVersion;
      $('vertag').textContent = 'v' + state.appVersion;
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
  if (ok && state.down) serverBack();
  else if (ok) readFeed();
  else if (heartbeatFailures >= 3 && !state.down) serverGone();
  if (state.down) showGone(status === 401);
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
  state.down = true;
  keepDraft();
  openDialog('gone', $('gone-box'));
}

function serverBack() {
  state.down = false;
  closeDialog('gone');
  showGone(false);
  loadConfig();
  loadContacts();
  torStatus();
  if (chat.name && state.view === 'chat') openChat(chat.name, { nav: false });
  readFeed();
}

// ---------------------------------------------------------------- Tor banner

async function torStatus() {
  if (state.down) return;
  let j;
  try {
    j = await api('/api/tor-status');
  } catch (e) {
    return;
  }
  state.torState = (j && typeof j.state === 'string' && j.state) ? j.state : 'idle';
  const msg = j && typeof j.msg === 'string' ? j.msg : '';
  const b = $('torbanner');
  if (state.torState === 'connecting' || state.torState === 'error') {
    b.classList.toggle('error', state.torState === 'error');
    $('torspin').hidden = state.torState !== 'connecting';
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
  if (state.down) return;
  const work = [];
  if (state.torState !== 'connecting') work.push(acceptRequests(), collectOffline(), checkRotations(false));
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
  if (!state.relay) return;
  try {
    const j = await post('/api/invite/accept', state.relay);
    if (!j || !Array.isArray(j.accepted) || j.accepted.length === 0) return;
    for (const a of j.accepted) toast(a.name + ' is now a contact 🎉');
    loadContacts();
  } catch (e) { /* silent; the next cycle tries again */ }
}

// The poll stores what came in the history, where the feed finds it; the
// page shows from its reply what went wrong.
async function collectOffline() {
  if (!state.relay) return;
  let j;
  try {
    j = await post('/api/offline/poll', '');
  } catch (e) {
    return;  // the interface itself is away: the heartbeat says so
  }
  const problems = [];
  if (j && typeof j.error === 'string') problems.push('Couldn’t check for messages: ' + j.error);
  if (j && Array.isArray(j.errors)) for (const e of j.errors) if (typeof e === 'string') problems.push(e);
  // Messages the program knows are lost, apart from unreadable items that
  // lay in a mailbox (anyone who sees its token can leave some).
  if (j && typeof j.lost === 'number' && j.lost > 0) {
    const what = j.lost + ' message(s) could not be opened and are lost.';
    problems.push(what);
    toast('⚠ ' + what);
  }
  if (j && typeof j.discarded === 'number' && j.discarded > 0)
    problems.push(j.discarded + ' unreadable item(s) in your mailboxes were discarded (damaged, or left there by someone else).');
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
export async function checkRotations(now) {
  if (!state.relay) return [];
  if (!now && Date.now() - rotationCheckedAt < ROTATION_CHECK_MS) return [];
  rotationCheckedAt = Date.now();
  let j;
  try {
    j = await post('/api/rotate/check', state.relay);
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
export const rotatedText = (name) => name + ' moved to a new identity key, signed with their old one ✓';

// ---------------------------------------------------------------- the feed

// Every message the history stores, whoever polled or sent it (this page,
// another tab, a terminal command), read in the order stored. It fills the
// open thread and the previews, raises the toasts of this tab, and counts
// unread messages once for all tabs. The row id keys what has been shown.
let feedCursor = null;  // the last row read; null until the page knows where to start
let feedRun = null;
let feedAgain = false;

export function readFeed() {
  if (feedRun) { feedAgain = true; return feedRun; }
  feedRun = (async () => {
    try {
      do { feedAgain = false; await feedPages(); } while (feedAgain && !state.down);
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

const openHere = (name) => chat.name === name && state.view === 'chat';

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
  if (chat.name && state.view === 'chat') clearUnread(chat.name);
  updateTitle();
  refreshListPane();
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
  let line = state.relay ? 'Current relay: ' + state.relay : '⚠ No relay configured yet — paste yours below.';
  const from = state.relay ? relaySourceText(state.relaySource) : '';
  if (from) line += ' — set by ' + from + ', which comes before the settings saved here.';
  $('set-relay').textContent = state.configWarning ? line + ' ⚠ ' + state.configWarning : line;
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
      state.relay = inForce;
      state.relaySource = typeof j.source === 'string' ? j.source : '';
      box.value = '';
      msg.textContent = inForce === j.relay ? '✓ Relay saved — you can send messages now.'
        : 'Saved, but ' + (inForce || 'no relay') + ' stays in use: ' + (relaySourceText(state.relaySource) || 'another setting') +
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
  if (state.down) return;
  const text = [window.outerWidth, window.outerHeight, window.screenX, window.screenY].map((v) => String(Math.round(v))).join(' ');
  try {
    if (navigator.sendBeacon && navigator.sendBeacon('/api/window', text)) return;
  } catch (e) { /* fall back to a kept-alive request */ }
  fetch('/api/window', { method: 'POST', body: text, keepalive: true }).catch(() => {});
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

export function boot() {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}

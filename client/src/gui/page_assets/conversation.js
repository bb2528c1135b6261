// An open conversation: its live socket and the fall-back to the relay, the
// thread drawn once from the history and the feed, sending texts and media,
// the message menu, and the verify and contact-details views.

import { $, ALLOWED_MEDIA, api, chat, clearUnread, copyText, DRAFTS, el, fillAvatar, isMedia, KEY_CHANGED,
  kindName, LIVE_WAIT_MS, MEDIA_UPLOAD_MAX, mediaIdOf, mediaTypeOf, NEW_SAS_PREFIX, post, SESSION_SAS_PREFIX,
  shortForm, state, storedForm, TIMER_CHOICES, toast, updateTitle, utf8Length } from './base.js';
import { checkRotations, goHome, navDepth, navState, readFeed, rotatedText, setPreview, show } from './shell.js';
import { loadContacts } from './contacts.js';

// ---------------------------------------------------------------- the thread

// The open conversation's draft, kept for when it opens again (or the page
// comes back from a reload).
export function keepDraft() {
  if (!chat.name) return;
  const t = $('msg').value;
  if (t) DRAFTS.set(chat.name, t); else DRAFTS.delete(chat.name);
}

export function closeChat() {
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
export function drawRow(m) {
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
export function openChat(name, opts) {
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
    if (p) {
        // A row the feed showed for it was taken back when its write failed.
        p.bubble._msg.stored = null;
        textFailed(p);
    }
    if (line.startsWith(NOT_SENT_HELD)) holdForChangedKey();
    else if (!NOT_SENT_LIVE.some((l) => line.startsWith(l))) fallBack(seq);
  } else if (line === '[peer disconnected]') {
    // Nothing more goes live: later texts take the relay.
    fallBack(seq);
  }
  if (line.startsWith(SESSION_SAS_PREFIX)) {
    chat.sessionSas = line.slice(SESSION_SAS_PREFIX.length);
    if (state.view === 'verify' && $('verify-confirm')._name === name) openVerify(name, { nav: false });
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

export function sendText() {
  const field = $('msg');
  const text = field.value;
  if (text === '' || field.disabled || !chat.name || chat.busy) return;
  const size = utf8Length(text);
  if (size > state.maxText) {
    toast('That message is too long: ' + size + ' bytes, and a message holds at most ' + state.maxText + ' bytes.');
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
  if (!state.relay) { toast('no relay configured'); return; }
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

export function pickMedia() {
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

export function closeMenu(restoreFocus) {
  const menu = $('msgmenu');
  if (!menu || menu.hidden) return;
  const wasIn = menu.contains(document.activeElement);
  menu.hidden = true;
  const b = menuFor;
  menuFor = null;
  if ((restoreFocus === true || wasIn) && b && document.body.contains(b)) b.focus();
}

// Up and Down move between the items; Tab leaves the menu closed.
export function menuKeys(ev) {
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

export async function openVerify(name, opts) {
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
    if (state.view !== 'verify' || confirmBtn._name !== name) return;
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

export async function confirmVerified() {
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
  if (state.view !== 'verify' || btn._name !== name || btn._newKey === null) return;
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
  if (state.view !== 'verify' || btn._name !== name || btn._newKey === null) return;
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
export async function openDetails(name, opts) {
  const o = opts || {};
  if (o.replace && navState()) {
    try { history.replaceState({ wl: 1, v: 'details', c: name, d: navDepth() }, ''); } catch (e) { /* shown anyway */ }
  }
  show('details', { nav: o.replace ? false : o.nav, name: name });
  const c = state.contacts.get(name);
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

export async function timerChanged() {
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

export async function removeContact() {
  const name = $('v-details')._name;
  const c = state.contacts.get(name);
  const twins = c && c.fp ? Array.from(state.contacts.keys()).filter((n) => n !== name && state.contacts.get(n).fp === c.fp) : [];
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

// The contacts list with its order and unread counts, search over chats and
// messages, and the view that shares the user's own invite.

import { $, api, avatar, clearUnread, copyText, el, post, PREVIEWS, relTime, SEARCH_DELAY_MS, seen, stars,
  state, toast, toggleStar, touch, unreadOf, updateTitle } from './base.js';
import { refreshListPane, show } from './shell.js';
import { closeAddDialog } from './dialogs.js';
import { openChat } from './conversation.js';

// ---------------------------------------------------------------- contacts list

// The list is drawn afresh unless a search holds it: the typed search and
// its results stay until the user changes or clears them.
export async function loadContacts() {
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
  state.contacts = next;
  if ($('search').value.trim() === '') renderContacts();
}

function orderedContacts() {
  const st = stars();
  const sn = seen();
  const names = Array.from(state.contacts.keys());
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

export function renderContacts() {
  const list = $('contacts');
  // Focus on a row stays on that row as the list is drawn again.
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const focusedName = focused && focused.closest && focused.closest('.row') ? focused.closest('.row')._name : null;
  const focusedStar = !!(focused && focused.classList && focused.classList.contains('star'));
  if (state.contacts.size === 0) {
    list.replaceChildren(el('div', { class: 'empty' },
      el('b', { text: 'No chats yet' }),
      'Tap the + button to invite a friend. Once they accept, your chat appears here — private & encrypted.'));
    return;
  }
  const st = stars();
  const sn = seen();
  const rows = orderedContacts().map((name) => {
    const c = state.contacts.get(name);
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
  const rest = after.slice(0, 90).join('') + (after.length > 90 ? '…' : '');
  return [pre, el('mark', { text: m[0] }), rest];
}

async function runSearch(q) {
  const lower = q.toLowerCase();
  const names = Array.from(state.contacts.keys()).filter((n) => n.toLowerCase().includes(lower)).sort((a, b) => a.localeCompare(b));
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
      const c = state.contacts.get(name);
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

export function setupSearch() {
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

// ---------------------------------------------------------------- own invite

function shareMessage() {
  return "Let's chat privately on wendlar (end-to-end & post-quantum encrypted).\n\nMy invite:\n" + state.invite +
    '\n\nOpen the app → Add a friend → I have an invite → paste this.';
}

export async function openInvite() {
  closeAddDialog();
  show('invite');
  state.invite = null;
  $('invite-status').textContent = 'creating your invite…';
  $('invite-qr').hidden = true;
  $('invite-qr-img').removeAttribute('src');
  $('invite-back').focus();
  try {
    const j = await post('/api/invite/create', '');
    if (j && typeof j.invite === 'string' && j.invite !== '') {
      state.invite = j.invite;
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

export async function shareInvite() {
  if (!state.invite) { toast('still creating your invite…'); return; }
  if (navigator.share) {
    try { await navigator.share({ title: 'wendlar invite', text: shareMessage() }); } catch (e) { /* cancelled */ }
    return;
  }
  await copyText(shareMessage());
  toast('Invite copied — paste it to your friend');
}

export async function copyInvite() {
  if (!state.invite) { toast('still creating your invite…'); return; }
  await copyText(shareMessage());
  toast('Invite copied');
}

// The dialogs over the page (the welcome screen, adding a friend, the QR
// scanner, the stopped interface): one stack that keeps focus inside the top
// one and closes it with Escape; adding a friend and scanning an invite.

import { $, post, state, toast } from './base.js';
import { goBack, loadConfig } from './shell.js';
import { loadContacts } from './contacts.js';
import { closeMenu } from './conversation.js';

// ---------------------------------------------------------------- dialogs

// The open dialogs, the top one last. While one is open everything behind
// it is inert (no focus, no clicks, hidden from assistive technology),
// Tab stays inside it and Escape closes it; focus goes back to where it was.
export const DIALOGS = [];

function focusables(root) {
  return Array.from(root.querySelectorAll('button, textarea, input, select, a[href], [tabindex]'))
    .filter((e) => !e.disabled && !e.hidden && e.getAttribute('tabindex') !== '-1' && e.offsetParent !== null);
}

function syncInert() {
  const top = DIALOGS.length ? DIALOGS[DIALOGS.length - 1].id : null;
  $('app').inert = top !== null;
  for (const id of ['firstrun', 'addfriend', 'scanner', 'gone']) $(id).inert = top !== null && id !== top;
}

export function openDialog(id, focus) {
  if (!DIALOGS.some((d) => d.id === id)) DIALOGS.push({ id: id, back: document.activeElement });
  $(id).hidden = false;
  syncInert();
  const target = focus || focusables($(id))[0] || $(id).querySelector('[role="dialog"], [role="alertdialog"]');
  if (target) target.focus();
}

export function closeDialog(id) {
  const i = DIALOGS.findIndex((d) => d.id === id);
  $(id).hidden = true;
  if (i < 0) return;
  const [d] = DIALOGS.splice(i, 1);
  syncInert();
  if (i === DIALOGS.length && d.back && d.back.focus && document.body.contains(d.back)) d.back.focus();
}

export function trapTab(ev) {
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
export function onEscape(ev) {
  if (!$('msgmenu').hidden) { closeMenu(true); return; }
  const top = DIALOGS[DIALOGS.length - 1];
  if (top) {
    if (top.id === 'addfriend') closeAddDialog();
    else if (top.id === 'scanner') stopScan();
    else if (top.id === 'firstrun') $('firstrun-go').click();
    return;
  }
  if (['verify', 'details', 'settings', 'invite'].includes(state.view) && !ev.defaultPrevented) goBack();
}

// ---------------------------------------------------------------- adding a friend

const looksLikeInvite = (t) => t.length >= 64 && /^[0-9a-fA-F]+$/.test(t);

export function inviteInputChanged() {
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

export function openAddDialog() {
  $('add-msg').textContent = '';
  openDialog('addfriend', $('add-invite'));
}
export function closeAddDialog() { closeDialog('addfriend'); }

// One press is one request: the button stays busy until its answer.
let adding = false;
export async function addFriend() {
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

export async function startScan() {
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

export function stopScan() {
  scanning = false;
  if (scanStream) for (const t of scanStream.getTracks()) t.stop();
  scanStream = null;
  $('scan-video').srcObject = null;
  closeDialog('scanner');
}

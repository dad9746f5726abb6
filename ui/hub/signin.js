// Sign-in by e-mailed code (whole window, box, or the setup's step 2) and the
// Account tab of Settings with its dialogs.
import { S, $, html, icon, on, call, send, focusEnd, errText, freshSignin, put } from './core.js';
import { emailOk, codeDigits, waitText, helpLevel, triesText, lastSeenText, platformName, placement, deleteAllowed } from './format.js';
import { WORDS, CONTACT } from './words.js';
import { draw, drawOverlay, closeSettings, closeModal, openModal, refreshHome, goStep } from './links.js';

export function placeSignin(acct, si) {
  return placement(acct, si);
}
const acct = () => S.acct || { mode: 'key' };

function failure(e) {
  return e && typeof e === 'object' && typeof e.kind === 'string' ? e : { kind: 'send', message: errText(e) };
}
const SOMETHING = 'Something went wrong. Try again.';
const OFFLINE = () => html`<div class="offline">${icon('wifi-off')} You need an internet connection to sign in.</div>`;

// Paint: the whole page when the sign-in fills the window, else the overlay.
export function paint() {
  S.si.where = placeSignin(S.acct, S.si);
  if (S.si.where === 'full' || (S.ob && S.ob.step === 2)) draw();
  else drawOverlay();
}
export function focusSignin() {
  const el = $('si-code') || $('si-email');
  if (el && !el.disabled) focusEnd(el);
}

function emailStep(where) {
  const si = S.si;
  const kind = si.err && si.err.kind;
  const boxOut = where === 'sheet' && acct().mode === 'signedout';
  const title = boxOut ? 'Signed out' : 'Sign in to Orvel';
  const sub = boxOut ? WORDS.signedOutBox : "Type your email and we'll send you a 6-digit code. No password needed.";
  let err = '';
  if (kind === 'email') err = "That doesn't look like an email address.";
  else if (kind === 'disposable') err = 'Please use a permanent email address.';
  else if (kind && kind !== 'offline') err = si.err.message || SOMETHING;
  const label = kind === 'offline' ? 'Try again' : si.busy ? 'Sending…' : 'Send code';
  const bad = kind === 'email' || kind === 'disposable';
  return html`<h2>${title}</h2><p class="sub">${sub}</p>
    <input id="si-email" type="email" class="${'field' + (bad ? ' bad' : '')}" value="${si.email}" data-in="si-email" data-key="si-email-key" autocomplete="email" ${si.busy ? html`disabled` : ''}>
    ${kind === 'offline' ? OFFLINE() : html`<div class="ederr" role="alert">${err}</div>`}
    <button type="button" class="dark wide" data-act="si-send" ${si.busy ? html`disabled` : ''}>${label}</button>
    ${where === 'full' || where === 'setup' ? html`<p class="terms">By signing in you agree to the <a data-act="si-link" data-arg="terms" tabindex="0" role="button">Terms</a> and the <a data-act="si-link" data-arg="privacy" tabindex="0" role="button">Privacy Policy</a>.</p>` : ''}`;
}

export function codeHelpHtml(now = Date.now()) {
  const si = S.si;
  const e = si.err;
  const k = e && e.kind;
  const resend = html`<button type="button" class="plain" data-act="si-resend">Send a new code</button>`;
  if (k === 'wrong') return html`<div class="ederr">That code isn't right.${triesText(e.tries_left)}</div>`;
  if (k === 'expired') return html`<div class="ederr">That code has expired.</div>${resend}`;
  if (k === 'locked') return html`<div class="ederr">Too many wrong tries. Send a new code to try again.</div>${resend}`;
  if (k === 'rate') return html`<div class="ederr">${e.message || 'Too many codes for this email. Try again later.'}</div><p class="note">Need help now? Email ${CONTACT.support}.</p>`;
  if (k === 'offline') return OFFLINE();
  if (k) return html`<div class="ederr">${e.message || SOMETHING}</div>`;
  const wait = waitText(si.sentAt, now);
  if (si.help === 0) {
    return wait ? html`<p class="note">It expires in 10 minutes. You can ask for a new one in <span class="wait">${wait}</span>.</p>`
      : html`<p class="note">It expires in 10 minutes. <a data-act="si-nocode" tabindex="0" role="button">Didn't get the code?</a></p>`;
  }
  if (si.help === 1) return html`<div class="helpbox"><b>Check your spam folder.</b> The email comes from ${CONTACT.sender}.${resend}</div>`;
  if (si.help === 2) {
    const more = wait ? html`Still nothing? You can send another in <span class="wait">${wait}</span>.` : html`Still nothing? <a data-act="si-resend" tabindex="0" role="button">Send another</a>.`;
    return html`<div class="helpbox"><b>Sent again by a different route.</b> Use the newest code. Older codes no longer work.<p>${more}</p></div>`;
  }
  return html`<div class="helpbox"><b>Still nothing? We'll sign you in by hand.</b> Email ${CONTACT.support} from <bdi>${si.email}</bdi> and we'll reply with a code.
    <div class="btns"><button type="button" class="plain" data-act="si-support">Email support</button><button type="button" class="plain" data-act="si-copy">Copy address</button></div></div>`;
}

function codeStep() {
  const si = S.si;
  const k = si.err && si.err.kind;
  const showErr = k === 'wrong' || k === 'expired';
  const locked = k === 'locked' || k === 'rate';
  const digits = showErr ? si.shown : si.code;
  const boxes = [];
  for (let i = 0; i < 6; i++) {
    if (i === 3) boxes.push(html`<span class="dash"></span>`);
    const caret = !k && !locked && i === digits.length;
    boxes.push(html`<span class="${'box' + (showErr ? ' bad' : '') + (caret ? ' caret' : '')}">${digits[i] || ''}</span>`);
  }
  return html`<h2>Check your email</h2><p class="sub">We sent a 6-digit code to <b><bdi>${si.email}</bdi></b>. <a data-act="si-wrong" tabindex="0" role="button">Wrong email?</a></p>
    <div class="${'code' + (locked ? ' locked' : '')}">${boxes}<input id="si-code" class="codein" type="text" inputmode="numeric" autocomplete="one-time-code" aria-label="6-digit code" value="${si.code}" data-in="si-code" ${locked || si.busy ? html`disabled` : ''}></div>
    <div id="si-help" class="sihelp">${codeHelpHtml()}</div>`;
}

function doneStep() {
  const a = acct();
  return html`<div class="badge">${icon('check')}</div><h2>You're signed in</h2><p class="sub"><b><bdi>${a.email || S.si.email}</bdi></b></p>
    <button type="button" class="dark wide" data-act="si-continue">Continue</button>`;
}

// where: "full" (logo first), "sheet" (close button first) or "setup" (the setup draws its own head).
export function signinBody(where) {
  const head = where === 'full' ? html`<div class="logo big">o</div>` : where === 'sheet' ? html`<button type="button" class="x" data-act="si-close" title="Close">${icon('x')}</button>` : '';
  const body = S.si.step === 'code' ? codeStep() : S.si.step === 'done' ? doneStep() : emailStep(where);
  return html`<div class="signin">${head}${body}</div>`;
}
export function renderSignin() {
  return html`<div class="fullsign">${signinBody('full')}</div>`;
}
export function renderSheet() {
  return html`<div class="scrim"></div><div class="sheet" role="dialog" aria-modal="true" tabindex="-1">${signinBody('sheet')}</div>`;
}

// The one-second clock that rewrites the waiting texts.
let clock = null;
function startClock() {
  clearInterval(clock);
  clock = setInterval(() => {
    const help = $('si-help');
    if (S.si.step !== 'code' && !help) {
      clearInterval(clock);
      clock = null;
      return;
    }
    // Only the waiting text changes; the rest of the help box and its focus stay.
    if (help) put(help, codeHelpHtml());
  }, 1000);
}
function stopClock() {
  clearInterval(clock);
  clock = null;
}

export function sendCode(resend) {
  const si = S.si;
  if (si.busy) return Promise.resolve();
  if (!resend) {
    si.email = si.email.trim();
    if (!emailOk(si.email)) {
      si.err = { kind: 'email' };
      paint();
      return Promise.resolve();
    }
  }
  si.busy = true;
  si.err = null;
  if (!resend) paint();
  return call('account_send_code', { email: si.email, resend: !!resend }).then(() => {
    if (S.si !== si) return;
    si.step = 'code';
    si.code = '';
    si.shown = '';
    si.sentAt = Date.now();
    si.err = null;
    si.resends = resend ? si.resends + 1 : 0;
    si.help = resend ? helpLevel(si.resends) : 0;
    startClock();
  }, (e) => {
    si.err = failure(e);
  }).then(() => {
    if (S.si !== si) return;
    si.busy = false;
    paint();
  });
}

function verify() {
  const si = S.si;
  if (si.busy) return;
  si.busy = true;
  si.err = null;
  paint();
  call('account_verify', { email: si.email, code: si.code }).then((a) => {
    if (a && typeof a === 'object') S.acct = a;
    si.step = 'done';
    si.err = null;
  }, (e) => {
    si.err = failure(e);
    si.shown = si.code;
    si.code = '';
  }).then(() => {
    if (S.si !== si) return;
    si.busy = false;
    paint();
  });
}

// A fresh start of the sign-in, keeping where it shows.
export function restartSignin(keepWhere = false) {
  const where = S.si.where;
  S.si = freshSignin();
  if (keepWhere) S.si.where = where;
  stopClock();
}

on('input', 'si-email', (el) => {
  S.si.email = el.value;
  if (S.si.err) {
    S.si.err = null;
    paint();
  }
});
on('keydown', 'si-email-key', (el, ev) => {
  if (ev.key === 'Enter') {
    ev.preventDefault();
    sendCode(false);
  }
});
on('click', 'si-send', () => sendCode(false));
on('click', 'si-resend', () => sendCode(true));
on('click', 'si-link', (el) => send('account_open', { what: el.dataset.arg }));
on('click', 'si-support', () => send('account_open', { what: 'support' }));
on('click', 'si-copy', () => send('hub_copy', { text: CONTACT.support }));
on('click', 'si-nocode', () => {
  S.si.help = helpLevel(S.si.resends);
  put($('si-help'), codeHelpHtml());
});
on('click', 'si-wrong', () => {
  Object.assign(S.si, { step: 'email', err: null, code: '', shown: '', help: 0 });
  paint();
});
on('input', 'si-code', (el) => {
  const digits = codeDigits(el.value);
  S.si.code = digits;
  S.si.err = null;
  S.si.shown = '';
  paint();
  if (digits.length === 6) verify();
});
on('click', 'si-continue', () => {
  restartSignin();
  if (S.ob) goStep(3);
  else {
    refreshHome();
    draw();
  }
});
export function closeSheet() {
  const dismissed = acct().mode === 'signedout';
  restartSignin();
  S.si.dismissed = dismissed;
  drawOverlay();
}
on('click', 'si-close', closeSheet);
// Back online while the setup's sign-in shows an offline error: send again.
export function onOnline() {
  if (S.ob && S.ob.step === 2 && S.si.err && S.si.err.kind === 'offline') sendCode(S.si.step === 'code');
}

// The Account tab.
const REFRESH_TEXT = 'Your history, dictionary and snippets, saved as one file.';
function row(title, sub, control) {
  return html`<div class="srow"><div class="txt"><div class="t">${title}</div>${sub ? html`<div class="s">${sub}</div>` : ''}</div><div class="ctl">${control}</div></div>`;
}
function dataPanel(signedIn) {
  return html`<div class="section">Your data</div><div class="panel">${row('Export my data', S.exported || REFRESH_TEXT, html`<button type="button" class="plain" data-act="acct-export">Export</button>`)}
    ${signedIn ? row('Delete account', "Removes your account and usage from our server. This can't be undone.", html`<button type="button" class="redline" data-act="acct-delete">Delete account</button>`) : ''}</div>`;
}
function deviceRow(d, a) {
  const me = d.id === a.device_id && !!d.id;
  const seen = lastSeenText(d.last_seen, Date.now());
  const when = me ? 'Used now.' : seen === 'unknown' ? 'Last used: unknown.' : `Last used ${seen}.`;
  const ctl = me ? html`<span class="tag">${WORDS.thisDevice}</span>` : html`<button type="button" class="plain" data-act="acct-remove" data-arg="${d.id}">Remove</button>`;
  return html`<div class="srow device">${icon(d.platform === 'windows' ? 'monitor' : 'laptop')}<div class="txt"><div class="t">${typeof d.name === 'string' && d.name ? d.name : 'Unknown device'}</div><div class="s">${platformName(d.platform)}. ${when}</div></div><div class="ctl">${ctl}</div></div>`;
}
export function renderAccountTab() {
  const a = acct();
  let top;
  if (a.accounts === false && a.mode !== 'account') top = row('Orvel key', WORDS.accountsSoon, '');
  else if (a.mode !== 'account') top = row('Email', a.mode === 'key' ? WORDS.usesKey : 'Not signed in.', html`<button type="button" class="dark" data-act="acct-signin">Sign in</button>`);
  else {
    const devices = a.summary && Array.isArray(a.summary.devices) ? a.summary.devices : null;
    top = html`${row('Email', a.email, html`<button type="button" class="plain" data-act="acct-signout">Sign out</button>`)}
      ${devices ? html`<div class="section">Devices</div><div class="panel">${devices.map((d) => deviceRow(d, a))}</div>` : ''}`;
  }
  return html`<h2>Account</h2><div class="panel">${top}</div>${dataPanel(a.mode === 'account')}`;
}
export function refreshAccount() {
  return call('account_refresh').then((a) => {
    if (a && typeof a === 'object') S.acct = a;
    if (S.set.open && S.set.tab === 'account' && !S.set.modal) drawOverlay();
  }, () => {});
}
export function renderAccountModal(m) {
  if (m.kind === 'remove') {
    return html`<h3>Remove <bdi>${m.name}</bdi>?</h3><p>It's signed out straight away and stops dictating. You can sign in on it again later.</p>
      <div class="btns"><button type="button" class="plain" data-act="modal-close">Cancel</button><button type="button" class="dark" data-act="acct-remove-go">Remove</button></div>`;
  }
  if (m.kind === 'delete') {
    const ok = deleteAllowed(m.typed, acct().email);
    return html`<h3>Delete your account?</h3><p>${WORDS.deleteKeeps}</p><label class="cap">Type your email to confirm</label>
      <input id="del-typed" type="email" class="field" value="${m.typed}" data-in="del-typed" data-key="del-key" autocomplete="off">
      <div class="ederr" role="alert">${m.err}</div><div class="btns"><button type="button" class="plain" data-act="modal-close">Cancel</button><button id="del-go" type="button" class="red" data-act="acct-delete-go" ${ok ? '' : html`disabled`}>Delete account</button></div>`;
  }
  return '';
}

on('click', 'acct-signin', () => {
  closeSettings();
  restartSignin();
  S.si.where = 'sheet';
  drawOverlay();
});
on('click', 'acct-signout', () => {
  call('account_signout').then((a) => {
    if (a && typeof a === 'object') S.acct = a;
    restartSignin();
    closeSettings();
    draw();
  }, () => {});
});
on('click', 'acct-export', () => {
  call('account_export').then((r) => { S.exported = 'Saved to ' + (r && r.path); }, (e) => { S.exported = errText(e); }).then(() => drawOverlay());
});
on('click', 'acct-remove', (el) => {
  const devices = (acct().summary && acct().summary.devices) || [];
  const d = devices.find((x) => x.id === el.dataset.arg);
  openModal({ kind: 'remove', id: el.dataset.arg, name: d ? d.name : '' });
});
on('click', 'acct-remove-go', () => {
  const m = S.set.modal;
  if (!m) return;
  call('account_remove_device', { id: m.id }).then((a) => { if (a && typeof a === 'object') S.acct = a; }, () => {}).then(() => closeModal());
});
on('click', 'acct-delete', () => {
  openModal({ kind: 'delete', typed: '', err: '' });
  focusEnd($('del-typed'));
});
on('input', 'del-typed', (el) => {
  if (!S.set.modal) return;
  S.set.modal.typed = el.value;
  $('del-go').disabled = !deleteAllowed(el.value, acct().email);
});
function deleteGo() {
  const m = S.set.modal;
  if (!m || !deleteAllowed(m.typed, acct().email)) return;
  call('account_delete', { email: m.typed }).then((a) => {
    if (a && typeof a === 'object') S.acct = a;
    restartSignin();
    closeModal(false);
    S.set.open = false;
    draw();
  }, (e) => {
    if (S.set.modal !== m) return;
    m.err = errText(e);
    drawOverlay();
    focusEnd($('del-typed'));
  });
}
on('click', 'acct-delete-go', deleteGo);
on('keydown', 'del-key', (el, ev) => {
  if (ev.key === 'Enter') {
    ev.preventDefault();
    deleteGo();
  }
});

// The poll does not redraw while the person types in these fields.
export function typingInAccountField() {
  const id = document.activeElement && document.activeElement.id;
  return id === 'si-email' || id === 'si-code' || id === 'del-typed';
}

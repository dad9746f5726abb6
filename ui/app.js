// The hub page's entry: the links between the frame and the pages, start-up, the
// one-second poll while it shows, the keys check, the keyboard rules and window.veskHub.
import { S, $, call, delegate, freshSignin } from './hub/core.js';
import { draw, drawOverlay, drawThemeButton, installDrag, showLearned, showUpdateNotice, go, topDialog, focusables } from './hub/frame.js';
import { loadRows, loadStats, refreshHome, drawGroups, onCardScroll, closeSearch } from './hub/home.js';
import { loadLex, lexEscape, installImport } from './hub/lexicon.js';
import { loadStyles } from './hub/style.js';
import { openSettings, closeSettings, closeModal, startCapture, drawUpdateLine, stopCaptureOnHide, checkLoginItem } from './hub/settings.js';
import { startSetup, goStep, onVisibility } from './hub/setup.js';
import { paint, typingInAccountField, onOnline, placeSignin, closeSheet } from './hub/signin.js';
import { link } from './hub/links.js';
import * as frame from './hub/frame.js';
import * as home from './hub/home.js';
import * as lexicon from './hub/lexicon.js';
import * as style from './hub/style.js';
import * as settings from './hub/settings.js';
import * as setup from './hub/setup.js';
import * as signin from './hub/signin.js';

// The frame and the pages reach each other through the links, filled before anything draws.
link({ ...frame, ...home, ...lexicon, ...style, ...settings, ...setup, ...signin });

const PAGES = ['home', 'dictionary', 'snippets', 'style'];
const SETTINGS_TABS = ['general', 'system', 'ai', 'data', 'account'];

function takeInfo(info) {
  if (!info || typeof info !== 'object') return;
  Object.assign(S.info, info);
  if (!Array.isArray(S.info.dismissed)) S.info.dismissed = [];
  document.documentElement.classList.toggle('mac', S.info.mac === true);
  armKeysCheck();
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const quietly = (p) => p.then(() => true, () => false);
// A call's answer kept for later: held(p)(fn) runs fn on it, or nothing when it failed.
const held = (p) => {
  const kept = p.then((v) => ({ v }), () => null);
  return (fn) => kept.then((r) => (r ? fn(r.v) : null));
};

async function start() {
  await quietly(call('hub_info').then(takeInfo));
  await quietly(call('account_state').then((a) => { if (a && typeof a === 'object') S.acct = a; }));
  const hash = location.hash.slice(1);
  if (PAGES.includes(hash)) S.page = hash;
  await Promise.allSettled([loadRows(), loadStats(), loadLex(), loadStyles()]);
  await quietly(call('hub_pulse').then((p) => { S.pulse = p; }));
  draw();
  if (S.info.onboarding === true) startSetup(S.acct && S.acct.mode === 'account' ? 3 : 1, false);
  if (hash.startsWith('settings-') && SETTINGS_TABS.includes(hash.slice(9))) openSettings(hash.slice(9));
  poll = 'idle';
  nextPoll(1000);
  keysArmed = true;
  armKeysCheck();
}

// The next round starts a second after the last one ends. A hidden hub (its
// window closed) starts none; showing it again starts one at once. No round
// starts before the start-up calls have ended.
let poll = 'off'; // then 'idle', 'due' or 'running'
function nextPoll(delay) {
  if (poll !== 'idle') return;
  poll = 'due';
  setTimeout(async () => {
    if (document.hidden) {
      poll = 'idle';
      return;
    }
    poll = 'running';
    await pollRound();
    poll = 'idle';
    nextPoll(1000);
  }, delay);
}

// One poll round: each step stands alone. Its calls are all made at once, so
// they travel to the core and back together; the answers are taken in turn.
async function pollRound() {
  const ready = S.up && S.up.state === 'ready';
  const login = checkLoginItem();
  const pulse = held(call('hub_pulse'));
  const acct = held(call('account_state'));
  const toast = held(call('hub_toast'));
  const up = held(call('update_state'));
  const notice = ready ? held(call('update_toast')) : null;
  await quietly(login);
  await quietly(pulse((p) => {
    if (p === S.pulse) return null;
    S.pulse = p;
    return refreshHome();
  }));
  await quietly(acct((a) => {
    if (!a || typeof a !== 'object' || same(a, S.acct)) return;
    S.acct = a;
    // The relay turned out to offer no accounts: the setup's sign-in step goes.
    if (S.ob && S.ob.step === 2 && a.accounts === false && a.mode !== 'account') {
      goStep(3);
      return;
    }
    // Typing is left alone unless the sign-in itself has to go or come.
    if (typingInAccountField() && placeSignin(a, S.si) === S.si.where) return;
    draw(true);
  }));
  await quietly(toast((words) => {
    if (Array.isArray(words) && words.length > 0) showLearned(words);
  }));
  await quietly(up((u) => {
    if (!u || typeof u !== 'object' || same(u, S.up)) return;
    S.up = u;
    drawUpdateLine();
  }));
  // Only a ready update is ever announced: no call while none is. An update
  // that became ready in this round is asked about at once.
  if (!S.up || S.up.state !== 'ready') return;
  await quietly((notice || held(call('update_toast')))((v) => {
    if (typeof v === 'string' && v) showUpdateNotice(v);
  }));
}

// The keys check runs only while the keys are not ready: no timer wakes the
// page for it otherwise.
let keysArmed = false;
let keysTimer = 0;
function armKeysCheck() {
  const want = keysArmed && S.info.keys_ready === false;
  if (want && !keysTimer) keysTimer = setInterval(keysCheck, 2000);
  if (!want && keysTimer) {
    clearInterval(keysTimer);
    keysTimer = 0;
  }
}

function keysCheck() {
  if (S.info.keys_ready !== false) return;
  call('hub_info').then((info) => {
    if (!info || info.keys_ready !== true) return;
    takeInfo(info);
    if (S.set.modal) drawOverlay();
    else draw(true);
  }, () => {});
}

// Tab and Shift+Tab go round inside the top dialog.
function keepTabInside(e) {
  const dialog = topDialog();
  if (!dialog) return false;
  const list = focusables(dialog);
  if (list.length === 0) {
    e.preventDefault();
    dialog.focus({ preventScroll: true });
    return true;
  }
  const at = list.indexOf(document.activeElement);
  let next = null;
  if (at < 0) next = e.shiftKey ? list[list.length - 1] : list[0];
  else if (e.shiftKey && at === 0) next = list[list.length - 1];
  else if (!e.shiftKey && at === list.length - 1) next = list[0];
  if (!next) return true;
  e.preventDefault();
  next.focus();
  return true;
}

function onKey(e) {
  if (e.defaultPrevented) return;
  const t = e.target;
  const typing = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA');
  if (e.key === 'Tab' && keepTabInside(e)) return;
  if (e.key === 'Escape') {
    if (S.set.modal) closeModal();
    else if (S.set.open) closeSettings();
    else if (S.si.where === 'sheet' && !S.ob) closeSheet();
    else if (lexEscape()) { /* the lexicon took it */ } else if (S.page === 'home' && S.searching) closeSearch();
    else return;
    e.preventDefault();
    return;
  }
  if ((e.key === 'Enter' || e.key === ' ') && !typing && t && t.hasAttribute && t.hasAttribute('tabindex') && t.tagName !== 'BUTTON') {
    e.preventDefault();
    t.click();
  }
}

delegate(document);
// The keys of a chord being captured reach the page too: they must not press
// its buttons or close its dialog (the core's capture ends it at Esc).
const captureKeys = (e) => { if (S.set.modal && S.set.modal.kind === 'capture') e.preventDefault(); };
document.addEventListener('keydown', captureKeys, true);
document.addEventListener('keyup', captureKeys, true);
document.addEventListener('keydown', onKey);
installDrag();
installImport();
$('card').addEventListener('scroll', onCardScroll, { passive: true });
window.addEventListener('vesktheme', () => {
  drawThemeButton();
  if (S.set.open) drawOverlay();
});
window.addEventListener('focus', () => {
  if (!S.info.mac_perms) return;
  call('hub_info').then((info) => {
    takeInfo(info);
    if (S.page === 'help' && !S.ob) draw(true);
  }, () => {});
});
// A tooltip goes with the click that acted and comes back once the pointer
// has left; the window shown again has no hover until the pointer moves.
document.addEventListener('pointerdown', (e) => {
  const el = e.target.closest && e.target.closest('[title]');
  if (!el) return;
  const tip = el.getAttribute('title');
  el.removeAttribute('title');
  el.addEventListener('pointerleave', () => { if (!el.hasAttribute('title')) el.setAttribute('title', tip); }, { once: true });
});
const staleHover = () => document.documentElement.classList.add('stalehover');
document.addEventListener('pointermove', () => document.documentElement.classList.remove('stalehover'));
window.addEventListener('blur', staleHover);
// A capture must not build a chord from keys typed in another application.
window.addEventListener('blur', stopCaptureOnHide);
document.addEventListener('visibilitychange', () => {
  if (document.hidden) stopCaptureOnHide();
  else nextPoll(0);
  onVisibility(document.hidden);
});
window.addEventListener('online', onOnline);
// Kept for diagnosis: what the page's policy refused.
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
drawThemeButton();

window.veskHub = {
  state: S,
  violations,
  learned: showLearned,
  update: showUpdateNotice,
  drawHistory: drawGroups,
  refresh: refreshHome,
  go,
  draw,
  startSetup,
  goStep,
  openSettings,
  closeSettings,
  capture: startCapture,
  feedKey: (name, down) => call('shortcut_test_feed', { name, down }),
  setSignin: (fields) => { S.si = Object.assign(freshSignin(), S.si, fields); paint(); },
  setAccount: (a) => { S.acct = a; draw(true); },
  setUpdate: (u) => { S.up = u; drawUpdateLine(); },
  ready: start(),
};

// The window frame: title bar with its drag region, the rail, the full draw,
// the overlay layer and the two notices.
import { S, $, html, icon, on, send, call, put, focusFree } from './core.js';
import { learnedText, updateNoticeText } from './format.js';
import {
  renderHome, refreshHome, focusHome, renderLexicon, loadLex, clearLexUi, focusLexicon, renderStyle, loadStyles, focusStyle,
  renderSettingsLayer, openSettings, installUpdate, renderSetup, renderHelp, focusSetup, placeSignin, renderSignin, renderSheet, focusSignin,
} from './links.js';

const RAIL = [
  { page: 'home', label: 'Home', icon: 'house' },
  { page: 'dictionary', label: 'Dictionary', icon: 'book-a' },
  { page: 'snippets', label: 'Snippets', icon: 'scissors' },
  { page: 'style', label: 'Style', icon: 'type' },
];

export function fullWindow() {
  return !!S.ob || S.si.where === 'full';
}

export function drawRail() {
  const item = (id, label, name, on) => html`<div class="${'item' + (on ? ' on' : '')}" data-act="nav" data-arg="${id}" title="${label}" tabindex="0" role="button">${icon(name)}</div>`;
  put($('rail'), html`<div class="logo">o</div>
    ${RAIL.map((r) => item(r.page, r.label, r.icon, !S.set.open && S.page === r.page))}
    <div class="spacer"></div><div class="sep"></div>
    ${item('settings', 'Settings', 'settings', S.set.open)}
    ${item('help', 'Help', 'circle-help', !S.set.open && S.page === 'help')}`);
}

function cardHtml() {
  if (S.ob) return renderSetup();
  if (S.si.where === 'full') return renderSignin(true);
  switch (S.page) {
    case 'help': return renderHelp();
    case 'dictionary':
    case 'snippets': return renderLexicon();
    case 'style': return renderStyle();
    default: return renderHome();
  }
}

// What the card shows; a new screen starts afresh and may place the focus.
function screenOf() {
  if (S.ob) return `setup ${S.ob.step} ${S.ob.step === 2 ? S.si.step : ''}`;
  if (S.si.where === 'full') return `signin ${S.si.step}`;
  return `page ${S.page}`;
}
let shownScreen = '';

// The full draw: the card from the page state, then the overlay. Only what
// changed is touched, so the person's focus, caret and scroll stay.
export function draw(keepScroll = false) {
  S.si.where = placeSignin(S.acct, S.si);
  drawRail();
  document.documentElement.classList.toggle('full', fullWindow());
  const card = $('card');
  const screen = screenOf();
  const fresh = screen !== shownScreen;
  shownScreen = screen;
  if (fresh) {
    card.replaceChildren();
    if (!keepScroll) card.scrollTop = 0;
  }
  put(card, cardHtml());
  drawOverlay();
  if (S.set.modal || S.set.open || S.si.where === 'sheet') return;
  // The lexicon's focus is asked for; the others only start a screen or fill a gap.
  if (S.page === 'dictionary' || S.page === 'snippets') {
    if (!S.ob && S.si.where !== 'full') focusLexicon();
  }
  if (!fresh && !focusFree()) return;
  if (S.ob) focusSetup();
  else if (S.si.where === 'full') focusSignin();
  else if (S.page === 'home') focusHome();
  else if (S.page === 'style') focusStyle();
}

// The dialogs open now, bottom first: each gives the focus back to what had it
// before it opened, and only the top one takes the keyboard.
function dialogsOf() {
  const out = [];
  if (S.set.open) out.push('settings');
  if (S.si.where === 'sheet' && !S.ob) out.push(`sheet ${S.si.step}`);
  if (S.set.modal) out.push(`modal ${S.set.modal.kind}`);
  return out;
}
let openers = []; // [{ name, el }] for the dialogs shown
export function topDialog() {
  const all = $('overlay').querySelectorAll('[role="dialog"]');
  return all.length ? all[all.length - 1] : null;
}
const FOCUSABLE = 'button:not([disabled]), input:not([disabled]):not([type="hidden"]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
export function focusables(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter((e) => !e.closest('[inert]') && e.getClientRects().length > 0);
}
function focusInto(dialog) {
  if (!dialog) return;
  const field = dialog.querySelector('input:not([disabled]), textarea:not([disabled])');
  if (field) {
    field.focus({ preventScroll: true });
    return;
  }
  dialog.focus({ preventScroll: true });
}

export function drawOverlay() {
  const layer = $('overlay');
  const parts = [];
  if (S.set.open || S.set.modal) parts.push(renderSettingsLayer());
  if (S.si.where === 'sheet' && !S.ob) parts.push(renderSheet());
  const names = dialogsOf();
  let same = 0;
  while (same < openers.length && same < names.length && openers[same].name === names[same]) same++;
  const closed = openers.slice(same);
  const before = document.activeElement;
  openers = openers.slice(0, same);
  for (const name of names.slice(same)) openers.push({ name, el: closed.length ? closed[0].el : before });
  put(layer, html`${parts}`);
  const top = topDialog();
  const behind = top !== null;
  $('top').inert = behind;
  $('card').parentElement.inert = behind;
  if (names.length > same) {
    if (S.si.where === 'sheet' && !S.set.modal && !S.set.open) focusSignin();
    else focusInto(top);
  } else if (closed.length) {
    const back = closed[0].el;
    if (back && back.isConnected && !back.closest('[inert]')) back.focus({ preventScroll: true });
    else if (top) focusInto(top);
  } else if (top && (focusFree() || !top.contains(document.activeElement))) {
    focusInto(top);
  }
}

// Switching pages from the rail.
export function go(page) {
  if (page === 'settings') {
    openSettings('general');
    return;
  }
  S.page = page;
  S.searching = false;
  if (page === 'help') {
    draw();
    return;
  }
  S.query = '';
  clearLexUi();
  S.sty.name = '';
  S.sty.adding = false;
  S.sty.err = '';
  draw();
  if (page === 'home') refreshHome();
  else if (page === 'style') loadStyles().then(() => draw(), () => {});
  else loadLex().then(() => draw(), () => {});
}

// Theme button: icon and title follow the look.
export function isDark() {
  return typeof window.veskThemeIsDark === 'function' && window.veskThemeIsDark();
}
export function drawThemeButton() {
  const b = $('theme');
  const dark = isDark();
  b.title = dark ? 'Light theme' : 'Dark theme';
  put(b, icon(dark ? 'sun' : 'moon'));
}
export function setTheme(word) {
  return call('settings_set', { key: 'theme', value: word }).then((snap) => {
    if (S.set.data) S.set.data = snap;
    if (window.veskTheme) window.veskTheme(word);
  }, () => {});
}

// Notices: one at a time; each removes only itself.
let noticeSeq = 0;
function showNotice(iconName, text, button, act, ms, arg) {
  const id = ++noticeSeq;
  const box = $('notice');
  box.innerHTML = html`<div class="notice" role="status" data-notice="${id}">${icon(iconName)}<span class="text">${text}</span><button type="button" data-act="${act}" data-arg="${arg}">${button}</button></div>`.toString();
  setTimeout(() => {
    const el = box.querySelector(`[data-notice="${id}"]`);
    if (el) el.remove();
  }, ms);
  return id;
}
let learned = [];
export function showLearned(words) {
  learned = words.slice();
  showNotice('book-open', learnedText(words), 'Undo', 'learn-undo', 6000, '');
}
export function showUpdateNotice(version) {
  showNotice('refresh-cw', updateNoticeText(version), 'Restart now', 'up-restart', 8000, version);
}
function dropNotice(el) {
  const n = el.closest('.notice');
  if (n) n.remove();
}
on('click', 'learn-undo', (el) => {
  const words = learned;
  dropNotice(el);
  call('learn_undo', { words }).catch(() => {}).then(() => loadLex()).then(() => {
    if (S.page === 'dictionary' || S.page === 'snippets') draw();
  }, () => {});
});
on('click', 'up-restart', (el) => {
  installUpdate().finally(() => dropNotice(el));
});

on('click', 'nav', (el) => go(el.dataset.arg));
on('click', 'sidebar', () => document.documentElement.classList.toggle('norail'));
on('click', 'account', () => openSettings('account'));
on('click', 'theme', () => setTheme(isDark() ? 'light' : 'dark'));
on('click', 'win', (el) => send('hub_win', { action: el.dataset.arg }));

// The title bar is the drag region: a press that moves with the button held
// starts one drag; a still press leaves the double click to toggle the size.
export function installDrag() {
  const top = $('top');
  let press = null;
  const onButton = (e) => e.target.closest && e.target.closest('button, [data-act]');
  top.addEventListener('pointerdown', (e) => {
    press = e.button === 0 && !onButton(e) ? { x: e.screenX, y: e.screenY, sent: false } : null;
  });
  top.addEventListener('pointermove', (e) => {
    if (!press || press.sent || !(e.buttons & 1)) return;
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < 3) return;
    press.sent = true;
    if (window.webshell.startDragging) window.webshell.startDragging();
  });
  const end = () => { press = null; };
  top.addEventListener('pointerup', end);
  top.addEventListener('pointercancel', end);
  top.addEventListener('dblclick', (e) => {
    if (onButton(e)) return;
    if (window.webshell.toggleMaximize) window.webshell.toggleMaximize();
  });
}

// The window frame: title bar with its drag region, the rail, the full draw,
// the overlay layer and the two notices.
import { S, $, html, icon, on, send, call } from './core.js';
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
  $('rail').innerHTML = html`<div class="logo">o</div>
    ${RAIL.map((r) => item(r.page, r.label, r.icon, !S.set.open && S.page === r.page))}
    <div class="spacer"></div><div class="sep"></div>
    ${item('settings', 'Settings', 'settings', S.set.open)}
    ${item('help', 'Help', 'circle-help', !S.set.open && S.page === 'help')}`.toString();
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

// The full draw: the whole card from the page state, then the overlay.
export function draw(keepScroll = false) {
  S.si.where = placeSignin(S.acct, S.si);
  drawRail();
  document.documentElement.classList.toggle('full', fullWindow());
  const card = $('card');
  const top = card.scrollTop;
  card.innerHTML = cardHtml().toString();
  if (keepScroll) card.scrollTop = top;
  drawOverlay();
  if (S.set.modal || S.set.open) return;
  if (S.ob) focusSetup();
  else if (S.si.where === 'full') focusSignin();
  else if (S.page === 'home') focusHome();
  else if (S.page === 'style') focusStyle();
  else if (S.page === 'dictionary' || S.page === 'snippets') focusLexicon();
}

export function drawOverlay() {
  const layer = $('overlay');
  const parts = [];
  if (S.set.open || S.set.modal) parts.push(renderSettingsLayer());
  if (S.si.where === 'sheet' && !S.ob) parts.push(renderSheet());
  layer.innerHTML = html`${parts}`.toString();
  if (S.si.where === 'sheet' && !S.set.modal && !S.set.open) focusSignin();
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
  b.innerHTML = icon(dark ? 'sun' : 'moon').toString();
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

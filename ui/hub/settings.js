// The Settings window drawn over the hub, with its tabs, switches, the update
// line and the small dialogs (shortcut capture, microphone, language, theme,
// history, audio, clear).
import { S, $, html, icon, on, call, send, focusEnd, errText, put } from './core.js';
import { micText, historyText, audioText, themeName, updateLine, keyCap } from './format.js';
import { WORDS } from './words.js';
import { draw, drawOverlay, drawRail, setTheme, refreshHome, keyBoxes, renderAccountTab, refreshAccount, renderAccountModal, micChanged } from './links.js';

const TABS = [
  ['general', 'General', 'sliders-horizontal'],
  ['system', 'System', 'laptop'],
  ['ai', 'AI cleanup', 'sparkles'],
  ['data', 'Data and Privacy', 'shield-check'],
  ['account', 'Account', 'circle-user'],
];
// switch key sent -> snapshot key
export const SWITCHES = { login: 'autostart', show_bar: 'show_bar', sounds: 'sounds', mute_while_talking: 'mute',
  auto_update: 'auto_update', auto_learn: 'auto_learn', context: 'context', crash_reports: 'crash_reports', usage_stats: 'usage_stats' };
export const LEVELS = [
  ['none', 'None', 'Word for word. Exactly what you said, ums and all.', 'Um, so can you, can you send the report to the team by Thursday? Uh, thanks.'],
  ['light', 'Light', 'Takes out ums, repeats and false starts, and adds punctuation. Never changes what you meant.', 'So can you send the report to the team by Thursday? Thanks.'],
  ['full', 'Full', 'Also smooths the grammar and follows your Style page. May reword a little.', 'Could you send the report to the team by Thursday? Thank you.'],
];

const snap = () => S.set.data || {};

export function openSettings(tab = 'general') {
  // A dialog open under it ends first (a capture is stopped in the core).
  closeModal(false);
  S.set.open = true;
  S.set.tab = TABS.some((t) => t[0] === tab) ? tab : 'general';
  const fetched = Promise.all([
    call('settings_get').then((d) => { S.set.data = d; }, () => {}),
    loadDesktopShortcut(),
  ]);
  fetched.then(() => {
    if (!S.set.open) return;
    drawRail();
    drawOverlay();
  });
  drawRail();
  drawOverlay();
  if (S.set.tab === 'account') refreshAccount();
  return fetched.then(() => loadMics()).then(() => {
    if (S.set.open && S.set.tab === 'general' && !S.set.modal) drawOverlay();
  });
}
export function closeSettings() {
  closeModal(false);
  S.set.open = false;
  drawRail();
  drawOverlay();
}
// Only where the desktop can run the hands-free chord for Orvel is there a row for it.
function loadDesktopShortcut() {
  return call('desktop_shortcut', { write: false }).then((d) => {
    S.set.dshort = d && typeof d === 'object' ? d : null;
  }, () => { S.set.dshort = null; });
}
function desktopShortcutPanel() {
  const d = S.set.dshort;
  if (!d || d.offered !== true) return '';
  const t = WORDS.handsFree;
  const current = d.written === true && d.current === true;
  const sub = d.written !== true ? t.add : current ? t.done : t.stale;
  const button = current ? '' : html`<button type="button" class="plain" data-act="dshort">${d.written === true ? 'Update' : 'Add'}</button>`;
  return html`<div class="panel dshort">${srow(t.title, sub, html`${keyBoxes(String(d.chord || ''))}${button}`)}${srow(t.groupTitle, t.group, '')}</div>`;
}
function loadMics() {
  return call('bar_mics').then((m) => {
    const v = m && typeof m === 'object' ? m : {};
    S.set.mics = { devices: Array.isArray(v.devices) ? v.devices : [], current: typeof v.current === 'string' ? v.current : '', auto: v.auto === true };
  }, () => {});
}

// Closing any dialog; a capture is stopped on the way.
export function closeModal(redraw = true) {
  const m = S.set.modal;
  if (!m) return;
  S.set.modal = null;
  if (m.kind === 'capture') send('shortcut_capture', { on: false });
  if (redraw) drawOverlay();
}

function sw(key) {
  const on = snap()[SWITCHES[key]] === true;
  return html`<span class="${'switch' + (on ? ' on' : '')}" data-act="switch" data-arg="${key}" role="switch" aria-checked="${on ? 'true' : 'false'}" tabindex="0"><i></i></span>`;
}
function srow(title, sub, control) {
  return html`<div class="srow"><div class="txt"><div class="t">${title}</div>${sub ? html`<div class="s">${sub}</div>` : ''}</div><div class="ctl">${control}</div></div>`;
}
const selector = (act, iconName, text, disabled = false) => html`<button type="button" class="${'selector' + (disabled ? ' off' : '')}" data-act="${disabled ? '' : act}" ${disabled ? html`disabled` : ''}>${iconName ? icon(iconName) : ''}<span>${text}</span>${icon('chevron-down')}</button>`;

function generalTab() {
  const d = snap();
  const shortcuts = Array.isArray(d.shortcuts) ? d.shortcuts : [];
  const th = d.theme;
  const thIcon = { dark: 'moon', system: 'monitor' }[th] || 'sun';
  return html`<h2>General</h2><div class="section">Shortcuts</div><div class="panel">
    ${shortcuts.map((s) => html`<div class="srow"><div class="txt"><div class="t">${s.label}</div><div class="s">${s.desc}</div>${s.status_text ? html`<div class="rowerr" data-status="${s.status}">${s.status_text}</div>` : ''}</div><div class="ctl">${keyBoxes(s.chord)}<button type="button" class="plain" data-act="capture" data-arg="${s.id}">Change</button></div></div>`)}</div>
    ${desktopShortcutPanel()}
    <div class="panel">${srow('Microphone', micText(d.mic, S.set.mics), html`<button type="button" class="plain" data-act="mic-open">Change</button>`)}
    ${srow('Language', d.lang_name, html`<button type="button" class="plain" data-act="modal" data-arg="lang">Change</button>`)}
    ${srow('Theme', '', selector('modal-theme', thIcon, themeName(th)))}</div>`;
}
function systemTab() {
  return html`<h2>System</h2><div class="section">App settings</div><div class="panel">
    ${srow('Start Orvel when you log in', '', sw('login'))}
    ${S.info.no_tray ? srow('Tray menu', 'This desktop shows no tray icon, so its menu is here.', html`<button type="button" class="plain" data-act="tray-item" data-arg="paste">Paste last dictation</button><button type="button" class="plain" data-act="tray-item" data-arg="quit">Quit Orvel</button>`) : ''}
    ${srow('Show Orvel bar at all times', 'When off, the bar only appears while you dictate.', sw('show_bar'))}
    ${srow('Install updates automatically', 'Orvel downloads updates quietly and asks you before it restarts.', sw('auto_update'))}</div>
    <div class="section">Sound</div><div class="panel">${srow('Start and stop sounds', '', sw('sounds'))}
    ${srow('Mute other audio while dictating', 'Music and videos go quiet while you talk.', sw('mute_while_talking'))}</div>
    <div class="section">Orvel bar</div><div class="panel">${srow('Bar position', 'Hover over the bar, then drag it anywhere. It stays where you leave it.', html`<button type="button" class="plain" data-act="bar-reset">Reset</button>`)}</div>`;
}
function aiTab() {
  const d = snap();
  const cur = LEVELS.some((l) => l[0] === d.cleanup) ? d.cleanup : 'light';
  const ex = LEVELS.find((l) => l[0] === cur)[3];
  return html`<h2>AI cleanup</h2><div class="section">Clean-up level</div><div class="panel options">
    ${LEVELS.map(([id, name, desc]) => html`<div class="${'opt' + (id === cur ? ' on' : '')}" data-act="level" data-arg="${id}" tabindex="0" role="button"><div class="txt"><div class="t">${name}${id === 'light' ? html` <span class="tag">Default</span>` : ''}</div><div class="s">${desc}</div></div>${id === cur ? icon('check', 'tick') : ''}</div>`)}</div>
    <div class="example"><div><div class="cap">YOU SAID</div><p>${LEVELS[0][3]}</p></div><div><div class="cap">ORVEL TYPES</div><p>${ex}</p></div></div>
    <p class="note">Word for word on the bar switches to None until you turn it off.</p>
    <div class="section">Also</div><div class="panel">
    ${srow('Learn words from my edits', "When you fix a word Orvel got wrong, it's added to your dictionary.", sw('auto_learn'))}
    ${srow('Use the text around the cursor', 'Helps with names and spelling. Not used on None.', sw('context'))}</div>`;
}
function dataTab() {
  const d = snap();
  const never = d.history === 'never';
  return html`<h2>Data and Privacy</h2><div class="section">Where your words go</div><div class="panel">
    ${srow('Your voice', 'Sent to our speech service to turn it into words. Never kept on our server and never used to train AI.', '')}
    ${srow('Clean-up', 'The words, not your voice, go to an AI model to be tidied. Not kept and not used for training. On None, nothing is sent.', '')}
    ${srow('Your history', WORDS.historyHere, '')}
    ${srow('Your account', 'Your email, devices and word counts. Deleted within 30 days if you ask.', '')}</div>
    <a class="link" data-act="open-privacy" tabindex="0" role="button">Read the full privacy policy</a>
    <div class="section">History</div><div class="panel">
    ${srow('Keep history', WORDS.keepHistoryDesc, selector('modal-history', '', historyText(d.history)))}
    ${srow('Keep audio for', 'So you can play back what you said. With history kept for 24 hours, 1 day at most.', selector('modal-audio', '', audioText(d.keep_audio_days, d.history), never))}
    ${srow('Clear history', 'Deletes everything on Home now.', html`<button type="button" class="plain" data-act="modal" data-arg="clear">Clear</button>`)}
    ${srow('Data folder', 'Where Orvel keeps your history and settings.', html`<button type="button" class="plain" data-act="data-folder">Open</button>`)}</div>
    <div class="section">Help us improve</div><div class="panel">
    ${srow('Send crash reports to Orvel', 'A short technical report when something breaks. Never what you said. Kept 90 days.', sw('crash_reports'))}
    ${srow('Help improve Orvel', 'Anonymous: which features get used. No words, no names.', sw('usage_stats'))}</div>`;
}

export function upLineHtml() {
  const l = updateLine(S.up, snap().version);
  const btn = l.button ? html`<button type="button" class="plain small" data-act="${l.button.act}">${l.button.icon ? icon(l.button.icon) : ''}${l.button.label}</button>` : '';
  const busy = l.busy ? html`<div class="busy" role="status">Finish your dictation first</div>` : '';
  return html`<div class="uptext">${l.spin ? html`<span class="spin">${icon('loader-circle')}</span>` : ''}<span>${l.text}</span></div>${btn}${busy}`;
}
export function drawUpdateLine() {
  const el = $('upline');
  put(el, upLineHtml());
}

function windowHtml() {
  const body = { general: generalTab, system: systemTab, ai: aiTab, data: dataTab, account: renderAccountTab }[S.set.tab]();
  return html`<div class="scrim" data-act="scrim-settings"></div><div class="settings" role="dialog" aria-modal="true" aria-label="Settings" tabindex="-1" ${S.set.modal ? html`inert` : ''}>
    <div class="side"><div class="label">SETTINGS</div>${TABS.map(([id, label, ic]) => html`<div class="${'stab' + (id === S.set.tab ? ' on' : '')}" data-act="stab" data-arg="${id}" tabindex="0" role="tab">${icon(ic)}<span>${label}</span></div>`)}
    <div class="spacer"></div><div id="upline" class="upline">${upLineHtml()}</div></div>
    <div class="sbody"><button type="button" class="x" data-act="settings-close" title="Close">${icon('x')}</button>${body}</div></div>`;
}

function tickRow(act, arg, title, sub, ticked, extra = '', disabled = false) {
  return html`<div class="${'opt' + (ticked ? ' on' : '') + (disabled ? ' off' : '')}" data-act="${disabled ? '' : act}" data-arg="${arg}" tabindex="0" role="button"><div class="txt"><div class="t">${title}${extra}</div>${sub ? html`<div class="s">${sub}</div>` : ''}</div>${ticked ? icon('check', 'tick') : ''}</div>`;
}

export function keysHelpHtml() {
  if (S.info.keys_ready !== false) return '';
  return html`<div class="helpbox"><b>${WORDS.keysBlind}</b>${WORDS.keysHelp}</div>`;
}

function captureHtml(m) {
  const keys = m.keys.length ? html`<span class="keys">${m.keys.map((k) => html`<kbd>${keyCap(k)}</kbd>`)}</span>` : html`<span class="wait">Waiting for your keys…</span>`;
  return html`<h3>${m.title}</h3><p>Press your keys or click a mouse button… Esc cancels.</p><div class="keybox">${keys}</div>${keysHelpHtml()}
    <div class="ederr" role="alert">${m.err}</div><div class="btns"><button type="button" class="plain" data-act="modal-close">Cancel</button><button type="button" class="dark" data-act="capture-save" ${m.chord ? '' : html`disabled`}>Save</button></div>`;
}
export function langListHtml(q) {
  const d = snap();
  const f = String(q || '').trim().toLowerCase();
  const langs = (Array.isArray(d.langs) ? d.langs : []).filter((l) => String(l.name).toLowerCase().includes(f));
  if (langs.length === 0) return html`<div class="none">No language matches.</div>`;
  const dg = !!(S.acct && S.acct.summary && S.acct.summary.dg_on);
  return html`${langs.map((l) => {
    const soon = l.lane === 'dg' && !dg;
    return tickRow('pick-lang', l.code, l.name, soon ? 'Coming soon' : l.desc, l.code === d.language, '', soon);
  })}`;
}
function modalBody(m) {
  const d = snap();
  switch (m.kind) {
    case 'capture': return captureHtml(m);
    case 'mic': {
      const mics = S.set.mics || { devices: [], current: '' };
      const cur = mics.current || 'no microphone found';
      return html`<h3>Microphone</h3><div class="options">${tickRow('pick-mic', '', 'System default', WORDS.micFollows + cur, !d.mic)}
        ${mics.devices.map((name) => tickRow('pick-mic', name, name, '', name === d.mic && name === mics.current))}</div>`;
    }
    case 'lang':
      return html`<h3>Language</h3><div class="search">${icon('search')}<input id="lang-q" type="text" placeholder="Search languages" value="${m.q}" data-in="lang-q" autocomplete="off"></div><div id="langlist" class="options scroll">${langListHtml(m.q)}</div>`;
    case 'theme':
      return html`<h3>Theme</h3><div class="options">${tickRow('pick-theme', 'light', 'Light', '', d.theme !== 'dark' && d.theme !== 'system')}
        ${tickRow('pick-theme', 'dark', 'Dark', '', d.theme === 'dark')}
        ${tickRow('pick-theme', 'system', 'Match system', `${WORDS.themeFollows}${systemDark() ? 'Dark' : 'Light'}.`, d.theme === 'system')}</div>`;
    case 'history':
      return html`<h3>Keep history</h3><p>${WORDS.historyDialog}</p><div class="options">
        ${tickRow('pick-history', 'forever', 'Forever', 'Until you clear it.', d.history !== 'day' && d.history !== 'never')}
        ${tickRow('pick-history', 'day', 'For 24 hours', 'Older dictations and their audio are deleted every hour.', d.history === 'day')}
        ${tickRow('pick-history', 'never', "Don't keep", "Nothing is saved once it's typed. Paste last dictation still works until Orvel closes.", d.history === 'never')}</div>`;
    case 'audio':
      return html`<h3>Keep audio for</h3><div class="options">${tickRow('pick-audio', '7', '7 days', '', d.keep_audio_days !== 1 && d.keep_audio_days !== 0)}
        ${tickRow('pick-audio', '1', '1 day', '', d.keep_audio_days === 1)}${tickRow('pick-audio', '0', 'Off', '', d.keep_audio_days === 0)}</div>`;
    case 'dshort':
      return html`<h3>${WORDS.handsFree.confirmTitle}</h3><p>${WORDS.handsFree.confirm}</p><div class="ederr" role="alert">${m.err}</div>
        <div class="btns"><button type="button" class="plain" data-act="modal-close">Cancel</button><button type="button" class="dark" data-act="dshort-go">Add</button></div>`;
    case 'clear':
      return html`<h3>Clear history?</h3><p>${WORDS.clearDialog}</p><div class="btns"><button type="button" class="plain" data-act="modal-close">Cancel</button><button type="button" class="red" data-act="clear-go">Clear</button></div>`;
    default: return renderAccountModal(m);
  }
}
function systemDark() {
  return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
}
function modalHtml(m) {
  const closer = m.kind === 'capture' || m.kind === 'clear' || m.kind === 'dshort' ? '' : html`<button type="button" class="x" data-act="modal-close" title="Close">${icon('x')}</button>`;
  return html`<div class="scrim top" data-act="modal-close"></div><div class="${'modal ' + m.kind}" role="dialog" aria-modal="true" tabindex="-1">${closer}${modalBody(m)}</div>`;
}

export function renderSettingsLayer() {
  return html`${S.set.open ? windowHtml() : ''}${S.set.modal ? modalHtml(S.set.modal) : ''}`;
}

export function openModal(modal) {
  if (S.set.modal !== modal) closeModal(false);
  S.set.modal = modal;
  drawOverlay();
  if (modal.kind === 'lang') focusEnd($('lang-q'));
}

// A setting of one value from a dialog (microphone, language): keep the answer,
// fetch the microphones again, close, tell a running setup.
export function setValue(key, value) {
  return call('settings_set', { key, value }).then((d) => {
    S.set.data = d;
    return loadMics().then(() => {
      closeModal();
      if (S.ob) micChanged();
    });
  }, () => {});
}

// Start at login is the autostart entry, which the tray's menu changes too:
// while Settings or the setup shows the switch, it follows the entry.
export function checkLoginItem() {
  if (!S.set.data || (!S.set.open && !S.ob)) return Promise.resolve();
  return call('autostart_get').then((on) => {
    if (typeof on !== 'boolean' || !S.set.data || S.set.data.autostart === on) return;
    S.set.data = { ...S.set.data, autostart: on };
    if (S.ob) draw();
    else drawOverlay();
  }, () => {});
}

export function openMicDialog() {
  return loadMics().then(() => {
    if (!S.set.data) return call('settings_get').then((d) => { S.set.data = d; }, () => {});
  }).then(() => openModal({ kind: 'mic' }));
}

// Shortcut capture: poll every 80 ms while the dialog is this capture.
export function startCapture(id) {
  const list = Array.isArray(snap().shortcuts) ? snap().shortcuts : [];
  const sc = list.find((s) => s.id === id);
  const modal = { kind: 'capture', id, title: sc ? sc.label : 'Hold to talk', keys: [], chord: '', err: '' };
  openModal(modal);
  send('shortcut_capture', { on: true });
  const poll = () => setTimeout(() => {
    if (S.set.modal !== modal) return;
    call('shortcut_poll').then((r) => {
      if (S.set.modal !== modal || !r) return;
      if (r.cancelled === true) {
        closeModal();
        return;
      }
      const keys = Array.isArray(r.keys) ? r.keys : [];
      const chord = r.done === true && typeof r.chord === 'string' ? r.chord : '';
      const keysChanged = JSON.stringify(keys) !== JSON.stringify(modal.keys);
      if (!keysChanged && chord === modal.chord) return;
      if (keysChanged) modal.err = '';
      modal.keys = keys;
      modal.chord = chord;
      drawOverlay();
    }, () => {}).then(() => { if (S.set.modal === modal) poll(); });
  }, 80);
  poll();
}
export function stopCaptureOnHide() {
  if (S.set.modal && S.set.modal.kind === 'capture') closeModal();
}

on('click', 'capture-save', () => {
  const m = S.set.modal;
  if (!m || m.kind !== 'capture' || !m.chord) return;
  call('shortcut_save', { id: m.id, chord: m.chord }).then((d) => {
    S.set.data = d;
    return call('hub_info').then((info) => { Object.assign(S.info, info); }, () => {}).then(() => {
      closeModal();
      if (S.page === 'home' || S.ob) draw(true);
    });
  }, (err) => {
    if (S.set.modal !== m) return;
    m.err = errText(err);
    m.chord = '';
    drawOverlay();
  });
});

on('click', 'dshort', () => openModal({ kind: 'dshort', err: '' }));
// Written only here, after the person agreed in the dialog.
on('click', 'dshort-go', () => {
  const m = S.set.modal;
  if (!m || m.kind !== 'dshort') return;
  call('desktop_shortcut', { write: true }).then((d) => {
    S.set.dshort = d && typeof d === 'object' ? d : null;
    if (S.set.modal === m) closeModal();
  }, (err) => {
    if (S.set.modal !== m) return;
    m.err = errText(err);
    drawOverlay();
  });
});
on('click', 'stab', (el) => {
  S.set.tab = el.dataset.arg;
  drawOverlay();
  const body = document.querySelector('.settings .sbody');
  if (body) body.scrollTop = 0;
  if (S.set.tab === 'account') refreshAccount();
});
// The tray menu's items where the desktop shows no tray.
on('click', 'tray-item', (el) => call('hub_win', { action: el.dataset.arg }));
on('click', 'settings-close', closeSettings);
on('click', 'scrim-settings', closeSettings);
on('click', 'modal-close', () => closeModal());
on('click', 'modal', (el) => openModal({ kind: el.dataset.arg, q: '' }));
on('click', 'modal-theme', () => openModal({ kind: 'theme' }));
on('click', 'modal-history', () => openModal({ kind: 'history' }));
on('click', 'modal-audio', () => openModal({ kind: 'audio' }));
on('click', 'mic-open', () => openMicDialog());
on('click', 'capture', (el) => startCapture(el.dataset.arg));
on('click', 'switch', (el) => {
  const key = el.dataset.arg;
  const next = snap()[SWITCHES[key]] !== true;
  const req = key === 'login' ? call('autostart_set', { on: next }) : call('settings_set', { key, value: next });
  req.catch(() => call('settings_get')).then((d) => { S.set.data = d; }, () => {}).then(() => {
    if (S.ob) draw();
    else drawOverlay();
  });
});
on('click', 'level', (el) => {
  call('settings_set', { key: 'cleanup', value: el.dataset.arg }).then((d) => { S.set.data = d; drawOverlay(); }, () => {});
});
on('click', 'bar-reset', () => send('settings_set', { key: 'bar_pos', value: null }));
on('click', 'data-folder', () => send('open_data_folder'));
on('click', 'open-privacy', () => send('account_open', { what: 'privacy' }));
on('click', 'pick-mic', (el) => setValue('mic', el.dataset.arg));
on('click', 'pick-lang', (el) => setValue('language', el.dataset.arg));
on('input', 'lang-q', (el) => {
  if (S.set.modal) S.set.modal.q = el.value;
  const list = $('langlist');
  put(list, langListHtml(el.value));
});
on('click', 'pick-theme', (el) => setTheme(el.dataset.arg).then(() => closeModal()));
on('click', 'pick-history', (el) => {
  call('settings_set', { key: 'history', value: el.dataset.arg }).then((d) => {
    S.set.data = d;
    closeModal();
    refreshHome();
  }, () => {});
});
on('click', 'pick-audio', (el) => {
  call('settings_set', { key: 'keep_audio_days', value: Number(el.dataset.arg) }).then((d) => {
    S.set.data = d;
    closeModal();
  }, () => {});
});
on('click', 'clear-go', () => {
  call('history_clear').then(() => {
    closeModal();
    refreshHome();
  }, () => {});
});

// The update line's buttons.
function showUp(u) {
  if (u && typeof u === 'object') S.up = u;
  drawUpdateLine();
}
on('click', 'up-check', () => {
  S.up = { ...(S.up || {}), state: 'checking' };
  drawUpdateLine();
  call('update_check').then(showUp, () => {});
});
export function installUpdate() {
  return call('update_install').then(showUp, () => call('update_state').then(showUp, () => {}));
}
on('click', 'up-install', () => installUpdate());

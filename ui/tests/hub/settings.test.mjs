// The Settings window: tabs, switches, levels, dialogs, the capture and the update line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubSuite } from './common.mjs';
import { fixture } from '../fixtures.mjs';
import { XSS, ONE, assertInert } from '../xss.mjs';

const env = hubSuite();
const snap = (change = {}) => ({ ...fixture('settings_get'), ...change });
async function opened(answers = {}, tab = 'general', options = {}) {
  const hub = await env.open(answers, options);
  await hub.page.evaluate((t) => window.veskHub.openSettings(t), tab);
  await hub.settle();
  return hub;
}
const body = (hub) => hub.text('.sbody');

test('the five tabs and the General rows in this platform\'s words', async () => {
  const hub = await opened({ bar_mics: { devices: ['Laptop mic'], current: 'Laptop mic', auto: true } });
  assert.deepEqual(await hub.page.$$eval('.stab', (t) => t.map((e) => e.textContent.trim())), ['General', 'System', 'AI cleanup', 'Data and Privacy', 'Account']);
  const text = await body(hub);
  assert.match(text, /Hold to talk\s+Hold, speak, let go\.\s+Alt\s*Space\s*Change/);
  assert.match(text, /Hands-free[\s\S]*Ctrl\s*Super\s*Space/);
  assert.doesNotMatch(text, /Option|Command|⌘|⌥/);
  assert.match(text, /Microphone\s+System default \(Laptop mic\)/);
  assert.match(text, /Language\s+English/);
  assert.match(text, /Theme\s+Light/);
  await hub.page.click('.stab[data-arg="system"]');
  assert.match(await body(hub), /Start Orvel when you log in[\s\S]*Bar position\s+Hover over the bar/);
  await hub.page.click('.sbody [data-act="bar-reset"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set'), [{ key: 'bar_pos', value: null }]);
  await hub.page.keyboard.press('Escape');
  assert.equal(await hub.$('.settings'), null);
  await hub.page.click('#rail [data-arg="settings"]');
  await hub.settle();
  await hub.page.mouse.click(100, 800);
  assert.equal(await hub.$('.settings'), null, 'a click on the scrim closes');
  await hub.done();
});

test('every switch sends its key and shows the answered state; a failure shows what is stored', async () => {
  const table = [
    ['login', 'autostart', 'autostart_set'], ['show_bar', 'show_bar'], ['sounds', 'sounds'], ['mute_while_talking', 'mute'],
    ['auto_update', 'auto_update'], ['auto_learn', 'auto_learn'], ['context', 'context'], ['crash_reports', 'crash_reports'], ['usage_stats', 'usage_stats'],
  ];
  const tabOf = { login: 'system', show_bar: 'system', sounds: 'system', mute_while_talking: 'system', auto_update: 'system', auto_learn: 'ai', context: 'ai', crash_reports: 'data', usage_stats: 'data' };
  const stored = snap();
  const hub = await opened({
    settings_set: (a) => snap({ [table.find((t) => t[0] === a.key)[1]]: a.value }),
    autostart_set: (a) => snap({ autostart: a.on }),
  });
  for (const [key, snapKey, cmd = 'settings_set'] of table) {
    await hub.page.click(`.stab[data-arg="${tabOf[key]}"]`);
    hub.clear();
    const was = stored[snapKey];
    await hub.page.click(`.switch[data-arg="${key}"]`);
    await hub.settle();
    const sent = cmd === 'autostart_set' ? { on: !was } : { key, value: !was };
    assert.deepEqual(hub.callsOf(cmd), [sent], key);
    assert.equal(await hub.page.$eval(`.switch[data-arg="${key}"]`, (s) => s.classList.contains('on')), !was, key);
  }
  await hub.done();

  const refused = await opened({ autostart_set: { fail: 'the desktop would not change the login item' } }, 'system');
  await refused.page.click('.switch[data-arg="login"]');
  await refused.settle();
  assert.equal(await refused.page.$eval('.switch[data-arg="login"]', (s) => s.classList.contains('on')), false, 'a refused login switch stays off');
  assert.equal(refused.callsOf('settings_get').length >= 2, true, 'the stored state is fetched again');
  await refused.done();
});

test('the login switch follows the autostart entry the tray changes, read each second while Settings shows', async () => {
  const hub = await opened({ autostart_get: false, autostart_set: (a) => snap({ autostart: a.on }) }, 'system');
  const isOn = () => hub.page.$eval('.switch[data-arg="login"]', (s) => s.classList.contains('on'));
  assert.equal(await isOn(), false);
  hub.answers.autostart_get = true; // the tray's check item made the entry
  await hub.tick(1000);
  assert.equal(await isOn(), true);
  await hub.page.click('.switch[data-arg="login"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('autostart_set'), [{ on: false }]);
  hub.answers.autostart_get = false;
  await hub.tick(1000);
  assert.equal(await isOn(), false);
  await hub.page.keyboard.press('Escape');
  hub.clear();
  await hub.tick(2000);
  assert.equal(hub.callsOf('autostart_get').length, 0, 'closed, Settings reads nothing');
  await hub.done();
});

test('clean-up levels and their example', async () => {
  const hub = await opened({ settings_set: (a) => snap({ cleanup: a.value }) }, 'ai');
  assert.match(await hub.text('.opt.on'), /Light\s*Default/);
  await hub.page.click('.opt[data-arg="full"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set'), [{ key: 'cleanup', value: 'full' }]);
  assert.match(await hub.text('.example'), /YOU SAID\s+Um, so can you[\s\S]*ORVEL TYPES\s+Could you send the report/);
  hub.answers.settings_set = { fail: 'Choose None, Light or Full.' };
  await hub.page.click('.opt[data-arg="none"]');
  await hub.settle();
  assert.match(await hub.text('.opt.on'), /^Full/);
  await hub.done();
});

test('the capture: keys every 80 ms, Save on a full chord, a refusal keeps the dialog, Esc in the core closes', async () => {
  const polls = [];
  const hub = await opened({ shortcut_poll: () => polls.shift() || { keys: [], done: false, chord: '', cancelled: false },
    shortcut_save: (a) => (a.chord === 'ctrl+alt+v' ? { fail: 'That shortcut is already used by Paste last dictation.' } : snap()),
    shortcut_capture: null, hub_info: (a, n) => ({ ...fixture('hub_info'), hold: n > 1 ? 'ctrl+alt+d' : 'alt+space' }) });
  await hub.page.click('.srow [data-act="capture"][data-arg="hold_to_talk"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('shortcut_capture'), [{ on: true }]);
  assert.match(await hub.text('.modal'), /Hold to talk\s+Press your keys or click a mouse button… Esc cancels\.\s+Waiting for your keys…/);
  assert.equal(await hub.page.$eval('[data-act="capture-save"]', (b) => b.disabled), true);
  polls.push({ keys: ['ctrl', 'alt'], done: false, chord: '', cancelled: false });
  await hub.tick(80, 80);
  assert.match(await hub.text('.keybox'), /Ctrl\s*Alt/);
  polls.push({ keys: ['ctrl', 'alt', 'v'], done: true, chord: 'ctrl+alt+v', cancelled: false });
  await hub.tick(80, 80);
  assert.equal(await hub.page.$eval('[data-act="capture-save"]', (b) => b.disabled), false);
  await hub.page.click('[data-act="capture-save"]');
  await hub.settle();
  assert.match(await hub.text('.modal'), /That shortcut is already used by Paste last dictation\./);
  assert.equal(await hub.page.$eval('[data-act="capture-save"]', (b) => b.disabled), true);
  polls.push({ keys: ['ctrl', 'alt', 'v'], done: true, chord: 'ctrl+alt+v', cancelled: false });
  await hub.tick(80, 80);
  assert.equal(await hub.page.$eval('[data-act="capture-save"]', (b) => b.disabled), false, 'the same chord polled again is a candidate again');
  polls.push({ keys: ['ctrl', 'alt', 'd'], done: true, chord: 'ctrl+alt+d', cancelled: false });
  await hub.tick(80, 80);
  assert.doesNotMatch(await hub.text('.modal'), /already used/, 'new keys clear the error');
  await hub.page.click('[data-act="capture-save"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('shortcut_save').at(-1), { id: 'hold_to_talk', chord: 'ctrl+alt+d' });
  assert.equal(await hub.$('.modal'), null);
  assert.equal(await hub.page.evaluate(() => window.veskHub.state.info.hold), 'ctrl+alt+d');
  assert.deepEqual(hub.callsOf('shortcut_capture').at(-1), { on: false });

  await hub.page.click('.srow [data-act="capture"][data-arg="hands_free"]');
  await hub.settle();
  polls.push({ keys: [], done: false, chord: '', cancelled: true });
  hub.clear();
  await hub.tick(80, 80);
  assert.equal(await hub.$('.modal'), null, 'cancelled in the core closes within 80 ms');
  assert.deepEqual(hub.callsOf('shortcut_capture'), [{ on: false }]);
  await hub.tick(400);
  assert.equal(hub.callsOf('shortcut_poll').length, 1, 'the poll stops with the dialog');
  await hub.done();
});

test('the GNOME hands-free shortcut: shown only where offered, written only after the dialog agrees', async () => {
  for (const answer of [undefined, { offered: false }, { fail: 'not available' }]) {
    const hub = await opened(answer === undefined ? {} : { desktop_shortcut: answer });
    assert.equal(await hub.$('.dshort'), null, JSON.stringify(answer));
    assert.deepEqual(hub.callsOf('desktop_shortcut'), [{ write: false }], 'asking writes nothing');
    await hub.done();
  }

  const state = { offered: true, written: false, current: false, chord: 'ctrl+windows+space' };
  let writes = 0;
  const hub = await opened({ desktop_shortcut: (a) => {
    if (!a.write) return state;
    writes += 1;
    return writes === 1 ? { fail: 'Ctrl+Super+Space is taken by the desktop.' } : { ...state, written: true, current: true };
  } });
  assert.match(await hub.text('.dshort'), /Hands-free from GNOME\s+GNOME lets Orvel hear no keys here, so hold-to-talk isn't available\.[\s\S]*Ctrl\s*Super\s*Space\s*Add/);
  assert.match(await hub.text('.dshort'), /Hold-to-talk\s+Orvel can watch the keyboard itself, read-only, if your user is in the group “input”: run sudo usermod -aG input \$USER[\s\S]*can then read every key typed on this computer/,
    'joining the group names what it gives away');
  await hub.page.click('.dshort [data-act="dshort"]');
  assert.match(await hub.text('.modal'), /Add a GNOME shortcut\?\s+Orvel adds one entry, “Orvel hands-free”[\s\S]*Your other shortcuts stay as they are/);
  await hub.page.click('.modal [data-act="modal-close"]');
  assert.equal(await hub.$('.modal'), null);
  assert.deepEqual(hub.callsOf('desktop_shortcut'), [{ write: false }], 'Cancel writes nothing');

  await hub.page.click('.dshort [data-act="dshort"]');
  await hub.page.click('.modal [data-act="dshort-go"]');
  await hub.settle();
  assert.match(await hub.text('.modal .ederr'), /^Ctrl\+Super\+Space is taken by the desktop\.$/, 'a refusal keeps the dialog');
  await hub.page.click('.modal [data-act="dshort-go"]');
  await hub.settle();
  assert.equal(await hub.$('.modal'), null);
  assert.deepEqual(hub.callsOf('desktop_shortcut').slice(1), [{ write: true }, { write: true }]);
  assert.match(await hub.text('.dshort'), /GNOME's keyboard shortcuts start and finish hands-free\./);
  assert.equal(await hub.$('.dshort [data-act="dshort"]'), null, 'nothing to update');
  await hub.done();

  const stale = await opened({ desktop_shortcut: { ...state, written: true, current: false } });
  assert.match(await stale.text('.dshort'), /runs another chord or an older Orvel\. Update it\.[\s\S]*Update/);
  await stale.done();
});

test('a shortcut another program holds says so in its row', async () => {
  const shortcuts = fixture('settings_get').shortcuts.map((s) => (s.id === 'polish' ? { ...s, status: 'taken', status_text: 'Taken by another program' } : s));
  const hub = await opened({ settings_get: snap({ shortcuts }) });
  assert.match(await body(hub), /Polish selected text[\s\S]*Taken by another program/);
  assert.equal((await hub.page.$$('.srow [data-status="taken"]')).length, 1);
  await hub.done();
});

test('the keys of a chord being captured press no button of the dialog and do not close it', async () => {
  const hub = await opened({ shortcut_poll: { keys: [], done: false, chord: '', cancelled: false }, shortcut_capture: null });
  await hub.page.click('.srow [data-act="capture"][data-arg="hold_to_talk"]');
  await hub.settle();
  await hub.page.focus('[data-act="modal-close"]');
  for (const key of ['Space', 'Enter', 'Escape', 'F8']) await hub.page.keyboard.press(key);
  await hub.settle();
  assert.notEqual(await hub.$('[data-act="capture-save"]'), null, 'the capture dialog is still open');
  assert.deepEqual(hub.callsOf('shortcut_capture'), [{ on: true }]);
  await hub.done();
});

test('hiding the page or losing the focus during a capture stops it once and closes only that dialog', async () => {
  const hub = await opened({ shortcut_poll: { keys: [], done: false, chord: '', cancelled: false }, shortcut_capture: null });
  await hub.page.click('.srow [data-act="capture"][data-arg="hold_to_talk"]');
  await hub.settle();
  hub.clear();
  await hub.page.evaluate(() => {
    window.dispatchEvent(new Event('blur'));
    Object.defineProperty(document, 'hidden', { value: true, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await hub.settle();
  assert.deepEqual(hub.callsOf('shortcut_capture'), [{ on: false }]);
  assert.equal(await hub.$('.modal'), null);
  assert.ok(await hub.$('.settings'), 'Settings stays open');
  await hub.page.click('.srow [data-act="modal"][data-arg="lang"]');
  await hub.page.evaluate(() => { window.dispatchEvent(new Event('blur')); });
  assert.ok(await hub.$('.modal.lang'), 'other dialogs stay');
  await hub.done();
});

test('microphone dialog: with no device only System default; a choice sets mic and fetches the list again', async () => {
  const none = await opened({ bar_mics: { devices: [], current: '', auto: true } });
  await none.page.click('[data-act="mic-open"]');
  await none.settle();
  assert.deepEqual(await none.page.$$eval('.modal .opt', (o) => o.map((e) => e.innerText.replace(/\s+/g, ' ').trim())),
    ['System default Follows the desktop\'s sound settings. Right now: no microphone found']);
  await none.done();

  const hub = await opened({ settings_set: (a) => snap({ mic: a.value }) });
  await hub.page.click('[data-act="mic-open"]');
  await hub.settle();
  assert.equal(await hub.text('.modal .opt.on'), 'System default\nFollows the desktop\'s sound settings. Right now: Laptop mic');
  hub.clear();
  await hub.page.click('.modal .opt[data-arg="Yeti <Orb> \\"USB\\""]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set'), [{ key: 'mic', value: 'Yeti <Orb> "USB"' }]);
  assert.equal(hub.callsOf('bar_mics').length, 1);
  assert.equal(await hub.$('.modal'), null);
  assert.match(await body(hub), /Microphone\s+Laptop mic/);
  await hub.done();
});

test('language dialog: search, no match, and the dg lane greyed unless dg_on', async () => {
  const hub = await opened({ settings_set: (a) => snap({ language: a.value, lang_name: 'French' }) });
  await hub.page.click('.srow [data-act="modal"][data-arg="lang"]');
  assert.equal(await hub.page.evaluate(() => document.activeElement.id), 'lang-q');
  assert.match(await hub.text('.modal .opt.off'), /Malay\s+Coming soon/);
  await hub.page.click('.modal .opt[data-arg="ms"]');
  await hub.settle();
  assert.equal(hub.callsOf('settings_set').length, 0, 'a greyed language cannot be chosen');
  await hub.page.focus('#lang-q');
  await hub.page.keyboard.type('  FRE ');
  assert.deepEqual(await hub.page.$$eval('.modal .opt', (o) => o.map((e) => e.dataset.arg)), ['fr']);
  await hub.page.fill('#lang-q', 'klingon');
  assert.match(await hub.text('.modal'), /No language matches\./);
  await hub.page.fill('#lang-q', '');
  await hub.page.click('.modal .opt[data-arg="fr"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set'), [{ key: 'language', value: 'fr' }]);
  assert.match(await body(hub), /Language\s+French/);
  await hub.done();

  const dg = await opened({ account_state: { ...fixture('account_state'), mode: 'account', email: 'a@b.co', summary: { devices: [], dg_on: true } } });
  await dg.page.click('.srow [data-act="modal"][data-arg="lang"]');
  assert.equal(await dg.$('.modal .opt.off'), null);
  await dg.done();
});

test('theme, history, audio and clear dialogs', async () => {
  const hub = await opened({ settings_set: (a) => snap({ [a.key]: a.value }), history_clear: null }, 'data');
  assert.match(await body(hub), /Your history\s+Stays on this computer\. We can't see it\./);
  await hub.page.click('[data-act="modal-history"]');
  assert.match(await hub.text('.modal'), /Keep history\s+How long your dictations stay on this computer\./);
  hub.clear();
  await hub.page.click('.modal .opt[data-arg="never"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set'), [{ key: 'history', value: 'never' }]);
  assert.deepEqual(hub.callsOf('hub_history'), [{ query: '', offset: 0 }], 'Home refreshes');
  assert.equal(await hub.$('.modal'), null);
  assert.equal(await hub.page.$eval('.selector.off', (b) => [b.disabled, b.textContent.trim()].join()), 'true,Off');

  hub.answers.settings_set = { fail: 'Choose Forever, For 24 hours or Don\'t keep.' };
  await hub.page.click('[data-act="modal-history"]');
  await hub.page.click('.modal .opt[data-arg="day"]');
  await hub.settle();
  assert.ok(await hub.$('.modal.history'), 'a failure leaves the dialog open');
  await hub.page.keyboard.press('Escape');
  assert.ok(await hub.$('.settings'), 'Escape closes the dialog first');

  hub.answers.settings_set = (a) => snap({ [a.key]: a.value });
  await hub.page.click('[data-act="modal"][data-arg="clear"]');
  assert.equal(await hub.$('.modal.clear [title="Close"]'), null);
  hub.clear();
  await hub.page.click('[data-act="clear-go"]');
  await hub.settle();
  assert.equal(hub.callsOf('history_clear').length, 1);
  assert.equal(hub.callsOf('hub_history').length, 1);
  await hub.page.click('.stab[data-arg="general"]');
  await hub.page.click('[data-act="modal-theme"]');
  assert.match(await hub.text('.modal'), /Match system\s+Follows your desktop setting\. Right now: Light\./);
  await hub.page.click('.modal .opt[data-arg="dark"]');
  await hub.settle();
  assert.equal(await hub.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await hub.$('.modal'), null);
  assert.match(await body(hub), /Theme\s+Dark/);
  await hub.done();

  const audio = await opened({ settings_set: (a) => snap({ [a.key]: a.value }) }, 'data');
  await audio.page.click('[data-act="modal-audio"]');
  await audio.page.click('.modal .opt[data-arg="1"]');
  await audio.settle();
  assert.deepEqual(audio.callsOf('settings_set'), [{ key: 'keep_audio_days', value: 1 }]);
  assert.match(await body(audio), /Keep audio for[\s\S]*1 day/);
  await audio.done();
});

test('the update line: up to date from the snapshot, check, and the busy note for the 4 s of a refused install', async () => {
  const hub = await opened({ update_state: { fail: 'command update_state is not available' } });
  assert.match(await hub.text('#upline'), /Orvel v0\.9\.9 · up to date\s+Check now/);
  hub.hold('update_check');
  await hub.page.click('[data-act="up-check"]');
  await hub.settle();
  assert.match(await hub.text('#upline'), /Checking for updates…/);
  await hub.release('update_check', 0, { state: 'ready', version: '1.2.0', busy: false });
  assert.match(await hub.text('#upline'), /Orvel v1\.2\.0 is ready\s+Restart to update/);
  let busyUntil = 0;
  hub.answers.update_install = () => { busyUntil = 4000; throw 'Finish your dictation first'; };
  hub.answers.update_state = () => ({ state: 'ready', version: '1.2.0', busy: busyUntil > 0 && ((busyUntil -= 1000) >= 0) });
  await hub.page.click('[data-act="up-install"]');
  await hub.settle();
  assert.match(await hub.text('#upline'), /Finish your dictation first/);
  await hub.tick(3000);
  assert.match(await hub.text('#upline'), /Finish your dictation first/);
  await hub.tick(2000);
  assert.doesNotMatch(await hub.text('#upline'), /Finish your dictation first/);
  await hub.done();
});

test('the XSS corpus through shortcut labels, microphones, languages and error texts', async () => {
  const s = snap({ shortcuts: [{ id: 'hold_to_talk', label: XSS[0], desc: XSS[1], chord: XSS[2], keys: [] }], lang_name: XSS[3], mic: XSS[4],
    langs: XSS.map((x, i) => ({ code: `c${i}`, name: x, desc: x, lane: 'pro' })) });
  const hub = await opened({ settings_get: s, bar_mics: { devices: XSS, current: XSS[5], auto: false }, shortcut_save: { fail: ONE },
    shortcut_poll: { keys: [XSS[0]], done: true, chord: XSS[1], cancelled: false } });
  await assertInert(hub.page, assert);
  await hub.page.click('[data-act="mic-open"]');
  await hub.settle();
  await assertInert(hub.page, assert);
  await hub.page.keyboard.press('Escape');
  await hub.page.click('.srow [data-act="modal"][data-arg="lang"]');
  await hub.page.keyboard.type('<');
  await assertInert(hub.page, assert);
  await hub.page.keyboard.press('Escape');
  await hub.page.click('.srow [data-act="capture"]');
  await hub.tick(80, 80);
  await hub.page.click('[data-act="capture-save"]');
  await hub.settle();
  assert.ok((await hub.text('.modal')).includes(XSS[5]));
  await assertInert(hub.page, assert);
  await hub.done();
});

test('where the desktop shows no tray, System holds its menu: the rows say Not available here too', async () => {
  const info = { ...fixture('hub_info'), no_tray: true };
  const shortcuts = fixture('settings_get').shortcuts.map((s) => (s.id === 'hands_free' ? s : { ...s, status: 'unavailable', status_text: 'Not available here' }));
  const hub = await opened({ hub_info: info, settings_get: { ...fixture('settings_get'), shortcuts } });
  assert.match(await body(hub), /Hold to talk\s+Hold, speak, let go\.\s+Not available here/);
  await hub.page.click('.stab[data-arg="system"]');
  assert.match(await body(hub), /Tray menu\s+This desktop shows no tray icon, so its menu is here\.\s+Paste last dictation\s*Quit Orvel/);
  await hub.page.click('.sbody [data-act="tray-item"][data-arg="paste"]');
  await hub.page.click('.sbody [data-act="tray-item"][data-arg="quit"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('hub_win'), [{ action: 'paste' }, { action: 'quit' }]);
  await hub.done();
});

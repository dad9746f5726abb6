// First-run setup, the help run and the Help page, on the page's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubSuite } from './common.mjs';
import { fixture } from '../fixtures.mjs';

const env = hubSuite();
const OUT = { mode: 'out', accounts: true, email: '', device_id: '', summary: null };
const IN = { mode: 'account', accounts: true, email: 'tobin@larkfield.example', device_id: 'd1', summary: { devices: [], dg_on: false } };
const firstRun = { ...fixture('hub_info'), onboarding: true, onboarding_state: '' };
const level = (v, extra = {}) => ({ level: v, none: false, blocked: false, ...extra });
const card = (hub) => hub.text('#card');
const open = (answers = {}, acct = OUT) => env.open({ hub_info: firstRun, account_state: acct, ob_level: level(0), ob_mic: null, ob_state: null, ...answers });

test('a first run signed out starts at the welcome, then the sign-in as step 2', async () => {
  const hub = await open();
  assert.ok(await hub.page.evaluate(() => document.documentElement.classList.contains('full')));
  assert.match(await card(hub), /Orvel types what you say, anywhere\.[\s\S]*Get started\s+Setup takes about two minutes\./);
  assert.equal(await hub.page.$eval('#rail', (r) => getComputedStyle(r).display), 'none');
  await hub.page.click('[data-act="ob-go"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('ob_state'), [{ state: 'running', first: true }]);
  assert.match(await card(hub), /2 of 6[\s\S]*Sign in to Orvel/);
  await hub.done();
});

test('a first run signed in starts at step 3, and Back shows the signed-in screen', async () => {
  const hub = await open({}, IN);
  assert.match(await card(hub), /3 of 6\s+Skip setup[\s\S]*Check your microphone/);
  assert.deepEqual(hub.callsOf('ob_mic'), [{ on: true }]);
  await hub.page.click('[data-act="ob-back"]');
  await hub.settle();
  assert.match(await card(hub), /2 of 6[\s\S]*You're signed in\s+tobin@larkfield\.example/);
  assert.deepEqual(hub.callsOf('ob_mic').at(-1), { on: false });
  await hub.page.click('[data-act="si-continue"]');
  await hub.settle();
  assert.match(await card(hub), /3 of 6/);
  await hub.done();
});

test('step 3: heard, then a new microphone starts over; quiet at 8 s; no microphone and one plugged in', async () => {
  const levels = [];
  const hub = await open({ ob_level: () => levels.shift() || level(0), settings_set: (a) => ({ ...fixture('settings_get'), mic: a.value }) }, IN);
  assert.match(await card(hub), /Laptop mic[\s\S]*Say something…/);
  for (let i = 0; i < 30; i++) levels.push(level(i % 3 === 2 ? 0.6 : 0.02));
  await hub.tick(2900);
  assert.doesNotMatch(await card(hub), /Sounds good/);
  await hub.tick(100);
  assert.match(await card(hub), /Sounds good\. We can hear you\./);
  assert.ok(await hub.count('.meter .seg') === 24);
  await hub.page.click('[data-act="ob-mic"]');
  await hub.settle();
  hub.clear();
  await hub.page.click('.modal .opt[data-arg="Laptop mic"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set'), [{ key: 'mic', value: 'Laptop mic' }]);
  assert.deepEqual(hub.callsOf('ob_mic'), [{ on: true }]);
  assert.match(await card(hub), /Say something…/, 'the new microphone starts counting again');
  await hub.tick(7900);
  assert.doesNotMatch(await card(hub), /We can't hear anything/);
  await hub.tick(100);
  assert.match(await card(hub), /We can't hear anything\. Is the mic muted\? Or pick another one\./);

  hub.answers.ob_level = level(0, { none: true });
  hub.answers.bar_mics = { devices: [], current: '', auto: true };
  hub.clear();
  await hub.tick(2000);
  assert.match(await card(hub), /No microphone found[\s\S]*Plug in a mic or headset\. We'll find it by ourselves\.\s*Sound settings/);
  assert.equal(await hub.count('.meter .seg.lit'), 0);
  assert.equal(hub.callsOf('bar_mics').length, 1, 'about every 2 s the list is asked for');
  assert.equal(hub.callsOf('ob_mic').length, 0);
  await hub.page.click('.setup [data-act="perm"][data-arg="microphone"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('mac_open_settings'), [{ pane: 'microphone' }], 'the sound settings open from the step');
  hub.clear();
  hub.answers.bar_mics = { devices: ['USB headset'], current: 'USB headset', auto: true };
  await hub.tick(2000);
  assert.deepEqual(hub.callsOf('ob_mic'), [{ on: true }], 'a microphone plugged in restarts the test');
  await hub.done();
});

test('hiding the page on step 3 stops the microphone test and showing it starts it again', async () => {
  const hub = await open({}, IN);
  hub.clear();
  const setHidden = (h) => hub.page.evaluate((hidden) => {
    Object.defineProperty(document, 'hidden', { value: hidden, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, h);
  await setHidden(true);
  await hub.settle();
  assert.deepEqual(hub.callsOf('ob_mic'), [{ on: false }]);
  await setHidden(false);
  await hub.settle();
  assert.deepEqual(hub.callsOf('ob_mic'), [{ on: false }, { on: true }]);
  await hub.page.click('[data-act="ob-next"]');
  await hub.settle();
  hub.clear();
  await setHidden(true);
  await hub.settle();
  assert.deepEqual(hub.callsOf('ob_mic'), [], 'other steps leave it alone');
  await hub.done();
});

test('step 4: stuck after 10 s with Change key; spaces do not count; the mouse switch', async () => {
  const hub = await open({ settings_set: (a) => ({ ...fixture('settings_get'), mouse_button: a.value }), shortcut_poll: { keys: [], done: false, chord: '', cancelled: false }, shortcut_capture: null }, IN);
  await hub.page.click('[data-act="ob-next"]');
  await hub.settle();
  assert.match(await card(hub), /Try it here\s+Hold Alt \+ Space, say "Hello, this is my first dictation", then let go\./);
  assert.equal(await hub.page.evaluate(() => document.activeElement.id), 'ob-text');
  await hub.page.keyboard.type('   ');
  await hub.tick(9900);
  assert.doesNotMatch(await card(hub), /Nothing happening/);
  await hub.tick(200);
  assert.match(await card(hub), /Nothing happening\? Another app may be using Alt \+ Space\. Pick a different key\./);
  await hub.page.click('[data-act="ob-change-key"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('shortcut_capture'), [{ on: true }]);
  assert.match(await hub.text('.modal'), /Hold to talk/);
  await hub.page.click('.modal [data-act="modal-close"]');
  await hub.page.fill('#ob-text', 'Hello, this is my first dictation');
  await hub.settle();
  assert.match(await card(hub), /That's it\. It works the same in any app\.[\s\S]*Mouse side button[\s\S]*Hands-free\s+Tap to start, tap again to finish\.\s+Ctrl\s*Super\s*Space/);
  assert.doesNotMatch(await card(hub), /Nothing happening/);
  assert.equal(await hub.page.$eval('#ob-text', (t) => t.value), 'Hello, this is my first dictation');
  await hub.page.click('[data-act="ob-mouse"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set'), [{ key: 'mouse_button', value: false }]);
  assert.equal(await hub.page.$eval('[data-act="ob-mouse"]', (s) => s.classList.contains('on')), false);
  await hub.done();
});

test('step 5 saves name and style; a failed save stays with its error; step 6 finishes', async () => {
  const hub = await open({ settings_get: { ...fixture('settings_get'), user_name: 'Tobin G.' }, style_get: { ...fixture('style_get'), picks: { other: 'casual' } },
    settings_set: { fail: 'The settings could not be written.' }, style_pick: fixture('style_get') }, IN);
  await hub.page.evaluate(() => window.veskHub.goStep(5));
  await hub.settle();
  assert.equal(await hub.page.$eval('#ob-name', (i) => i.value), 'Tobin G.');
  assert.equal(await hub.page.$eval('.opt.on', (o) => o.dataset.arg), 'casual');
  await hub.page.fill('#ob-name', 'Tobin');
  await hub.page.click('.opt[data-arg="verycasual"]');
  await hub.page.click('[data-act="ob-next"]');
  await hub.settle();
  assert.match(await card(hub), /A bit about you[\s\S]*The settings could not be written\./);
  assert.equal(hub.callsOf('style_pick').length, 0, 'the first failure skips the rest');
  hub.answers.settings_set = fixture('settings_get');
  await hub.page.click('[data-act="ob-next"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set').at(-1), { key: 'user_name', value: 'Tobin' });
  assert.deepEqual(hub.callsOf('style_pick'), [{ cat: 'other', card: 'verycasual' }]);
  assert.match(await card(hub), /You're all set\s+The bar sits at the bottom of your screen\. Hold Alt \+ Space in any app/);
  hub.clear();
  await hub.page.click('[data-act="ob-finish"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('ob_mic'), [{ on: false }]);
  assert.deepEqual(hub.callsOf('ob_state'), [{ state: 'done', first: true }]);
  assert.equal(hub.callsOf('hub_info').length, 1);
  assert.match(await card(hub), /Welcome back/);
  assert.equal(await hub.page.evaluate(() => document.documentElement.classList.contains('full')), false);
  await hub.tick(500);
  assert.equal(hub.callsOf('ob_level').length, 0, 'the tick stopped');
  await hub.done();
});

// The setup's permission step on this desktop: a microphone the desktop forbids
// hides the meter and says so, with the sound settings only where they can open.
test('step 3: a forbidden microphone says so, with the sound settings where they exist', async () => {
  for (const [actions, button] of [[['microphone'], 'Sound settings'], [[], null]]) {
    const hub = await open({ hub_info: { ...firstRun, perm_actions: actions }, ob_level: level(0, { blocked: true }) }, IN);
    await hub.tick(200);
    const box = await hub.page.$eval('.setup', (el) => ({
      help: el.querySelector('.helpbox') ? el.querySelector('.helpbox').textContent : null,
      button: el.querySelector('[data-act="perm"]') ? el.querySelector('[data-act="perm"]').textContent : null,
      meter: !!el.querySelector('.meter'),
    }));
    assert.deepEqual(box, { help: `The desktop does not let Orvel use the microphone.${button || ''}`, button, meter: false }, JSON.stringify(actions));
    await hub.done();
  }
});

test('Skip setup on step 3 ends the first run as finished', async () => {
  const hub = await open({}, IN);
  hub.clear();
  await hub.page.click('[data-act="ob-skip"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('ob_state'), [{ state: 'done', first: true }]);
  assert.deepEqual(hub.callsOf('ob_mic'), [{ on: false }]);
  assert.match(await card(hub), /Welcome back/);
  await hub.done();
});

test('the Help page, its permission rows and a help run of three steps', async () => {
  const hub = await env.open({ ob_level: level(0), ob_mic: null, settings_set: fixture('settings_get'), style_pick: fixture('style_get') });
  await hub.page.click('#rail [data-arg="help"]');
  await hub.settle();
  assert.match(await card(hub), /Run setup again\s+Check your mic, practise the shortcut and pick your style\. You stay signed in\./);
  // This desktop's needs, each with its state, a button only where a click acts.
  const rows = () => hub.page.$$eval('.help .panel', (panels) => [...panels[1].querySelectorAll('.srow')].map((r) => ({
    t: r.querySelector('.t').textContent, s: r.querySelector('.s').textContent,
    button: r.querySelector('button') ? r.querySelector('button').textContent : null,
  })));
  assert.match(await card(hub), /DESKTOP PERMISSIONS/);
  assert.deepEqual(await rows(), [
    { t: 'Accessibility bus', s: 'Lets Orvel read the text around the cursor, so your words fit in, and the text you select to polish. It is switched off, so some apps keep their text to themselves.', button: 'Turn on' },
    { t: 'Microphone (on)', s: 'Lets Orvel hear you. The desktop\'s sound settings choose which microphone.', button: 'Sound settings' },
    { t: 'Keyboard (on)', s: 'Lets Orvel hear the dictation key in other apps and type the text for you. It needs the X server\'s XInput 2.2 and XTest.', button: null },
  ]);
  assert.doesNotMatch(await card(hub), /Input Monitoring|System Settings|Mac/);
  // Switching the bus on: the row reads the new state and its button goes.
  hub.answers.hub_info = { ...fixture('hub_info'), mac_perms: { atspi: 'granted', microphone: 'denied', keyboard: 'denied' }, perm_actions: [], keys_route: '' };
  await hub.page.click('[data-act="perm"][data-arg="atspi"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('mac_open_settings'), [{ pane: 'atspi' }]);
  assert.deepEqual(await rows(), [
    { t: 'Accessibility bus (on)', s: 'Lets Orvel read the text around the cursor, so your words fit in, and the text you select to polish.', button: null },
    { t: 'Microphone', s: 'Lets Orvel hear you. The desktop\'s sound settings choose which microphone. No microphone found. Plug in a mic or headset.', button: null },
    { t: 'Keyboard', s: 'Lets Orvel hear the dictation key in other apps and type the text for you. This session does not give Orvel the keys.', button: null },
  ]);
  hub.answers.hub_info = fixture('hub_info');
  await hub.page.click('[data-act="help-run"]');
  await hub.settle();
  assert.match(await card(hub), /1 of 3\s+Close[\s\S]*Check your microphone/);
  assert.equal(await hub.$('[data-act="ob-back"]'), null);
  await hub.page.click('[data-act="ob-next"]');
  await hub.settle();
  assert.match(await card(hub), /2 of 3/);
  await hub.page.click('[data-act="ob-next"]');
  await hub.settle();
  await hub.page.click('[data-act="ob-next"]');
  await hub.settle();
  assert.match(await card(hub), /DESKTOP PERMISSIONS/, 'step 5 of a help run returns to Help');
  assert.deepEqual(hub.callsOf('ob_state'), [], 'a help run records no setup state');
  await hub.page.click('[data-act="help-run"]');
  await hub.settle();
  await hub.page.click('[data-act="ob-close"]');
  await hub.settle();
  assert.match(await card(hub), /Run setup again/);
  await hub.done();

  const none = await env.open({ hub_info: { ...fixture('hub_info'), mac_perms: undefined } });
  await none.page.click('#rail [data-arg="help"]');
  assert.doesNotMatch(await none.text('#card'), /permissions/);
  await none.done();
});

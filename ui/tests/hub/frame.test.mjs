// The hub's frame: start-up, the poll, the keys check, notices, drag region, keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubSuite } from './common.mjs';
import { fixture } from '../fixtures.mjs';
import { XSS, ONE, assertInert } from '../xss.mjs';

const env = hubSuite();
const cmds = (hub) => hub.calls.map((c) => c.cmd).filter((c) => c !== 'settings_get');

function manyRows(n, from = 1000) {
  const base = fixture('hub_history').rows[0];
  return Array.from({ length: n }, (_, i) => ({ ...base, id: from - i, ts: base.ts - i * 60, text: `Row ${from - i}`, edited: false }));
}

test('start-up calls in order, then draws Home; the address picks the page or a Settings tab', async () => {
  const hub = await env.open();
  const order = cmds(hub);
  assert.deepEqual(order.slice(0, 2), ['hub_info', 'account_state']);
  assert.deepEqual(order.slice(2, 6).sort(), ['hub_history', 'hub_stats', 'lex_get', 'style_get']);
  assert.equal(order[6], 'hub_pulse');
  assert.deepEqual(hub.callsOf('hub_history')[0], { query: '', offset: 0 });
  assert.match(await hub.text('#card'), /Welcome back, Tobin/);
  assert.equal(await hub.page.$eval('#rail .item.on', (e) => e.title), 'Home');
  await hub.done();

  const dict = await env.open({}, { hash: '#dictionary' });
  assert.match(await dict.text('#card h1'), /Dictionary/);
  assert.match(await dict.text('#card'), /Larkfield/);
  await dict.done();

  const acct = await env.open({}, { hash: '#settings-account' });
  assert.ok(await acct.$('.settings .stab.on[data-arg="account"]'));
  assert.equal(acct.callsOf('account_refresh').length, 1);
  assert.equal(await acct.page.$eval('#rail .item.on', (e) => e.title), 'Settings');
  await acct.done();
});

test('a failure at any start-up command still draws the hub and starts the poll', async () => {
  for (const cmd of ['hub_info', 'account_state', 'hub_history', 'hub_stats', 'lex_get', 'style_get', 'hub_pulse']) {
    const hub = await env.open({ [cmd]: { fail: `${cmd} broke` } });
    const text = await hub.text('#card');
    assert.match(text, /Welcome back/, cmd);
    if (cmd === 'hub_info') assert.match(text, /Hold Alt \+ Space in any app/, 'the initial chords stand in');
    if (cmd === 'hub_stats') assert.match(text, /0\s+total words/);
    hub.clear();
    await hub.tick(1000);
    assert.ok(hub.callsOf('hub_pulse').length >= 1, `${cmd}: the poll runs`);
    await hub.done();
  }
});

test('a new dictation shows within a second and the scroll position stays', async () => {
  const rows = manyRows(60);
  const hub = await env.open({ hub_history: { rows, more: false } });
  await hub.page.$eval('#card', (c) => { c.scrollTop = 700; });
  hub.answers.hub_pulse = '1001:61';
  hub.answers.hub_history = { rows: [{ ...rows[0], id: 1001, text: 'Brand new one' }, ...rows], more: false };
  hub.answers.hub_stats = { words: '2K', wpm: 99, streak: 4 };
  await hub.tick(1000);
  assert.match(await hub.text('#groups'), /Brand new one/);
  assert.match(await hub.text('.stats'), /2K/);
  assert.equal(await hub.page.$eval('#card', (c) => c.scrollTop), 700);
  hub.clear();
  await hub.tick(1000);
  assert.equal(hub.callsOf('hub_history').length, 0, 'an unchanged marker loads nothing');
  await hub.done();
});

test('each poll step stands alone and rounds never overlap', async () => {
  const hub = await env.open({ account_state: { fail: 'command account_state is not available' }, hub_toast: ['Zoë'] });
  hub.clear();
  await hub.tick(1000);
  assert.deepEqual(cmds(hub), ['hub_pulse', 'account_state', 'hub_toast', 'update_state'], 'no update_toast while no update is ready');
  assert.match(await hub.text('#notice'), /Learned “Zoë” from your edit/);
  hub.hold('hub_pulse');
  hub.clear();
  await hub.tick(4000);
  assert.equal(hub.pending('hub_pulse').length, 1, 'a round waits for its answer before the next starts');
  await hub.release('hub_pulse', 0, '5:5');
  await hub.tick(1000);
  assert.equal(hub.pending('hub_pulse').length, 2);
  await hub.done();
});

test('a hidden hub polls nothing; showing it polls at once, then every second again', async () => {
  const hub = await env.open();
  const setHidden = (h) => hub.page.evaluate((hidden) => {
    Object.defineProperty(document, 'hidden', { value: hidden, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, h);
  await hub.tick(1000);
  await setHidden(true);
  hub.clear();
  await hub.tick(5000);
  assert.deepEqual(cmds(hub), [], 'the window is closed: no round');
  await setHidden(false);
  await hub.tick(1, 1);
  assert.equal(hub.callsOf('hub_pulse').length, 1, 'shown: a round at once');
  await setHidden(true);
  await setHidden(false);
  await hub.tick(1, 1);
  assert.equal(hub.callsOf('hub_pulse').length, 1, 'a round already due is not doubled');
  await hub.tick(1000);
  assert.equal(hub.callsOf('hub_pulse').length, 2);
  await hub.done();
});

test('two learned-word notices: the second replaces the first and lives its own 6 s; Undo sends the words', async () => {
  const toasts = [['kubectl'], ['Larkfield', 'Zoë']];
  const hub = await env.open({ hub_toast: (a, n) => toasts[n - 1] ?? null });
  await hub.tick(1000);
  assert.match(await hub.text('#notice'), /“kubectl”/);
  await hub.tick(1000);
  assert.equal(await hub.count('#notice .notice'), 1);
  assert.match(await hub.text('#notice'), /Learned “Larkfield”, “Zoë” from your edit/);
  await hub.tick(5000);
  assert.equal(await hub.count('#notice .notice'), 1, 'the first notice\'s timer left the second alone');
  await hub.tick(1100);
  assert.equal(await hub.count('#notice .notice'), 0);

  await hub.page.evaluate(() => window.veskHub.learned(['Zoë']));
  hub.clear();
  await hub.page.click('#notice [data-act="learn-undo"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('learn_undo'), [{ words: ['Zoë'] }]);
  assert.equal(hub.callsOf('lex_get').length, 1, 'the lexicon reloads');
  assert.equal(await hub.count('#notice .notice'), 0);
  await hub.done();
});

test('the update notice installs, and a refused install brings the busy state', async () => {
  const hub = await env.open({ update_toast: (a, n) => (n === 1 ? '1.2.0' : null), update_install: { fail: 'Finish your dictation first' },
    update_state: { state: 'ready', version: '1.2.0', busy: true } });
  await hub.tick(1000);
  assert.match(await hub.text('#notice'), /Orvel 1\.2\.0 is ready/);
  await hub.page.click('#notice [data-act="up-restart"]');
  await hub.settle();
  assert.equal(hub.callsOf('update_install').length, 1);
  assert.equal(await hub.count('#notice .notice'), 0);
  assert.deepEqual(await hub.page.evaluate(() => window.veskHub.state.up), { state: 'ready', version: '1.2.0', busy: true });
  await hub.page.evaluate(() => window.veskHub.update('2.0.0'));
  await hub.tick(8100);
  assert.equal(await hub.count('#notice .notice'), 0, 'gone after 8 s');
  await hub.done();
});

test('keys_ready turning true redraws only the overlay of an open capture', async () => {
  const info = { ...fixture('hub_info'), keys_ready: false };
  const hub = await env.open({ hub_info: info, shortcut_poll: { keys: [], done: false, chord: '', cancelled: false } });
  await hub.page.evaluate(() => window.veskHub.openSettings('general').then(() => window.veskHub.capture('hold_to_talk')));
  await hub.settle();
  assert.match(await hub.text('.modal'), /Orvel can't see your keys yet/);
  await hub.page.$eval('#card', (c) => { c.firstElementChild.dataset.mark = 'kept'; });
  hub.answers.hub_info = { ...info, keys_ready: true };
  await hub.tick(2000);
  assert.doesNotMatch(await hub.text('.modal'), /can't see your keys/);
  assert.ok(await hub.$('#card > [data-mark="kept"]'), 'the card was not drawn again');
  hub.clear();
  await hub.tick(4000);
  assert.equal(hub.callsOf('hub_info').length, 0, 'the check stops once the keys are seen');
  await hub.done();
});

test('the poll does not redraw the sign-in while the person types', async () => {
  const hub = await env.open({ account_state: { mode: 'out', accounts: true, email: '', device_id: '' } });
  await hub.page.fill('#si-email', 'tobin@exa');
  await hub.page.$eval('#si-email', (e) => { e.dataset.mark = 'same'; });
  hub.answers.account_state = { mode: 'out', accounts: true, email: '', device_id: 'dev-2' };
  await hub.tick(1000);
  assert.equal(await hub.page.$eval('#si-email', (e) => [e.dataset.mark, e.value, document.activeElement === e].join()), 'same,tobin@exa,true');
  assert.equal(await hub.page.evaluate(() => window.veskHub.state.acct.device_id), 'dev-2', 'the state is kept');
  await hub.done();
});

test('the title bar: a move starts one drag, a double click toggles once, a button does neither', async () => {
  const hub = await env.open();
  const m = hub.page.mouse;
  await m.move(700, 20);
  await m.down();
  await m.move(705, 22);
  await m.move(760, 40);
  await m.move(800, 60);
  await m.up();
  await hub.settle();
  assert.deepEqual(hub.frame, ['startDragging']);
  hub.clear();
  await hub.page.mouse.dblclick(700, 20);
  await hub.settle();
  assert.deepEqual(hub.frame, ['toggleMaximize']);
  hub.clear();
  const box = await (await hub.$('[data-act="win"][data-arg="max"]')).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await m.move(x, y);
  await m.down();
  await m.move(x - 40, y + 10);
  await m.up();
  await hub.page.mouse.dblclick(x, y);
  await hub.settle();
  assert.deepEqual(hub.frame, []);
  assert.deepEqual(hub.callsOf('hub_win'), [{ action: 'max' }, { action: 'max' }], 'the button only clicks');
  hub.clear();
  for (const a of ['min', 'close']) await hub.page.click(`[data-act="win"][data-arg="${a}"]`);
  await hub.settle();
  assert.deepEqual(hub.callsOf('hub_win'), [{ action: 'min' }, { action: 'close' }]);
  await hub.done();
});

test('Space and Enter on a rail item switch the page and do not scroll', async () => {
  const hub = await env.open();
  await hub.page.evaluate(() => {
    window.__scrollKeys = [];
    window.addEventListener('keydown', (e) => window.__scrollKeys.push(e.defaultPrevented));
  });
  await hub.page.focus('#rail [data-arg="dictionary"]');
  await hub.page.keyboard.press('Space');
  await hub.settle();
  assert.equal(await hub.page.evaluate(() => window.veskHub.state.page), 'dictionary');
  await hub.page.focus('#rail [data-arg="style"]');
  await hub.page.keyboard.press('Enter');
  await hub.settle();
  assert.equal(await hub.page.evaluate(() => window.veskHub.state.page), 'style');
  assert.deepEqual(await hub.page.evaluate(() => window.__scrollKeys), [true, true]);
  assert.equal(await hub.page.$eval('#card', (c) => c.scrollTop), 0);
  await hub.done();
});

test('the theme button flips the look through settings_set and follows it', async () => {
  const dark = { ...fixture('settings_get'), theme: 'dark' };
  const hub = await env.open({ settings_set: dark });
  assert.equal(await hub.page.$eval('#theme', (b) => b.title), 'Dark theme');
  await hub.page.click('#theme');
  await hub.settle();
  assert.deepEqual(hub.callsOf('settings_set'), [{ key: 'theme', value: 'dark' }]);
  assert.equal(await hub.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await hub.page.$eval('#theme', (b) => b.title), 'Light theme');
  hub.answers.settings_set = { fail: 'disk full' };
  await hub.page.click('#theme');
  await hub.settle();
  assert.equal(await hub.page.evaluate(() => document.documentElement.dataset.theme), 'dark', 'a failed change leaves the look');
  await hub.done();
});

test('the XSS corpus through every Home field runs nothing', async () => {
  const row = { ...fixture('hub_history').rows[0], text: ONE, raw: XSS[0] + XSS[1], app: XSS[2] };
  const info = { ...fixture('hub_info'), name: XSS[0], hold: XSS[1] + '+' + XSS[3], hands_free: XSS[2] };
  const hub = await env.open({ hub_info: info, hub_history: { rows: [row], more: false }, hub_stats: { words: XSS[0], wpm: XSS[1], streak: 1 } });
  await hub.page.hover('.row');
  await hub.page.click('[data-act="said"]');
  await hub.page.evaluate((x) => { window.veskHub.learned(x); }, XSS);
  await assertInert(hub.page, assert);
  assert.ok((await hub.text('#card')).includes(XSS[0]));
  await hub.page.evaluate((v) => window.veskHub.update(v), XSS[2]);
  await hub.page.click('[data-act="search-open"]');
  hub.answers.hub_history = { rows: [], more: false };
  await hub.page.fill('#q', XSS[4] + XSS[0]);
  await hub.settle();
  assert.ok((await hub.text('#groups')).includes(`No dictations match “${XSS[4] + XSS[0]}”.`));
  await assertInert(hub.page, assert);
  await hub.done();
});

// Home: history rows, search, paging, row actions, retry and the hero.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubSuite } from './common.mjs';
import { fixture } from '../fixtures.mjs';

const env = hubSuite();
const rowsText = (hub) => hub.page.$$eval('#groups .row .text', (els) => els.map((e) => e.textContent.trim()));
const rowAct = async (hub, act, id) => {
  await hub.page.hover(`.row[data-row="${id}"]`);
  await hub.page.click(`.row[data-row="${id}"] [data-act="${act}"]`);
  await hub.settle();
};
function rows(n, from, prefix = 'Row') {
  const base = fixture('hub_history').rows[0];
  return Array.from({ length: n }, (_, i) => ({ ...base, id: from - i, ts: base.ts - i * 30, text: `${prefix} ${from - i}`, raw: '', edited: false }));
}

test('the groups, times, application names and statistics', async () => {
  const hub = await env.open();
  const labels = await hub.page.$$eval('#groups .group .label span:first-child', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ['TODAY', 'YESTERDAY', 'FRI 27 FEB']);
  const times = await hub.page.$$eval('#groups .row .when', (els) => els.map((e) => e.textContent));
  assert.deepEqual(times, ['2:30pm', '12:07am', '12:00pm', '9:05am', '8:00am']);
  assert.match(await hub.text('.row[data-row="3"]'), /Not transcribed · Retry\s+Mail/);
  assert.equal(await hub.page.$eval('.row[data-row="3"] [data-act="retry"]', (a) => a.title), 'Turn the saved recording into text again');
  assert.match(await hub.text('.stats'), /1\.2K\s+total words\s+124\s+wpm\s+3\s+day streak/);
  assert.match(await hub.text('.hero'), /Hold Alt \+ Space in any app, speak, and let go\./);
  await hub.done();

  const ny = await env.open({}, { timezone: 'America/New_York' });
  assert.deepEqual(await ny.page.$$eval('#groups .row .when', (els) => els.map((e) => e.textContent)), ['9:30am', '7:07pm', '7:00am', '4:05am', '3:00am']);
  const groups = await ny.page.$$eval('#groups .group', (gs) => gs.map((g) => [g.querySelector('.label span').textContent, g.querySelectorAll('.row').length]));
  assert.deepEqual(groups, [['TODAY', 1], ['YESTERDAY', 2], ['FRI 27 FEB', 2]]);
  await ny.done();
});

test('an empty history and a search without a match', async () => {
  const hub = await env.open({ hub_history: { rows: [], more: false }, hub_stats: { words: '0', wpm: 0, streak: 0 } });
  assert.match(await hub.text('#groups'), /No dictations yet\s+Hold Alt \+ Space in any app and speak\. What you say shows up here\./);
  assert.match(await hub.text('.stats'), /^0\s+total words\s+0\s+wpm\s+0\s+day streak$/);
  await hub.done();

  const s = await env.open({ hub_history: (a) => (a.query ? { rows: [], more: false } : fixture('hub_history')) });
  await s.page.click('#groups [data-act="search-open"]');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'q');
  await s.page.keyboard.type('zzz');
  await s.settle();
  assert.match(await s.text('#groups'), /Nothing found\s+No dictations match “zzz”\./);
  assert.deepEqual(s.callsOf('hub_history').slice(-3).map((a) => a.query), ['z', 'zz', 'zzz']);
  await s.page.keyboard.press('Escape');
  await s.settle();
  assert.equal(await s.$('#q'), null);
  assert.deepEqual(s.callsOf('hub_history').at(-1), { query: '', offset: 0 });
  assert.equal((await rowsText(s)).length, 5);
  await s.done();
});

test('the first match is lit, ASCII letters either case', async () => {
  const hub = await env.open({ hub_history: (a) => ({ rows: fixture('hub_history').rows.filter((r) => !a.query || /deck|50%/i.test(r.text)), more: false }) });
  await hub.page.click('#groups [data-act="search-open"]');
  await hub.page.fill('#q', 'DECK');
  await hub.settle();
  assert.deepEqual(await hub.page.$$eval('#groups mark', (m) => m.map((e) => e.textContent)), ['deck']);
  await hub.page.fill('#q', '50%');
  await hub.settle();
  assert.deepEqual(await hub.page.$$eval('#groups mark', (m) => m.map((e) => e.textContent)), ['50%']);
  await hub.done();
});

test('Copy, Paste again, Show what you said, Undo AI edit and Back to AI version', async () => {
  const hub = await env.open();
  await rowAct(hub, 'copy', 5);
  assert.deepEqual(hub.callsOf('hub_copy'), [{ text: 'Can you send the deck before the call?' }]);
  assert.equal(await hub.page.$eval('.row[data-row="5"] [data-act="copy"]', (b) => b.title), 'Copied');
  await hub.tick(1500);
  assert.equal(await hub.page.$eval('.row[data-row="5"] [data-act="copy"]', (b) => b.title), 'Copy');

  await rowAct(hub, 'paste', 5);
  assert.deepEqual(hub.callsOf('hub_paste'), [{ text: 'Can you send the deck before the call?' }]);
  await rowAct(hub, 'said', 5);
  assert.match(await hub.text('.row[data-row="5"] .said'), /WHAT YOU SAID\s+um can you send the deck before the call/);
  await rowAct(hub, 'said', 5);
  assert.equal(await hub.$('.row[data-row="5"] .said'), null);

  hub.clear();
  await rowAct(hub, 'undo', 5);
  assert.deepEqual(hub.callsOf('hub_copy'), [{ text: 'um can you send the deck before the call' }]);
  assert.match(await hub.text('.row[data-row="5"]'), /um can you send the deck before the call[\s\S]*Your exact words, copied\. Paste them over the AI version\. Back to AI version/);
  assert.equal(await hub.$('.row[data-row="5"] [data-act="undo"]'), null);
  await rowAct(hub, 'copy', 5);
  assert.deepEqual(hub.callsOf('hub_copy')[1], { text: 'um can you send the deck before the call' }, 'copy takes the shown text');
  await hub.page.click('.row[data-row="5"] [data-act="redo"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('hub_copy')[2], { text: 'Can you send the deck before the call?' });
  assert.equal((await rowsText(hub))[0], 'Can you send the deck before the call?');
  assert.equal(await hub.$('.row[data-row="4"] [data-act="undo"]'), null, 'a row that was not edited has no undo');

  hub.answers.hub_copy = { fail: 'clipboard busy' };
  await hub.tick(1500);
  await rowAct(hub, 'undo', 5);
  assert.equal(await hub.$('.row[data-row="5"] .undone'), null, 'a failed copy marks nothing');
  await hub.done();
});

test('scrolling to the end of 300 rows fetches the next page once', async () => {
  const hub = await env.open({ hub_history: { rows: rows(300, 900), more: true } });
  hub.hold('hub_history');
  for (let i = 0; i < 25; i++) {
    await hub.page.$eval('#card', (c) => { c.scrollTop = c.scrollHeight; c.dispatchEvent(new Event('scroll')); });
  }
  await hub.settle();
  assert.deepEqual(hub.pending('hub_history').map((p) => p.args), [{ query: '', offset: 300 }]);
  const top = await hub.page.$eval('#card', (c) => c.scrollTop);
  await hub.release('hub_history', 0, { rows: rows(300, 600), more: false });
  assert.equal((await rowsText(hub)).length, 600);
  assert.equal(await hub.page.$eval('#card', (c) => c.scrollTop), top);
  await hub.page.$eval('#card', (c) => { c.scrollTop = c.scrollHeight; c.dispatchEvent(new Event('scroll')); });
  await hub.settle();
  assert.equal(hub.pending('hub_history').length, 1, 'no fetch once there is no further page');
  await hub.done();
});

test('a failed page fetch allows the next one', async () => {
  const hub = await env.open({ hub_history: (a) => (a.offset ? { fail: 'database is locked' } : { rows: rows(300, 900), more: true }) });
  const bottom = () => hub.page.$eval('#card', (c) => { c.scrollTop = c.scrollHeight; c.dispatchEvent(new Event('scroll')); });
  await bottom();
  await hub.settle();
  await bottom();
  await hub.settle();
  // Setting scrollTop fires the browser's own scroll event beside the dispatched one, so a
  // fetch that fails at once can be asked again within one scroll: at least two, not one.
  assert.ok(hub.callsOf('hub_history').filter((a) => a.offset === 300).length >= 2, 'the failed fetch is asked again');
  assert.equal((await rowsText(hub)).length, 300);
  await hub.done();
});

test('only the newest search answer draws, and a page fetch from before it is dropped', async () => {
  const hub = await env.open({ hub_history: { rows: rows(300, 900), more: true } });
  hub.hold('hub_history');
  await hub.page.$eval('#card', (c) => { c.scrollTop = c.scrollHeight; c.dispatchEvent(new Event('scroll')); });
  await hub.page.$eval('#card', (c) => { c.scrollTop = 0; });
  await hub.page.click('#groups [data-act="search-open"]');
  await hub.page.keyboard.type('ab');
  await hub.settle();
  assert.deepEqual(hub.pending('hub_history').map((p) => p.args), [{ query: '', offset: 300 }, { query: 'a', offset: 0 }, { query: 'ab', offset: 0 }]);
  await hub.release('hub_history', 2, { rows: rows(2, 50, 'ab match'), more: false });
  await hub.release('hub_history', 1, { rows: rows(3, 40, 'a match'), more: false });
  await hub.release('hub_history', 0, { rows: rows(300, 600), more: false });
  assert.deepEqual(await rowsText(hub), ['ab match 50', 'ab match 49']);
  await hub.done();
});

test('a retry turns into the new text, or shows its failure until the next try', async () => {
  const hub = await env.open();
  hub.hold('hub_retry');
  await hub.page.click('.row[data-row="3"] [data-act="retry"]');
  await hub.settle();
  assert.match(await hub.text('.row[data-row="3"]'), /Turning it into text…/);
  await hub.page.$eval('#groups', () => {});
  await hub.release('hub_retry', 0, 'Retry says hello', false);
  assert.match(await hub.text('.row[data-row="3"]'), /Not transcribed · Retry[\s\S]*Could not reach the speech service/);
  assert.doesNotMatch(await hub.text('.row[data-row="3"]'), /Retry says hello/, 'the error text itself is not shown');

  await hub.page.click('.row[data-row="3"] [data-act="retry"]');
  await hub.settle();
  assert.doesNotMatch(await hub.text('.row[data-row="3"]'), /Could not reach/, 'a new try clears the failure');
  const fixed = fixture('hub_history');
  fixed.rows[2] = { ...fixed.rows[2], text: 'Recovered words', raw: 'recovered words', failed: false };
  hub.answers.hub_history = fixed;
  hub.clear();
  await hub.release('hub_retry', 1, 'Recovered words');
  assert.deepEqual(hub.callsOf('hub_history'), [{ query: '', offset: 0 }]);
  assert.match(await hub.text('.row[data-row="3"]'), /Recovered words/);
  assert.deepEqual(hub.pending('hub_retry').map((p) => p.args), [{ id: 3 }, { id: 3 }]);
  await hub.done();
});

test('the hero: dismissed at once and for good, and its button opens the shortcuts', async () => {
  const hub = await env.open();
  await hub.page.click('.hero [data-act="shortcuts"]');
  await hub.settle();
  assert.ok(await hub.$('.settings .stab.on[data-arg="general"]'));
  await hub.page.keyboard.press('Escape');
  await hub.page.click('.hero [title="Dismiss"]');
  await hub.settle();
  assert.equal(await hub.$('.hero'), null);
  assert.deepEqual(hub.callsOf('hub_dismiss'), [{ id: 'home-hero' }]);
  await hub.done();

  const again = await env.open({ hub_info: { ...fixture('hub_info'), dismissed: ['home-hero'] } });
  assert.equal(await again.$('.hero'), null);
  assert.match(await again.text('#card'), /Welcome back, Tobin/);
  await again.done();
});

test('where no hold chord works, Home teaches the hands-free shortcut and no Esc', async () => {
  const info = { ...fixture('hub_info'), hold_missing: true };
  const hub = await env.open({ hub_info: info, hub_history: { rows: [], more: false } });
  assert.match(await hub.text('.hero'), /Tap Ctrl \+ Super \+ Space in any app, speak, and tap it again\./);
  assert.match(await hub.text('#groups'), /No dictations yet\s+Tap Ctrl \+ Super \+ Space in any app, speak, and tap it again\./);
  const tip = await hub.text('.tip');
  assert.doesNotMatch(tip, /Esc/);
  assert.doesNotMatch(await hub.text('.home'), /Hold /);
  await hub.done();
});

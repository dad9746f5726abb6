// The core's own answers on the hub demo's data (written by orvel-hub-fixtures)
// draw every screen as the page expects them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubSuite } from './common.mjs';
import { coreAnswer } from '../fixtures.mjs';

const env = hubSuite();
const core = () => Object.fromEntries(['hub_info', 'hub_history', 'hub_stats', 'settings_get', 'lex_get', 'style_get'].map((c) => [c, coreAnswer(c)]));

test('Home, Dictionary, Snippets, Style and Settings from the core\'s answers', async () => {
  const answers = core();
  const hub = await env.open({ ...answers, settings_set: answers.settings_get });
  const labels = await hub.page.$$eval('#groups .label span:first-child', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels.slice(0, 2), ['TODAY', 'YESTERDAY']);
  assert.equal(await hub.count('#groups .row'), answers.hub_history.rows.length);
  assert.equal(await hub.count('#groups .row.failed'), answers.hub_history.rows.filter((r) => r.failed).length);
  assert.deepEqual(await hub.page.$$eval('.stats .stat b', (b) => b.map((e) => e.textContent)),
    [answers.hub_stats.words, String(answers.hub_stats.wpm), String(answers.hub_stats.streak)]);
  assert.match(await hub.text('#card h1'), new RegExp(`Welcome back, ${answers.hub_info.name}`));

  await hub.page.click('#rail [data-arg="dictionary"]');
  await hub.settle();
  assert.equal(await hub.count('#lexlist .lrow'), answers.lex_get.words.length + answers.lex_get.replacements.length);
  await hub.page.click('#rail [data-arg="snippets"]');
  await hub.settle();
  assert.equal(await hub.count('#lexlist .lrow'), answers.lex_get.snippets.length);
  await hub.page.click('#rail [data-arg="style"]');
  await hub.settle();
  assert.equal(await hub.count('.band .chip:not(.add)'), answers.style_get.chips.work.length);
  assert.equal(await hub.page.$eval('.scard.on', (c) => c.dataset.arg), answers.style_get.picks.work);

  await hub.page.evaluate(() => window.veskHub.openSettings('general'));
  await hub.settle();
  assert.equal(await hub.count('.sbody [data-act="capture"]'), answers.settings_get.shortcuts.length);
  assert.doesNotMatch(await hub.text('.sbody'), /Option|Command/, 'the caps come from the chords in this platform\'s words');
  await hub.page.click('.srow [data-act="modal"][data-arg="lang"]');
  assert.equal(await hub.count('.modal .opt'), answers.settings_get.langs.length);
  assert.ok(await hub.count('.modal .opt.off') > 0, 'the dg lane is greyed without dg_on');
  await hub.done();
});

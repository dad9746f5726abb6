// The setup's tick step and the sign-in rules, as pure functions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newSetup, restart, tick, practice, litSegments } from '../../hub/steps.js';
import * as f from '../../hub/format.js';

// Feeds one ob_level answer per 100 ms tick; answers the state and every call made.
function run(levels, opts = {}) {
  let ob = newSetup(3, false, '', 'formal', 0);
  const calls = [];
  const draws = [];
  levels.forEach((level, i) => {
    const now = (i + 1) * 100;
    const ask = tick(ob, null, now);
    calls.push(...ask.calls.map((c) => c.cmd));
    const ans = typeof level === 'object' ? level : { level, none: false, blocked: false };
    const out = tick(ob, { ...ans, gen: ob.gen }, now);
    calls.push(...out.calls.map((c) => c.cmd));
    draws.push(out.draw);
    ob = out.ob;
    if (opts.each) opts.each(ob, i, now);
  });
  return { ob, calls, draws };
}

test('heard after ten loud ticks that need not be in a row', () => {
  const spread = [];
  for (let i = 0; i < 30; i++) spread.push(i % 3 === 0 ? 0.5 : 0.05);
  const r = run(spread);
  assert.equal(r.ob.heard, true);
  assert.equal(run(spread.slice(0, 26)).ob.heard, false, 'nine loud ticks are not enough');
  assert.equal(run(Array(10).fill(0.12)).ob.heard, false, 'the threshold itself does not count');
  assert.equal(run(Array(10).fill(0.121)).ob.heard, true);
  assert.equal(r.draws.filter((d) => d === 'step').length, 1, 'only the change of outcome draws the step');
});

test('quiet at 8000 ms since the step began, not before, and never once heard', () => {
  assert.equal(run(Array(79).fill(0)).ob.quiet, false);
  assert.equal(run(Array(80).fill(0)).ob.quiet, true);
  assert.equal(run([...Array(10).fill(0.9), ...Array(80).fill(0)]).ob.quiet, false);
  assert.equal(run(Array(90).fill({ level: 0, none: true, blocked: false })).ob.quiet, false, 'no microphone is not quiet');
});

test('blocked then unblocked restarts the clock and turns the test on', () => {
  const answers = [...Array(50).fill({ level: 0, blocked: true, none: false }), { level: 0, blocked: false, none: false }];
  const r = run(answers);
  assert.deepEqual(r.calls.filter((c) => c === 'ob_mic'), ['ob_mic']);
  assert.equal(r.ob.since, 5100);
  assert.equal(run([...answers, ...Array(79).fill(0)]).ob.quiet, false, 'the 8 s count from the unblocking');
  assert.equal(run([...answers, ...Array(80).fill(0)]).ob.quiet, true);
  assert.equal(litSegments({ ...r.ob, level: 1, blocked: true }), 0);
});

test('every 20th tick without a microphone asks for the list; a list with a device turns the test on', () => {
  const r = run(Array(45).fill({ level: 0, none: true, blocked: false }));
  assert.equal(r.calls.filter((c) => c === 'bar_mics').length, 2);
  const ob = r.ob;
  assert.deepEqual(tick(ob, { gen: ob.gen, mics: { devices: ['USB'] } }, 0).calls.map((c) => c.cmd), ['ob_mic']);
  assert.deepEqual(tick(ob, { gen: ob.gen, mics: { devices: [] } }, 0).calls, []);
  assert.equal(litSegments(ob), 0);
});

test('answers from an older step, microphone or setup are dropped', () => {
  const ob = newSetup(3, false, '', 'formal', 0);
  const stale = { level: 1, none: true, blocked: false, gen: ob.gen };
  const newer = restart(ob, 500);
  assert.deepEqual(tick(newer, stale, 600), { ob: newer, calls: [], draw: null }, 'after a microphone change');
  const step4 = { ...newer, step: 4 };
  assert.equal(tick(step4, { ...stale, gen: step4.gen }, 600).ob, step4, 'after leaving step 3');
  assert.equal(tick(null, stale, 600).ob, null, 'after the setup ended');
});

test('step 4: stuck at 10 s with nothing tried; white space alone is not tried', () => {
  let ob = { ...newSetup(4, false, '', 'formal', 0) };
  assert.deepEqual(tick(ob, null, 9999).calls, []);
  assert.equal(tick(ob, null, 9999).ob.stuck, false);
  const stuck = tick(ob, null, 10000);
  assert.deepEqual([stuck.ob.stuck, stuck.draw], [true, 'step']);
  const spaces = practice(ob, '  \n\t ');
  assert.deepEqual([spaces.ob.tried, spaces.draw], [false, false]);
  const typed = practice(spaces.ob, ' Hello');
  assert.deepEqual([typed.ob.tried, typed.draw], [true, true]);
  ob = typed.ob;
  assert.equal(tick(ob, null, 20000).ob.stuck, false, 'never stuck once tried');
  assert.equal(practice(ob, '').ob.tried, true, 'emptying the box keeps it tried');
});

test('the meter lights level × 24 segments', () => {
  const base = newSetup(3, false, '', 'formal', 0);
  for (const [level, n] of [[0, 0], [0.02, 0], [0.021, 1], [0.5, 12], [1, 24], [3, 24]]) assert.equal(litSegments({ ...base, level }), n, String(level));
});

test('the waiting text from 0:30 to 0:01, then nothing (the link shows)', () => {
  const sent = 1_000_000;
  assert.equal(f.waitText(sent, sent), '0:30');
  assert.equal(f.waitText(sent, sent + 999), '0:30');
  assert.equal(f.waitText(sent, sent + 1000), '0:29');
  assert.equal(f.waitText(sent, sent + 23000), '0:07');
  assert.equal(f.waitText(sent, sent + 29999), '0:01');
  assert.equal(f.waitText(sent, sent + 30000), '');
  assert.equal(f.waitText(sent, sent + 99000), '');
});

test('help levels, tries left, the code digits and the delete check', () => {
  assert.deepEqual([0, 1, 2, 3, 9].map(f.helpLevel), [1, 2, 3, 3, 3]);
  assert.deepEqual([2, 1, 3, undefined, null].map(f.triesText), [' 2 tries left.', ' 1 try left.', ' 3 tries left.', '', '']);
  const codes = [['123-456', '123456'], ['12 34 56 78', '123456'], ['abc', ''], ['1a2', '12'], ['١٢٣', ''], ['000000', '000000']];
  for (const [typed, want] of codes) assert.equal(f.codeDigits(typed), want, typed);
  const del = [[' Tobin@Example.com ', 'tobin@example.com', true], ['tobin@example.co', 'tobin@example.com', false], ['', '', false], ['  ', '', false], ['a@b.co', 'A@B.CO', true]];
  for (const [typed, email, want] of del) assert.equal(f.deleteAllowed(typed, email), want, `${typed} / ${email}`);
});

test('the e-mail check', () => {
  const cases = [['a@b.co', true], ['tobin.g+x@mail.example.org', true], ['a@b', false], ['@b.co', false], ['a@.co', false], ['a@..co', true], ['a@b.', false],
    ['a b@c.de', false], ['a@b@c.de', false], ['', false], ['zoë@exämple.de', true]];
  for (const [s, ok] of cases) assert.equal(f.emailOk(s), ok, s);
});

test('last seen: milliseconds above 1e12, else seconds; days, weeks and months', () => {
  const now = Date.UTC(2026, 2, 3, 12);
  const day = 86400000;
  const cases = [
    [now - 1000, 'today'], [(now - day + 1000) / 1000, 'today'], [(now - day) / 1000, 'yesterday'], [now - 2 * day, '2 days ago'],
    [now - 13 * day, '13 days ago'], [now - 14 * day, '2 weeks ago'], [now - 59 * day, '8 weeks ago'], [now - 60 * day, '2 months ago'],
    [now - 400 * day, '13 months ago'], [1e12 + 1, '298 months ago'], [String((now - 2 * day) / 1000), '2 days ago'],
    // What is no time: not a number, nothing, zero, before 1970, or far ahead (1e12 seconds).
    ['soon', 'unknown'], ['', 'unknown'], [null, 'unknown'], [undefined, 'unknown'], [{}, 'unknown'], [0, 'unknown'], [-5, 'unknown'],
    [1e12, 'unknown'], [now + 2 * day, 'unknown'], [Infinity, 'unknown'],
  ];
  for (const [seen, want] of cases) assert.equal(f.lastSeenText(seen, now), want, String(seen));
  assert.deepEqual(['windows', 'mac', 'macos', 'linux', 'beos', undefined].map(f.platformName), ['Windows', 'Mac', 'Mac', 'Linux', 'Device', 'Device']);
});

test('where the sign-in shows', () => {
  const si = (where, extra = {}) => ({ step: 'email', where, dismissed: false, ...extra });
  const cases = [
    [{ mode: 'out', accounts: false }, si(''), ''],
    [{ mode: 'out' }, si(''), 'full'],
    [{ mode: 'signedout' }, si(''), 'sheet'],
    [{ mode: 'signedout' }, si('', { dismissed: true }), ''],
    [{ mode: 'account' }, si('full'), ''],
    [{ mode: 'account' }, si('full', { step: 'done' }), 'full'],
    [{ mode: 'account' }, si('sheet'), 'sheet'],
    [{ mode: 'key' }, si(''), ''],
    [null, si(''), ''],
    [{ mode: 'out' }, si('sheet'), 'sheet'],
  ];
  for (const [acct, s, want] of cases) assert.equal(f.placement(acct, s), want, JSON.stringify([acct, s]));
});

// The hub's list and Settings text rules: filter, sort, microphone, retention, update line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as f from '../../hub/format.js';

const LEX = {
  words: ['zebra', 'Émile', 'apple'],
  replacements: [['btw', 'By The Way'], ['Gonna', 'going to']],
  snippets: [['sig', 'Best,\nTobin'], ['addr', '1 Mill Lane']],
};
const froms = (list) => list.map((e) => e.from);

test('dictionary tabs list words then rules, each in stored order', () => {
  assert.deepEqual(froms(f.dictEntries(LEX, 'all')), ['zebra', 'Émile', 'apple', 'btw', 'Gonna']);
  assert.deepEqual(froms(f.dictEntries(LEX, 'words')), ['zebra', 'Émile', 'apple']);
  assert.deepEqual(f.dictEntries(LEX, 'replacements'), [{ kind: 'replacement', from: 'btw', to: 'By The Way' }, { kind: 'replacement', from: 'Gonna', to: 'going to' }]);
  assert.deepEqual(froms(f.snipEntries(LEX)), ['sig', 'addr']);
  assert.deepEqual(f.dictEntries({ words: [], replacements: [] }, 'replacements'), []);
});

test('the filter is trimmed, lower-cased and matches over "first second"', () => {
  const all = f.dictEntries(LEX, 'all');
  const cases = [
    ['  the way ', ['btw']],
    ['WAY', ['btw']],
    ['btw by', ['btw']],
    ['gonna going', ['Gonna']],
    ['émile', ['Émile']],
    ['', ['zebra', 'Émile', 'apple', 'btw', 'Gonna']],
    ['   ', ['zebra', 'Émile', 'apple', 'btw', 'Gonna']],
    ['nothing', []],
  ];
  for (const [q, want] of cases) assert.deepEqual(froms(f.filterEntries(all, q)), want, JSON.stringify(q));
  assert.deepEqual(froms(f.filterEntries(f.snipEntries(LEX), 'tobin')), ['sig'], 'over a text with a line break');
});

test('A to Z by the locale without regard to case, and back to the stored order', () => {
  const all = f.dictEntries(LEX, 'all');
  assert.deepEqual(froms(f.sortEntries(all, true, 'en')), ['apple', 'btw', 'Émile', 'Gonna', 'zebra']);
  assert.deepEqual(froms(f.sortEntries(all, true, 'sv')).slice(-1), ['zebra']);
  assert.deepEqual(froms(f.sortEntries(all, false, 'en')), ['zebra', 'Émile', 'apple', 'btw', 'Gonna']);
  assert.deepEqual(froms(all), ['zebra', 'Émile', 'apple', 'btw', 'Gonna'], 'sorting does not touch the stored list');
});

test('the microphone text before and after the microphones arrive', () => {
  const cases = [
    ['', null, 'System default'],
    ['Yeti', null, 'Yeti'],
    ['', { devices: ['Laptop'], current: 'Laptop' }, 'System default (Laptop)'],
    ['', { devices: [], current: '' }, 'System default'],
    ['Yeti', { devices: ['Yeti'], current: 'Yeti' }, 'Yeti'],
    ['Yeti', { devices: ['Laptop'], current: '' }, 'Yeti'],
    ['Yeti', { devices: ['Laptop'], current: 'Laptop' }, 'Laptop'],
  ];
  for (const [mic, mics, want] of cases) assert.equal(f.micText(mic, mics), want, JSON.stringify([mic, mics]));
});

test('history and audio selector texts; Off while history is never', () => {
  assert.deepEqual(['forever', 'day', 'never', 'weekly', undefined].map(f.historyText), ['Forever', 'For 24 hours', "Don't keep", 'Forever', 'Forever']);
  const audio = [[7, 'forever', '7 days'], [1, 'day', '1 day'], [0, 'forever', 'Off'], [3, 'forever', '7 days'], [7, 'never', 'Off'], [1, 'never', 'Off']];
  for (const [days, h, want] of audio) assert.equal(f.audioText(days, h), want, `${days} ${h}`);
  assert.deepEqual(['light', 'dark', 'system', 'Dark'].map(f.themeName), ['Light', 'Dark', 'Match system', 'Light']);
});

test('every state of the update line, with the busy note', () => {
  const cases = [
    [null, 'Orvel v0.9.9 · up to date', false, 'Check now', false],
    [{ state: 'idle', current: '1.0.0' }, 'Orvel v1.0.0 · up to date', false, 'Check now', false],
    [{ state: 'idle' }, 'Orvel v0.9.9 · up to date', false, 'Check now', false],
    [{ state: 'uptodate', checked: false }, 'Orvel v0.9.9 · no update check yet', false, 'Check now', false],
    [{ state: 'uptodate', checked: true }, 'Orvel v0.9.9 · up to date', false, 'Check now', false],
    [{ state: 'checking' }, 'Checking for updates…', true, null, false],
    [{ state: 'downloading', pct: 42.4 }, 'Downloading update · 42%', false, null, false],
    [{ state: 'ready', version: '1.2.0', busy: true }, 'Orvel v1.2.0 is ready', false, 'Restart to update', true],
    [{ state: 'installing' }, 'Restarting to update…', true, null, false],
    [{ state: 'failed', msg: "Couldn't update. We'll try again later." }, "Couldn't update", false, 'Try again', false],
    [{ state: 'failed', msg: 'Couldn\'t check for updates' }, "Couldn't check for updates", false, 'Try again', false],
    [{ state: 'failed' }, "Couldn't update", false, 'Try again', false],
  ];
  for (const [up, text, spin, button, busy] of cases) {
    const l = f.updateLine(up, '0.9.9');
    assert.deepEqual([l.text, l.spin, l.button && l.button.label, l.busy], [text, spin, button, busy], JSON.stringify(up));
  }
});

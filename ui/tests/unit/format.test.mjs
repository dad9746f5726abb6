// Pure formatting rules of the hub, imported straight from ui/hub.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as f from '../../hub/format.js';

// Runs fn with the process in the given time zone.
function inZone(tz, fn) {
  const was = process.env.TZ;
  process.env.TZ = tz;
  try { return fn(); } finally { if (was === undefined) delete process.env.TZ; else process.env.TZ = was; }
}

test('key caps in this platform\'s words, joined for running text', () => {
  const cases = [
    ['shift+alt+z', ['Shift ⇧', 'Alt', 'Z'], 'Shift ⇧ + Alt + Z'],
    ['ctrl+windows+space', ['Ctrl', 'Super', 'Space'], 'Ctrl + Super + Space'],
    ['mouse4', ['Mouse 4'], 'Mouse 4'],
    ['mouse5', ['Mouse 5'], 'Mouse 5'],
    ['f5', ['F5'], 'F5'],
    ['', [], ''],
    ['constructor', ['Constructor'], 'Constructor'],
  ];
  for (const [chord, caps, text] of cases) {
    assert.deepEqual(f.keyCaps(chord), caps, chord);
    assert.equal(f.capsText(chord), text, chord);
  }
});

test('day labels across midnight and a daylight-saving change, in UTC and New York', () => {
  const at = (iso) => Date.parse(iso) / 1000;
  const cases = [
    // zone, the row's time, now, label
    ['UTC', '2026-03-03T00:00:00Z', '2026-03-03T23:59:59Z', 'TODAY'],
    ['UTC', '2026-03-02T23:59:59Z', '2026-03-03T00:00:00Z', 'YESTERDAY'],
    ['UTC', '2026-03-01T23:59:59Z', '2026-03-03T00:00:00Z', 'SUN 1 MAR'],
    ['America/New_York', '2026-03-03T04:59:00Z', '2026-03-03T15:00:00Z', 'YESTERDAY'],
    ['America/New_York', '2026-03-03T05:00:00Z', '2026-03-03T15:00:00Z', 'TODAY'],
    // 8 March 2026: clocks go forward; that day is 23 hours long.
    ['America/New_York', '2026-03-08T05:00:00Z', '2026-03-09T03:59:00Z', 'TODAY'],
    ['America/New_York', '2026-03-08T16:00:00Z', '2026-03-09T04:30:00Z', 'YESTERDAY'],
    ['America/New_York', '2026-03-08T04:59:00Z', '2026-03-09T04:30:00Z', 'SAT 7 MAR'],
    // 1 November 2026: clocks go back; that day is 25 hours long.
    ['America/New_York', '2026-11-01T04:00:00Z', '2026-11-02T04:59:00Z', 'TODAY'],
    ['America/New_York', '2026-11-01T04:00:00Z', '2026-11-02T05:00:00Z', 'YESTERDAY'],
    ['UTC', '2025-12-31T12:00:00Z', '2026-01-01T12:00:00Z', 'YESTERDAY'],
  ];
  for (const [tz, row, now, label] of cases) {
    assert.equal(inZone(tz, () => f.dayLabel(at(row), Date.parse(now))), label, `${tz} ${row} at ${now}`);
  }
});

test('the 12-hour clock', () => {
  const cases = [['00:07', '12:07am'], ['12:00', '12:00pm'], ['09:05', '9:05am'], ['12:30', '12:30pm'], ['23:59', '11:59pm'], ['13:00', '1:00pm']];
  for (const [hm, want] of cases) {
    assert.equal(inZone('UTC', () => f.clock12(Date.parse(`2026-03-03T${hm}:00Z`) / 1000)), want, hm);
  }
  assert.equal(inZone('America/New_York', () => f.clock12(Date.parse('2026-03-03T05:07:00Z') / 1000)), '12:07am');
});

test('rows fall into groups by local day, in the order held', () => {
  const at = (iso) => Date.parse(iso) / 1000;
  const rows = [{ ts: at('2026-03-03T10:00:00Z') }, { ts: at('2026-03-03T01:00:00Z') }, { ts: at('2026-03-02T22:00:00Z') }];
  const now = Date.parse('2026-03-03T15:00:00Z');
  assert.deepEqual(inZone('UTC', () => f.dayGroups(rows, now).map((g) => [g.label, g.rows.length])), [['TODAY', 2], ['YESTERDAY', 1]]);
  assert.deepEqual(inZone('America/New_York', () => f.dayGroups(rows, now).map((g) => [g.label, g.rows.length])), [['TODAY', 1], ['YESTERDAY', 2]]);
});

test('notice texts', () => {
  assert.equal(f.learnedText(['Zoë']), 'Learned “Zoë” from your edit');
  assert.equal(f.learnedText(['kubectl', 'Larkfield']), 'Learned “kubectl”, “Larkfield” from your edit');
  assert.equal(f.updateNoticeText('1.2.0'), 'Orvel 1.2.0 is ready');
});

test('highlight pieces fold ASCII letters only and keep the matched text exactly', () => {
  const cases = [
    ['Save 50% now', '50%', [['Save ', false], ['50%', true], [' now', false]]],
    ['a_b and a-b', '_', [['a', false], ['_', true], ['b and a-b', false]]],
    ['C:\\Temp\\x', '\\temp', [['C:', false], ['\\Temp', true], ['\\x', false]]],
    ['İstanbul İzmir', 'izmir', [['İstanbul İzmir', false]]],
    ['İstanbul İzmir', 'İzmir', [['İstanbul ', false], ['İzmir', true]]],
    ['Hello hello', 'HELLO', [['Hello', true], [' hello', false]]],
    ['abc', '', [['abc', false]]],
    ['abc', 'x', [['abc', false]]],
  ];
  for (const [text, q, want] of cases) {
    assert.deepEqual(f.highlight(text, q).map((p) => [p.text, p.hit]), want, `${text} / ${q}`);
  }
});

test('a history preview cuts long text by characters or lines, never inside a surrogate pair', () => {
  const cases = [
    ['short text', { text: 'short text', cut: false }],
    ['x'.repeat(600), { text: 'x'.repeat(600), cut: false }],
    ['x'.repeat(601), { text: 'x'.repeat(600) + '…', cut: true }],
    ['a\nb\nc\nd\ne\nf\ng\nh', { text: 'a\nb\nc\nd\ne\nf\ng\nh', cut: false }],
    ['a\nb\nc\nd\ne\nf\ng\nh\ni', { text: 'a\nb\nc\nd\ne\nf\ng\nh…', cut: true }],
    ['\n'.repeat(20000), { text: '…', cut: true }],
    ['x'.repeat(599) + '😀', { text: 'x'.repeat(599) + '…', cut: true }],
    [null, { text: '', cut: false }],
  ];
  for (const [text, want] of cases) assert.deepEqual(f.preview(text), want, JSON.stringify(text).slice(0, 40));
});

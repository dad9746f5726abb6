// Canned answers of the hub's commands: small ones by hand (fixtures/hub) and
// the core's own answers on the demo data (fixtures/core).
import { readFileSync, readdirSync } from 'node:fs';

function readAll(folder) {
  const dir = new URL(folder, import.meta.url);
  return Object.fromEntries(readdirSync(dir).filter((f) => f.endsWith('.json'))
    .map((f) => [f.slice(0, -5), JSON.parse(readFileSync(new URL(f, dir), 'utf8'))]));
}
// Written by hand, small, to show each case.
const loaded = readAll('./fixtures/hub/');
// What the core answers on the hub demo's data, written by orvel-hub-fixtures.
const core = readAll('./fixtures/core/');
export function coreAnswer(name) {
  return structuredClone(core[name]);
}

// 15:00 UTC on Tuesday 3 March 2026: the fixtures' rows fall today, yesterday and last Friday.
export const NOW = Date.UTC(2026, 2, 3, 15, 0, 0);

// A deep copy each time, so a test may change what it gets.
export function fixture(name) {
  return structuredClone(loaded[name]);
}

// The answers of a quiet, loaded hub.
export function hubAnswers(over = {}) {
  return {
    hub_info: fixture('hub_info'),
    account_state: fixture('account_state'),
    hub_history: fixture('hub_history'),
    hub_stats: fixture('hub_stats'),
    lex_get: fixture('lex_get'),
    style_get: fixture('style_get'),
    settings_get: fixture('settings_get'),
    hub_pulse: '5:5',
    hub_toast: null,
    update_state: { state: 'idle', current: '0.9.9', busy: false },
    update_toast: null,
    bar_mics: { devices: ['Laptop mic', 'Yeti <Orb> "USB"'], current: 'Laptop mic', auto: true },
    account_refresh: fixture('account_state'),
    hub_copy: null, hub_paste: null, hub_dismiss: null, hub_win: null, learn_undo: null, settings_set: fixture('settings_get'),
    ...over,
  };
}

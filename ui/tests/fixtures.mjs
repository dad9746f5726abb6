// Canned answers of the hub's commands, read from fixtures/hub/*.json.
import { readFileSync, readdirSync } from 'node:fs';

const dir = new URL('./fixtures/hub/', import.meta.url);
const loaded = Object.fromEntries(readdirSync(dir).filter((f) => f.endsWith('.json'))
  .map((f) => [f.slice(0, -5), JSON.parse(readFileSync(new URL(f, dir), 'utf8'))]));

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

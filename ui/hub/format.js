// Pure formatting and list rules of the hub: no DOM, so node tests them directly.
import { WORDS } from './words.js';

export function keyCap(name) {
  const n = String(name);
  if (Object.hasOwn(WORDS.keys, n)) return WORDS.keys[n];
  return n ? n[0].toUpperCase() + n.slice(1) : '';
}
export function keyCaps(chord) {
  return String(chord == null ? '' : chord).split('+').filter((p) => p !== '').map(keyCap);
}
export function capsText(chord) {
  return keyCaps(chord).join(' + ');
}

const WEEKDAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
const MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

function dayKey(d) {
  return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
}
// The local calendar day of ts (unix seconds) as "TODAY", "YESTERDAY" or "TUE 3 MAR".
export function dayLabel(ts, nowMs) {
  const d = new Date(ts * 1000);
  const now = new Date(nowMs);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(d) === dayKey(now)) return 'TODAY';
  if (dayKey(d) === dayKey(yesterday)) return 'YESTERDAY';
  return `${WEEKDAYS[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]}`;
}
export function clock12(ts) {
  const d = new Date(ts * 1000);
  const h = d.getHours();
  return `${h % 12 || 12}:${String(d.getMinutes()).padStart(2, '0')}${h < 12 ? 'am' : 'pm'}`;
}
// Consecutive rows on the same local day form one group.
export function dayGroups(rows, nowMs) {
  const groups = [];
  let last = null;
  for (const row of rows) {
    const key = dayKey(new Date(row.ts * 1000));
    if (key !== last) groups.push({ label: dayLabel(row.ts, nowMs), rows: [] });
    last = key;
    groups[groups.length - 1].rows.push(row);
  }
  return groups;
}

export function learnedText(words) {
  return 'Learned ' + words.map((w) => `“${w}”`).join(', ') + ' from your edit';
}
export function updateNoticeText(version) {
  return `Orvel ${version} is ready`;
}

// ASCII-only case folding keeps every length as it is, as the core's search does.
function foldAscii(s) {
  return s.replace(/[A-Z]/g, (c) => c.toLowerCase());
}
// The text cut into pieces around the first match of the query.
// A history row's preview: at most so many characters and lines, and whether it cut.
export function preview(text, maxChars = 600, maxLines = 8) {
  const t = String(text == null ? '' : text);
  let end = Math.min(t.length, maxChars);
  let at = -1;
  for (let i = 0; i < maxLines; i++) {
    at = t.indexOf('\n', at + 1);
    if (at < 0 || at >= end) break;
    if (i === maxLines - 1) end = at;
  }
  // Never cut a surrogate pair in two.
  if (end < t.length && end > 0 && /[\uD800-\uDBFF]/.test(t[end - 1])) end -= 1;
  return end < t.length ? { text: t.slice(0, end).trimEnd() + '…', cut: true } : { text: t, cut: false };
}

export function highlight(text, query) {
  const t = String(text);
  const q = String(query || '');
  const at = q ? foldAscii(t).indexOf(foldAscii(q)) : -1;
  if (at < 0) return [{ text: t, hit: false }];
  return [
    { text: t.slice(0, at), hit: false },
    { text: t.slice(at, at + q.length), hit: true },
    { text: t.slice(at + q.length), hit: false },
  ].filter((p) => p.text !== '');
}

// Dictionary entries: the words, then the replacement rules, each in stored order.
export function dictEntries(lex, tab) {
  const words = (lex.words || []).map((w) => ({ kind: 'word', from: w, to: '' }));
  const reps = (lex.replacements || []).map(([from, to]) => ({ kind: 'replacement', from, to }));
  if (tab === 'words') return words;
  if (tab === 'replacements') return reps;
  return words.concat(reps);
}
export function snipEntries(lex) {
  return (lex.snippets || []).map(([from, to]) => ({ kind: 'snippet', from, to }));
}
export function filterEntries(entries, filter) {
  const f = String(filter || '').trim().toLowerCase();
  if (!f) return entries;
  return entries.filter((e) => `${e.from} ${e.to}`.toLowerCase().includes(f));
}
export function sortEntries(entries, sorted, locale) {
  if (!sorted) return entries;
  const collator = new Intl.Collator(locale, { sensitivity: 'base' });
  return entries.slice().sort((a, b) => collator.compare(a.from, b.from));
}

// The microphone line of General: before the list arrives, the configured one.
export function micText(mic, mics) {
  const configured = typeof mic === 'string' ? mic : '';
  if (!mics) return configured || 'System default';
  const current = mics.current || '';
  if (configured) return current || configured;
  return current ? `System default (${current})` : 'System default';
}
export function historyText(h) {
  return { day: 'For 24 hours', never: "Don't keep" }[h] || 'Forever';
}
export function audioText(days, history) {
  if (history === 'never') return 'Off';
  return { 1: '1 day', 0: 'Off' }[days] || '7 days';
}
export function themeName(t) {
  return { dark: 'Dark', system: 'Match system' }[t] || 'Light';
}

// The update line: its text, whether it turns, its button, and the busy note.
export function updateLine(up, version) {
  const u = up && typeof up === 'object' ? up : { state: 'uptodate' };
  const busy = u.busy === true;
  const check = { label: 'Check now', act: 'up-check', icon: 'refresh-cw' };
  switch (u.state) {
    case 'checking': return { text: 'Checking for updates…', spin: true, button: null, busy };
    case 'downloading': return { text: `Downloading update · ${Math.round(Number(u.pct) || 0)}%`, spin: false, button: null, busy };
    case 'ready': return { text: `Orvel v${u.version} is ready`, spin: false, button: { label: 'Restart to update', act: 'up-install' }, busy };
    case 'installing': return { text: 'Restarting to update…', spin: true, button: null, busy };
    case 'failed': {
      const msg = typeof u.msg === 'string' && u.msg ? u.msg.split('.')[0] : '';
      return { text: msg || "Couldn't update", spin: false, button: { label: 'Try again', act: 'up-check' }, busy };
    }
    default: {
      // Until the first check has answered, nothing is known to be up to date.
      const note = u.checked === false ? 'no update check yet' : 'up to date';
      return { text: `Orvel v${u.current || version || ''} · ${note}`, spin: false, button: check, busy };
    }
  }
}

// Sign-in rules.
export function emailOk(s) {
  return /^[^@\s]+@[^@\s]+\.[^@\s]+$/u.test(String(s));
}
export function codeDigits(typed) {
  return String(typed).replace(/[^0-9]/g, '').slice(0, 6);
}
export function waitLeft(sentAt, nowMs) {
  return Math.max(0, 30 - Math.floor((nowMs - sentAt) / 1000));
}
export function waitText(sentAt, nowMs) {
  const w = waitLeft(sentAt, nowMs);
  return w > 0 ? `0:${String(w).padStart(2, '0')}` : '';
}
export function helpLevel(resends) {
  return Math.min(resends, 2) + 1;
}
export function triesText(n) {
  if (typeof n !== 'number') return '';
  return n === 1 ? ' 1 try left.' : ` ${n} tries left.`;
}
// The relay's time of last use as words; anything that is no time (not a
// number, zero, or more than a day ahead) is "unknown".
export function lastSeenText(lastSeen, nowMs) {
  const n = typeof lastSeen === 'number' || (typeof lastSeen === 'string' && lastSeen.trim() !== '') ? Number(lastSeen) : NaN;
  const ms = n > 1e12 ? n : n * 1000;
  if (!Number.isFinite(ms) || ms <= 0 || ms - nowMs > 86400000) return 'unknown';
  const d = Math.floor((nowMs - ms) / 86400000);
  if (d < 1) return 'today';
  if (d === 1) return 'yesterday';
  if (d < 14) return `${d} days ago`;
  if (d < 60) return `${Math.floor(d / 7)} weeks ago`;
  return `${Math.floor(d / 30)} months ago`;
}
export function platformName(p) {
  return { windows: 'Windows', mac: 'Mac', macos: 'Mac', linux: 'Linux' }[p] || 'Device';
}
// Where the sign-in shows, given the account and the sign-in state held.
export function placement(acct, si) {
  const a = acct || { mode: 'key' };
  if (a.accounts === false) return si.where;
  if (a.mode === 'out' && !si.where) return 'full';
  if (a.mode === 'signedout' && !si.where && !si.dismissed) return 'sheet';
  if (a.mode === 'account' && si.where === 'full' && si.step !== 'done') return '';
  return si.where;
}
export function deleteAllowed(typed, email) {
  const want = String(email || '').toLowerCase();
  return want !== '' && String(typed).trim().toLowerCase() === want;
}

// What every hub screen shares: the one page state, the command call, the
// newest-answer counters, escaping with its template tag, and event delegation.

export function freshSignin() {
  return { step: 'email', where: '', email: '', code: '', shown: '', err: null, busy: false, sentAt: 0,
    resends: 0, help: 0, dismissed: false };
}

export function initialState() {
  return {
    page: 'home',
    info: { name: '', hold: 'alt+space', hands_free: 'ctrl+windows+space', dismissed: [] },
    acct: null,
    pulse: null,
    up: null,
    rows: [], more: false, query: '', searching: false, stats: { words: '0', wpm: 0, streak: 0 },
    said: new Set(), undone: new Set(), expanded: new Set(), copied: null, retrying: null, retryErr: null, loading: false,
    lex: { words: [], replacements: [], snippets: [] },
    dtab: 'all', edit: null, err: '', dq: '', dsearch: false, sort: false, focusEdit: false,
    sty: { tab: 'work', data: { picks: {}, chips: {} }, adding: false, err: '', name: '' },
    set: { open: false, tab: 'general', data: null, mics: null, modal: null, dshort: null },
    ob: null,
    si: freshSignin(),
    exported: '', importErr: '',
  };
}

export const S = initialState();

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(v) {
  return String(v == null ? '' : v).replace(/[&<>"']/g, (c) => ESC[c]);
}

// Markup that the template tag passes through unescaped: only what html`` built.
class Markup {
  constructor(s) { this.s = s; }
  toString() { return this.s; }
}
function piece(v) {
  if (v instanceof Markup) return v.s;
  if (Array.isArray(v)) return v.map(piece).join('');
  if (v == null || v === false) return '';
  return esc(v);
}
// html`<b>${x}</b>`: every value is escaped unless it is itself a html`` result.
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += piece(values[i]) + strings[i + 1];
  return new Markup(out);
}
// Icon names go into a class; keep only what an icon name can hold.
export function icon(name, extra = '') {
  return html`<i class="${'icon-' + String(name).replace(/[^a-z0-9-]/g, '') + (extra ? ' ' + extra : '')}" aria-hidden="true"></i>`;
}

export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// A sign-in step fails with an object carrying "kind"; every other failure becomes its text.
export function call(cmd, args = {}) {
  let p;
  try {
    p = Promise.resolve(window.webshell.invoke(cmd, args));
  } catch (e) {
    p = Promise.reject(e);
  }
  return p.catch((e) => {
    throw e && typeof e === 'object' && typeof e.kind === 'string' ? e : errText(e);
  });
}
// Fire and forget.
export function send(cmd, args = {}) {
  call(cmd, args).catch(() => {});
}

// Request counters: only the newest request of a kind may draw.
const seq = new Map();
export function ticket(kind) {
  const n = (seq.get(kind) || 0) + 1;
  seq.set(kind, n);
  return () => seq.get(kind) === n;
}
// Whether nothing of this kind started since now.
export function watch(kind) {
  const n = seq.get(kind) || 0;
  return () => (seq.get(kind) || 0) === n;
}

// Delegation: elements name their handler in data-act (click), data-in (input),
// data-key (keydown) or data-change (change).
const handlers = { click: {}, input: {}, keydown: {}, change: {} };
const ATTR = { click: 'act', input: 'in', keydown: 'key', change: 'change' };
export function on(type, name, fn) {
  handlers[type][name] = fn;
}
export function delegate(root) {
  for (const type of Object.keys(handlers)) {
    root.addEventListener(type, (e) => {
      const attr = ATTR[type];
      const el = e.target && e.target.closest ? e.target.closest(`[data-${attr}]`) : null;
      if (!el) return;
      const fn = handlers[type][el.dataset[attr]];
      if (fn) fn(el, e);
    });
  }
}

export const $ = (id) => document.getElementById(id);

// Puts the caret at the end of an input and focuses it.
export function focusEnd(el) {
  if (!el || el.disabled || el === document.activeElement) return;
  el.focus({ preventScroll: true });
  if (typeof el.value === 'string' && el.setSelectionRange) {
    try { el.setSelectionRange(el.value.length, el.value.length); } catch { /* email fields */ }
  }
}

// Redraws patch the page in place instead of replacing it: an element that is
// still there keeps its node, so the focus, the caret and selection of a field,
// what is being typed and every scroll position stay as they are, and markup
// that did not change touches nothing. Children are matched by kind, tag and key
// (id, data-row or data-k), so a row that moves keeps its node.
const keyOf = (n) => (n.nodeType === 1 ? n.id || n.getAttribute('data-row') || n.getAttribute('data-k') || '' : '');
const sameKind = (a, b) => a.nodeType === b.nodeType && a.nodeName === b.nodeName && keyOf(a) === keyOf(b);

function patchAttrs(el, want) {
  for (const a of Array.from(el.attributes)) {
    if (!want.hasAttribute(a.name)) el.removeAttribute(a.name);
  }
  for (const a of Array.from(want.attributes)) {
    if (el.getAttribute(a.name) === a.value) continue;
    el.setAttribute(a.name, a.value);
    // The page set a new value: show it (a value it did not change is left as typed).
    if (a.name === 'value' && el.tagName === 'INPUT') el.value = a.value;
  }
  if (el.tagName === 'INPUT' && el.hasAttribute('value') !== want.hasAttribute('value') && !want.hasAttribute('value')) el.value = '';
}

function patchNode(el, want) {
  if (el.nodeType !== 1) {
    if (el.nodeValue !== want.nodeValue) el.nodeValue = want.nodeValue;
    return;
  }
  patchAttrs(el, want);
  if (el.tagName === 'TEXTAREA') {
    if (el.defaultValue !== want.defaultValue) {
      el.defaultValue = want.defaultValue;
      el.value = want.defaultValue;
    }
    return;
  }
  patchChildren(el, want);
}

function patchChildren(el, want) {
  const wanted = Array.from(want.childNodes);
  const keys = new Set(wanted.map(keyOf).filter(Boolean));
  for (let i = 0; i < wanted.length; i++) {
    const w = wanted[i];
    // Keyed old nodes that are gone go first, so they never stand in for another.
    let o = el.childNodes[i];
    while (o && keyOf(o) && !keys.has(keyOf(o))) {
      o.remove();
      o = el.childNodes[i];
    }
    if (o && sameKind(o, w)) {
      patchNode(o, w);
      continue;
    }
    const k = keyOf(w);
    let found = null;
    if (k) {
      for (let j = i + 1; j < el.childNodes.length; j++) {
        if (sameKind(el.childNodes[j], w)) {
          found = el.childNodes[j];
          break;
        }
      }
    }
    if (found) {
      el.insertBefore(found, o || null);
      patchNode(found, w);
    } else {
      el.insertBefore(w, o || null);
    }
  }
  while (el.childNodes.length > wanted.length) el.lastChild.remove();
}

const scratch = document.createElement('template');
// Brings el's content to the markup; the focused control keeps its focus.
export function put(el, markup) {
  if (!el) return;
  const had = document.activeElement;
  scratch.innerHTML = String(markup);
  patchChildren(el, scratch.content);
  scratch.innerHTML = '';
  // A node that moved among its siblings lost the focus on the way.
  if (had && had !== document.activeElement && had.isConnected && el.contains(had)) had.focus({ preventScroll: true });
}

// Whether no control holds the focus (a redraw may then place it).
export function focusFree() {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement || !a.isConnected;
}

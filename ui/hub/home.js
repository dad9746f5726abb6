// Home: the greeting, the hero, the history grouped by day with search, paging
// and per-row actions, and the statistics.
import { S, $, html, icon, on, call, send, ticket, watch, focusEnd, put } from './core.js';
import { keyCaps, capsText, dayGroups, clock12, highlight, preview } from './format.js';
import { draw, openSettings } from './links.js';

const PAGE_END = 240;

function caps(chord) {
  return html`${keyCaps(chord).map((k, i) => html`${i ? ' + ' : ''}<b>${k}</b>`)}`;
}
export function keyBoxes(chord) {
  return html`<span class="keys">${keyCaps(chord).map((k) => html`<kbd>${k}</kbd>`)}</span>`;
}

export function shownText(row) {
  return S.undone.has(row.id) ? row.raw : row.text;
}

function lit(text) {
  return html`${highlight(text, S.query).map((p) => (p.hit ? html`<mark>${p.text}</mark>` : p.text))}`;
}

function rowHtml(row) {
  const when = html`<div class="when">${clock12(row.ts)}</div>`;
  const app = row.app ? html`<div class="app">${row.app}</div>` : '';
  if (row.failed) {
    let body;
    if (S.retrying === row.id) body = html`<span class="spin">${icon('loader-circle')}</span> Turning it into text…`;
    else body = html`${icon('circle-alert', 'bad')} Not transcribed <span class="dot">·</span> <a data-act="retry" data-arg="${row.id}" title="Turn the saved recording into text again" tabindex="0" role="button">Retry</a>`;
    const err = S.retryErr === row.id && S.retrying !== row.id ? html`<div class="rowerr">Could not reach the speech service</div>` : '';
    return html`<div class="row failed" data-row="${row.id}">${when}<div class="main"><div class="text">${body}</div>${app}${err}</div></div>`;
  }
  const undone = S.undone.has(row.id);
  const said = S.said.has(row.id);
  const copied = S.copied === row.id;
  const sticky = said || copied || undone;
  const note = undone ? html`<div class="undone">${icon('check')} Your exact words, copied. Paste them over the AI version. <a data-act="redo" data-arg="${row.id}" tabindex="0" role="button">Back to AI version</a></div>` : '';
  const panel = said ? html`<div class="said"><div class="cap">WHAT YOU SAID</div><div class="raw">${row.raw}</div></div>` : '';
  const copy = copied ? html`<button type="button" class="rb on" data-act="copy" data-arg="${row.id}" title="Copied">${icon('check')}</button>`
    : html`<button type="button" class="rb" data-act="copy" data-arg="${row.id}" title="Copy">${icon('copy')}</button>`;
  let undo = '';
  if (row.edited && !undone) undo = html`<button type="button" class="rb" data-act="undo" data-arg="${row.id}" title="Undo AI edit">${icon('undo-2')}</button>`;
  else if (row.edited) undo = html`<button type="button" class="rb on" title="Your exact words">${icon('check')}</button>`;
  // A long text shows a preview; the whole of it is one click away.
  const whole = S.expanded.has(row.id);
  const shown = whole ? { text: shownText(row), cut: false } : preview(shownText(row));
  const more = shown.cut || whole ? html` <a class="more" data-act="row-more" data-arg="${row.id}" tabindex="0" role="button">${whole ? 'Show less' : 'Show all'}</a>` : '';
  return html`<div class="${'row' + (sticky ? ' sticky' : '')}" data-row="${row.id}">${when}<div class="main"><div class="text">${lit(shown.text)}</div>${more}${app}${note}${panel}</div>
    <div class="acts">${copy}<button type="button" class="rb" data-act="paste" data-arg="${row.id}" title="Paste again">${icon('clipboard-paste')}</button><button type="button" class="${'rb' + (said ? ' on' : '')}" data-act="said" data-arg="${row.id}" title="Show what you said">${icon('message-square-text')}</button>${undo}</div></div>`;
}

export function groupsHtml() {
  if (S.rows.length === 0) {
    if (S.query) return html`<div class="empty">${icon('search')}<div class="title">Nothing found</div><div class="sub">No dictations match “<bdi>${S.query}</bdi>”.</div></div>`;
    return html`<div class="empty">${icon('mic')}<div class="title">No dictations yet</div><div class="sub">${S.info.hold_missing ? html`Tap ${capsText(S.info.hands_free)} in any app, speak, and tap it again.` : html`Hold ${capsText(S.info.hold)} in any app and speak.`} What you say shows up here.</div></div>`;
  }
  return html`${dayGroups(S.rows, Date.now()).map((g) => html`<section class="group" data-k="${'day:' + g.label}"><div class="label"><span>${g.label}</span>${S.searching ? '' : html`<span class="ic" data-act="search-open" title="Search" tabindex="0" role="button">${icon('search')}</span>`}</div>${g.rows.map(rowHtml)}</section>`)}`;
}

function heroHtml() {
  if (S.info.dismissed.includes('home-hero')) return '';
  return html`<div class="hero"><button type="button" class="x" data-act="dismiss" data-arg="home-hero" title="Dismiss">${icon('x')}</button>
    <h2>Talk, don't type.</h2>
    <p>${S.info.hold_missing ? html`Tap ${caps(S.info.hands_free)} in any app, speak, and tap it again.` : html`Hold ${caps(S.info.hold)} in any app, speak, and let go.`} Orvel tidies it up and types it for you.</p>
    <button type="button" class="light" data-act="shortcuts">See all shortcuts</button></div>`;
}

export function renderHome() {
  const name = S.info.name ? `, ${S.info.name}` : '';
  const search = S.searching ? html`<div class="search">${icon('search')}<input id="q" type="text" placeholder="Search" data-in="q" value="${S.query}" autocomplete="off"><span class="ic" data-act="search-close" title="Close search (Esc)" tabindex="0" role="button">${icon('x')}</span></div>` : '';
  return html`<div class="home"><h1>Welcome back${name}</h1><div class="grid"><div class="left">${heroHtml()}${search}<div id="groups">${groupsHtml()}</div></div>
    <aside class="right"><div class="stats">
      <div class="stat"><b>${S.stats.words}</b><span>total words</span></div>
      <div class="stat"><b>${S.stats.wpm}</b><span>wpm</span></div>
      <div class="stat"><b>${S.stats.streak}</b><span>day streak</span></div></div>
      <div class="tip"><b>Hands-free</b><p>Tap ${keyBoxes(S.info.hands_free)} to keep listening without holding. Tap again to finish${S.info.hold_missing ? '.' : ', Esc to cancel.'}</p></div></aside></div></div>`;
}

export function drawGroups() {
  const g = $('groups');
  if (!g || S.page !== 'home' || S.ob || S.si.where === 'full') return;
  put(g, groupsHtml());
}

export function focusHome() {
  if (S.searching) focusEnd($('q'));
}

function takePage(page) {
  S.rows = Array.isArray(page && page.rows) ? page.rows : [];
  S.more = !!(page && page.more);
}
// The first page for the query held; only the newest answer is kept.
export function loadRows() {
  const fresh = ticket('rows');
  S.loading = false;
  return call('hub_history', { query: S.query, offset: 0 }).then((page) => {
    if (fresh()) takePage(page);
  });
}
export function loadStats() {
  return call('hub_stats').then((st) => {
    if (st && typeof st === 'object') S.stats = { words: st.words, wpm: st.wpm, streak: st.streak };
  });
}
export function refreshHome() {
  return Promise.allSettled([loadRows(), loadStats()]).then(() => {
    if (S.page === 'home' && !S.ob) draw(true);
  });
}

function loadMore() {
  if (S.loading || !S.more) return;
  S.loading = true;
  const same = watch('rows');
  call('hub_history', { query: S.query, offset: S.rows.length }).then((page) => {
    if (!same()) return;
    S.rows = S.rows.concat(Array.isArray(page && page.rows) ? page.rows : []);
    S.more = !!(page && page.more);
    drawGroups();
  }, () => {}).finally(() => {
    if (same()) S.loading = false;
  });
}
export function onCardScroll() {
  if (S.page !== 'home' || S.ob || S.si.where === 'full') return;
  const card = $('card');
  if (card.scrollTop + card.clientHeight >= card.scrollHeight - PAGE_END) loadMore();
}

const rowOf = (el) => S.rows.find((r) => String(r.id) === el.dataset.arg);

let copyTimer = null;
on('click', 'copy', (el) => {
  const row = rowOf(el);
  if (!row) return;
  call('hub_copy', { text: shownText(row) }).then(() => {
    S.copied = row.id;
    drawGroups();
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => {
      if (S.copied === row.id) S.copied = null;
      drawGroups();
    }, 1500);
  }, () => {});
});
on('click', 'row-more', (el) => {
  const row = rowOf(el);
  if (!row) return;
  if (S.expanded.has(row.id)) S.expanded.delete(row.id);
  else S.expanded.add(row.id);
  drawGroups();
});
on('click', 'paste', (el) => {
  const row = rowOf(el);
  if (row) send('hub_paste', { text: shownText(row) });
});
on('click', 'said', (el) => {
  const row = rowOf(el);
  if (!row) return;
  if (S.said.has(row.id)) S.said.delete(row.id);
  else S.said.add(row.id);
  drawGroups();
});
on('click', 'undo', (el) => {
  const row = rowOf(el);
  if (!row) return;
  call('hub_copy', { text: row.raw }).then(() => {
    S.undone.add(row.id);
    drawGroups();
  }, () => {});
});
on('click', 'redo', (el) => {
  const row = rowOf(el);
  if (!row) return;
  call('hub_copy', { text: row.text }).then(() => {
    S.undone.delete(row.id);
    drawGroups();
  }, () => {});
});
on('click', 'retry', (el) => {
  const row = rowOf(el);
  if (!row || S.retrying === row.id) return;
  S.retrying = row.id;
  S.retryErr = null;
  drawGroups();
  call('hub_retry', { id: row.id }).then(() => {
    S.retrying = null;
    return loadRows().catch(() => {});
  }, () => {
    S.retrying = null;
    S.retryErr = row.id;
  }).then(drawGroups);
});
on('click', 'dismiss', (el) => {
  const id = el.dataset.arg;
  if (!S.info.dismissed.includes(id)) S.info.dismissed = S.info.dismissed.concat([id]);
  send('hub_dismiss', { id });
  draw(true);
});
on('click', 'shortcuts', () => openSettings('general'));
on('click', 'search-open', () => {
  S.searching = true;
  draw(true);
});
export function closeSearch() {
  S.searching = false;
  S.query = '';
  draw(true);
  loadRows().then(drawGroups, () => {});
}
on('click', 'search-close', closeSearch);
on('input', 'q', (el) => {
  S.query = el.value;
  loadRows().then(drawGroups, () => {});
});

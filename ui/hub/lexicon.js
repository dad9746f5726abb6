// Dictionary and Snippets: list, filter, sort, the inline editor, the heroes and import.
import { S, $, html, icon, on, call, send, focusEnd, errText, put } from './core.js';
import { dictEntries, snipEntries, filterEntries, sortEntries } from './format.js';
import { draw } from './links.js';

export const IMPORT_LIMIT = 1024 * 1024;
export const TOO_BIG = 'That file is too big. Import files up to 1 MiB.';

export function loadLex() {
  return call('lex_get').then((lex) => { S.lex = normalLex(lex); });
}
function normalLex(lex) {
  const l = lex && typeof lex === 'object' ? lex : {};
  return { words: Array.isArray(l.words) ? l.words : [], replacements: Array.isArray(l.replacements) ? l.replacements : [],
    snippets: Array.isArray(l.snippets) ? l.snippets : [] };
}
export function clearLexUi() {
  S.edit = null;
  S.err = '';
  S.dq = '';
  S.dsearch = false;
  S.sort = false;
  S.importErr = '';
}

const isDict = () => S.page === 'dictionary';

function entries() {
  const all = isDict() ? dictEntries(S.lex, S.dtab) : snipEntries(S.lex);
  return sortEntries(filterEntries(all, S.dq), S.sort, navigator.language);
}

function editorHtml() {
  const e = S.edit;
  const err = S.err ? html`<div class="ederr" role="alert">${S.err}</div>` : '';
  if (e.kind === 'snippet' || (e.kind === 'new' && !isDict())) {
    return html`<div class="editor snip" data-k="editor"><label><span class="cap">SAY</span><input id="ed-from" type="text" value="${e.from}" data-in="ed-from" data-key="ed-enter" autocomplete="off"></label>
      <span class="arrow">→</span><label><span class="cap">TYPE</span><textarea id="ed-to" rows="3" data-in="ed-to" data-key="ed-ctrl-enter">${e.to}</textarea></label>
      <div class="btns"><button type="button" class="plain" data-act="ed-cancel">Cancel</button><button type="button" class="dark" data-act="ed-save">Save</button></div>${err}</div>`;
  }
  return html`<div class="editor" data-k="editor"><label><span class="cap">WORD</span><input id="ed-from" type="text" value="${e.from}" data-in="ed-from" data-key="ed-enter" autocomplete="off"></label>
    <span class="arrow">→</span><label><span class="cap">REPLACE WITH (OPTIONAL)</span><input id="ed-to" type="text" value="${e.to}" placeholder="Leave empty to just teach the spelling" data-in="ed-to" data-key="ed-enter" autocomplete="off"></label>
    <div class="btns"><button type="button" class="plain" data-act="ed-cancel">Cancel</button><button type="button" class="dark" data-act="ed-save">Save</button></div>${err}</div>`;
}

function emptyHtml() {
  const f = S.dq.trim();
  let title;
  let text;
  if (f) {
    title = 'Nothing found';
    text = html`No ${isDict() ? 'entries' : 'snippets'} match “<bdi>${S.dq}</bdi>”.`;
  } else if (!isDict()) {
    title = 'No snippets yet';
    text = 'Save text you type often and give it a short name to say.';
  } else if (S.dtab === 'replacements') {
    title = 'No replacements yet';
    text = 'Add a word with a replacement to swap one phrase for another.';
  } else {
    title = 'No words yet';
    text = 'Add names and terms Orvel should always spell right.';
  }
  return html`<div class="empty">${icon(f ? 'search' : isDict() ? 'book-a' : 'scissors')}<div class="title">${title}</div><div class="sub">${text}</div></div>`;
}

const sameEntry = (a, b) => a && b && a.kind === b.kind && a.from === b.from;

export function listHtml() {
  const list = entries();
  const rows = [];
  if (S.edit && S.edit.kind === 'new') rows.push(editorHtml());
  for (const e of list) {
    if (S.edit && S.edit.kind !== 'new' && sameEntry({ kind: S.edit.kind, from: S.edit.key }, e)) {
      rows.push(editorHtml());
      continue;
    }
    const to = e.kind === 'word' ? '' : html`<span class="arrow">→</span><span class="to">${e.to}</span>`;
    rows.push(html`<div class="${'lrow ' + e.kind}" data-k="${e.kind + ':' + e.from}"><span class="from">${e.from}</span>${to}<span class="acts">
      <button type="button" class="rb" data-act="ed-open" data-kind="${e.kind}" data-arg="${e.from}" title="Edit">${icon('pencil')}</button>
      <button type="button" class="rb" data-act="ed-delete" data-kind="${e.kind}" data-arg="${e.from}" title="Delete">${icon('trash-2')}</button></span></div>`);
  }
  if (list.length === 0 && !(S.edit && S.edit.kind === 'new')) rows.push(emptyHtml());
  const importErr = S.importErr ? html`<div class="ederr" role="alert">${S.importErr}</div>` : '';
  return html`${importErr}${rows}`;
}

function heroHtml() {
  if (isDict()) {
    if (S.info.dismissed.includes('dict-hero')) return '';
    return html`<div class="hero"><button type="button" class="x" data-act="dismiss" data-arg="dict-hero" title="Dismiss">${icon('x')}</button>
      <h2>Teach Orvel <i>your</i> words.</h2><p>Add names, <b>company terms and jargon</b> once, and Orvel spells them right every time. Add a replacement to swap one phrase for another.</p>
      <div class="herorow"><button type="button" class="light" data-act="ed-new">Add new word</button>${S.lex.words.slice(0, 3).map((w) => html`<span class="chip"><span class="ct">${w}</span></span>`)}</div></div>`;
  }
  if (S.info.dismissed.includes('snip-hero')) return '';
  return html`<div class="hero blue"><button type="button" class="x" data-act="dismiss" data-arg="snip-hero" title="Dismiss">${icon('x')}</button>
    <h2>Say a few words, get the <i>whole</i> thing.</h2><p>Save text you write often, then say its short name and Orvel types the full text.</p>
    <div class="examples"><div class="ex"><span>“my sign off”</span><span class="arrow">→</span><span>Best regards, Tobin</span></div>
    <div class="ex"><span>“company details”</span><span class="arrow">→</span><span>LARKFIELD (Reg. 08124467) · Leeds</span></div></div>
    <button type="button" class="light" data-act="ed-new">Add new snippet</button></div>`;
}

export function renderLexicon() {
  const dict = isDict();
  const tabs = dict ? [['all', 'All'], ['words', 'Words'], ['replacements', 'Replacements']] : [['all', 'All']];
  const sortTitle = S.sort ? 'Sorted A to Z. Click for your own order' : 'Sort A to Z';
  const filter = S.dsearch ? html`<div class="search">${icon('search')}<input id="dq" type="text" placeholder="Search" value="${S.dq}" data-in="dq" autocomplete="off"></div>` : '';
  return html`<div class="lex"><div class="head"><h1>${dict ? 'Dictionary' : 'Snippets'}</h1><span class="btns">
    <button type="button" class="plain" data-act="import">${icon('upload')} Import</button><button type="button" class="dark" data-act="ed-new">Add new</button></span></div>
    <div class="tabs">${tabs.map(([id, label]) => html`<span class="${'tab' + ((dict ? S.dtab : 'all') === id ? ' on' : '')}" data-act="dtab" data-arg="${id}" tabindex="0" role="tab">${label}</span>`)}
    <span class="spacer"></span><span class="${'ic' + (S.dsearch ? ' on' : '')}" data-act="dfilter" title="Search" tabindex="0" role="button">${icon('search')}</span>
    <span class="${'ic' + (S.sort ? ' on' : '')}" data-act="dsort" title="${sortTitle}" tabindex="0" role="button">${icon('arrow-down-a-z')}</span></div>
    ${heroHtml()}${filter}<div id="lexlist" class="list">${listHtml()}</div></div>`;
}

export function drawList() {
  const l = $('lexlist');
  put(l, listHtml());
}

export function focusLexicon() {
  if (!S.focusEdit) return;
  S.focusEdit = false;
  if (S.edit) focusEnd($('ed-from'));
  else if (S.dsearch) focusEnd($('dq'));
}

function openEditor(edit) {
  S.edit = edit;
  S.err = '';
  drawList();
  focusEnd($('ed-from'));
}
on('click', 'ed-new', () => openEditor({ kind: 'new', key: '', from: '', to: '' }));
on('click', 'ed-open', (el) => {
  const kind = el.dataset.kind;
  const from = el.dataset.arg;
  let to = '';
  if (kind === 'replacement') to = (S.lex.replacements.find((r) => r[0] === from) || [])[1] || '';
  if (kind === 'snippet') to = (S.lex.snippets.find((r) => r[0] === from) || [])[1] || '';
  openEditor({ kind, key: from, from, to });
});
export function closeEditor() {
  S.edit = null;
  S.err = '';
  drawList();
}
on('click', 'ed-cancel', closeEditor);
on('input', 'ed-from', (el) => { if (S.edit) S.edit.from = el.value; });
on('input', 'ed-to', (el) => { if (S.edit) S.edit.to = el.value; });

function save() {
  const e = S.edit;
  if (!e) return;
  const fresh = e.kind === 'new';
  const req = isDict()
    ? call('dict_save', { oldKind: fresh ? null : e.kind, oldFrom: fresh ? null : e.key, from: e.from, to: e.to })
    : call('snip_save', { old: fresh ? null : e.key, cue: e.from, text: e.to });
  req.then((lex) => {
    S.lex = normalLex(lex);
    S.edit = null;
    S.err = '';
    draw();
  }, (err) => {
    if (S.edit !== e) return;
    S.err = errText(err);
    drawList();
  });
}
on('click', 'ed-save', save);
on('keydown', 'ed-enter', (el, ev) => {
  if (ev.key !== 'Enter') return;
  ev.preventDefault();
  save();
});
on('keydown', 'ed-ctrl-enter', (el, ev) => {
  if (ev.key === 'Enter' && ev.ctrlKey) {
    ev.preventDefault();
    save();
  }
});
on('click', 'ed-delete', (el) => {
  const req = isDict() ? call('dict_delete', { kind: el.dataset.kind, from: el.dataset.arg }) : call('snip_delete', { cue: el.dataset.arg });
  req.then((lex) => {
    S.lex = normalLex(lex);
    S.edit = null;
    S.err = '';
    draw();
  }, () => {});
});
on('click', 'dtab', (el) => {
  if (!isDict()) return;
  S.dtab = el.dataset.arg;
  S.edit = null;
  S.err = '';
  draw();
});
on('click', 'dfilter', () => {
  S.dsearch = !S.dsearch;
  if (!S.dsearch) S.dq = '';
  S.focusEdit = S.dsearch;
  draw();
});
on('input', 'dq', (el) => {
  S.dq = el.value;
  drawList();
});
on('click', 'dsort', () => {
  S.sort = !S.sort;
  draw();
});

// Import through the hidden file chooser; it is emptied before the file is
// read so the same file can be chosen again.
on('click', 'import', () => {
  S.importErr = '';
  $('file').click();
});
export function installImport() {
  const input = $('file');
  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    const cmd = isDict() ? 'dict_import' : 'snip_import';
    const shown = () => { if (S.page === 'dictionary' || S.page === 'snippets') draw(); };
    if (file.size > IMPORT_LIMIT) {
      S.importErr = TOO_BIG;
      shown();
      return;
    }
    file.text().then((text) => call(cmd, { text })).then((lex) => {
      S.lex = normalLex(lex);
      S.importErr = '';
      shown();
    }, (err) => {
      S.importErr = errText(err);
      shown();
    });
  });
}

// Escape: the editor first, then the filter box.
export function lexEscape() {
  if (S.page !== 'dictionary' && S.page !== 'snippets') return false;
  if (S.edit) {
    closeEditor();
    return true;
  }
  if (S.dsearch) {
    S.dsearch = false;
    S.dq = '';
    draw();
    return true;
  }
  return false;
}


// Style: the writing style per application category and which apps count for it.
import { S, $, html, icon, on, call, focusEnd, errText } from './core.js';
import { draw } from './links.js';

const TABS = [
  ['personal', 'Personal messages', 'This style is used in personal chats'],
  ['work', 'Work messages', 'This style is used in work chats'],
  ['email', 'Email', 'This style is used in email'],
  ['other', 'Other', 'This style is used everywhere else'],
];
export const CARDS = [
  ['formal', 'Formal.', 'Caps + Punctuation', "Hi, are you free for a call tomorrow? Let's do 3pm if that works for you."],
  ['casual', 'Casual', 'Caps + Less punctuation', "Hi are you free for a call tomorrow? Let's do 3pm if that works for you"],
  ['verycasual', 'very casual', 'No Caps + Less punctuation', "hi are you free for a call tomorrow? let's do 3pm if that works for you"],
];

function normal(v) {
  const d = v && typeof v === 'object' ? v : {};
  return { picks: d.picks && typeof d.picks === 'object' ? d.picks : {}, chips: d.chips && typeof d.chips === 'object' ? d.chips : {} };
}
export function loadStyles() {
  return call('style_get').then((v) => { S.sty.data = normal(v); });
}

export function renderStyle() {
  const t = S.sty;
  const tab = TABS.find((x) => x[0] === t.tab) || TABS[1];
  const chips = Array.isArray(t.data.chips[t.tab]) ? t.data.chips[t.tab] : [];
  let add = '';
  if (t.tab !== 'other') {
    add = t.adding ? html`<span class="chip input"><input id="sty-name" type="text" placeholder="App or window name contains…" value="${t.name}" data-in="sty-name" data-key="sty-key" autocomplete="off"></span>`
      : html`<span class="chip add" data-act="sty-add" title="Add an app" tabindex="0" role="button">+</span>`;
  }
  const sub = t.tab === 'other' ? 'Pick how your words should read in every app that is not in the other tabs.'
    : 'Pick how your words should read here. Change which apps count from the + button.';
  const picked = t.data.picks[t.tab];
  return html`<div class="style"><h1>Style</h1>
    <div class="tabs">${TABS.map(([id, label]) => html`<span class="${'tab' + (id === t.tab ? ' on' : '')}" data-act="sty-tab" data-arg="${id}" tabindex="0" role="tab">${label}</span>`)}</div>
    <div class="band"><div class="lead"><h2>${tab[2]}</h2><p>${sub}</p></div>
      <div class="chips"><div class="chiprow">${chips.map((c) => html`<span class="chip" tabindex="0"><span class="ct">${c}</span><span class="rm" data-act="sty-rm" data-arg="${c}" title="${'Remove ' + c}" role="button">${icon('x')}</span></span>`)}${add}</div>
      ${t.err ? html`<div class="ederr" role="alert">${t.err}</div>` : ''}</div></div>
    <div class="cards">${CARDS.map(([id, name, desc, sample], i) => html`<div class="${'scard' + (picked === id ? ' on' : '')}" data-act="sty-pick" data-arg="${id}" tabindex="0" role="button">
      <div class="name">${name}</div><div class="desc">${desc}</div><div class="bubble">${sample}</div><span class="${'avatar a' + i}"></span></div>`)}</div></div>`;
}

export function focusStyle() {
  if (S.sty.adding) focusEnd($('sty-name'));
}

const replace = (v) => { S.sty.data = normal(v); };
on('click', 'sty-tab', (el) => {
  Object.assign(S.sty, { tab: el.dataset.arg, adding: false, err: '', name: '' });
  draw();
});
on('click', 'sty-pick', (el) => {
  call('style_pick', { cat: S.sty.tab, card: el.dataset.arg }).then((v) => { replace(v); draw(); }, () => {});
});
on('click', 'sty-rm', (el, ev) => {
  ev.stopPropagation();
  call('style_remove', { cat: S.sty.tab, name: el.dataset.arg }).then((v) => { replace(v); draw(); }, () => {});
});
on('click', 'sty-add', () => {
  S.sty.adding = true;
  S.sty.err = '';
  draw();
});
on('input', 'sty-name', (el) => { S.sty.name = el.value; });
on('keydown', 'sty-key', (el, ev) => {
  if (ev.key === 'Enter') {
    ev.preventDefault();
    const name = el.value;
    const cat = S.sty.tab;
    call('style_add', { cat, name }).then((v) => {
      replace(v);
      Object.assign(S.sty, { adding: false, err: '', name: '' });
    }, (err) => {
      Object.assign(S.sty, { adding: true, err: errText(err), name });
    }).then(() => draw());
  } else if (ev.key === 'Escape') {
    ev.preventDefault();
    ev.stopPropagation();
    Object.assign(S.sty, { adding: false, err: '', name: '' });
    draw();
  }
});

// Redraws keep the person's place: the focus, the caret and selection, what is
// typed and the scroll positions; the countdown, the dialogs and the keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubSuite } from './common.mjs';
import { fixture } from '../fixtures.mjs';

const env = hubSuite();

// Every poll round brings a new dictation's marker and a new account record
// (a device's last_seen), neither of which changes what the screens show.
function restless() {
  let n = 0;
  return {
    hub_pulse: () => `5:${++n}`,
    account_state: () => ({ ...fixture('account_state'), device_id: `dev-${n}` }),
  };
}
const focusState = (hub) => hub.page.evaluate(() => {
  const a = document.activeElement;
  return { id: a.id, value: a.value, start: a.selectionStart, end: a.selectionEnd };
});
async function select(hub, sel, start, end) {
  await hub.page.$eval(sel, (e, [s, f]) => e.setSelectionRange(s, f), [start, end]);
}

test('the caret and selection stay in every field across poll rounds that change the account and the history', async () => {
  const cases = [
    { name: 'the Dictionary editor', hash: '#dictionary', open: '.head [data-act="ed-new"]', field: '#ed-from' },
    { name: 'the Snippets editor', hash: '#snippets', open: '.head [data-act="ed-new"]', field: '#ed-to' },
    { name: 'the lexicon filter', hash: '#dictionary', open: '[data-act="dfilter"]', field: '#dq' },
    { name: 'the Home search', hash: '', open: '[data-act="search-open"]', field: '#q' },
    { name: 'the language search', hash: '#settings-general', open: '[data-act="modal"][data-arg="lang"]', field: '#lang-q' },
  ];
  for (const c of cases) {
    const hub = await env.open(restless(), { hash: c.hash });
    await hub.page.click(c.open);
    await hub.settle();
    await hub.page.click(c.field);
    await hub.page.keyboard.type('Larkfield');
    await select(hub, c.field, 2, 5);
    await hub.tick(3000);
    assert.ok(hub.callsOf('hub_pulse').length >= 3, `${c.name}: the poll ran`);
    assert.deepEqual(await focusState(hub), { id: c.field.slice(1), value: 'Larkfield', start: 2, end: 5 }, c.name);
    await hub.page.keyboard.type('X');
    assert.equal(await hub.page.$eval(c.field, (e) => e.value), 'LaXield', `${c.name}: typing replaces the selection`);
    await hub.done();
  }
});

test('a poll round that changes nothing the person sees touches nothing; the Settings body keeps its scroll', async () => {
  const hub = await env.open(restless(), { hash: '#settings-data' });
  await hub.page.evaluate(() => {
    window.__changes = 0;
    const seen = new MutationObserver((list) => { window.__changes += list.length; });
    for (const id of ['card', 'overlay', 'rail']) seen.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await hub.page.$eval('.sbody', (e) => { e.scrollTop = 200; });
  await hub.tick(3000);
  assert.ok(hub.callsOf('account_state').length >= 3);
  assert.equal(await hub.page.evaluate(() => window.__changes), 0);
  assert.equal(await hub.page.$eval('.sbody', (e) => e.scrollTop), 200);
  await hub.done();
});

test('a refused save keeps the editor, its fields, the focus and the caret, and shows the refusal', async () => {
  const cases = [
    { hash: '#dictionary', cmd: 'dict_save', field: '#ed-from', key: 'Enter' },
    { hash: '#snippets', cmd: 'snip_save', field: '#ed-to', key: 'Control+Enter' },
  ];
  for (const c of cases) {
    const hub = await env.open({ [c.cmd]: { fail: 'That is already there.' } }, { hash: c.hash });
    await hub.page.click('.head [data-act="ed-new"]');
    await hub.page.click(c.field);
    await hub.page.keyboard.type('Tobin');
    await select(hub, c.field, 2, 2);
    await hub.page.keyboard.press(c.key);
    await hub.settle();
    assert.match(await hub.text('.editor'), /That is already there\./);
    assert.deepEqual(await focusState(hub), { id: c.field.slice(1), value: 'Tobin', start: 2, end: 2 }, c.hash);
    await hub.page.keyboard.type('b');
    assert.equal(await hub.page.$eval(c.field, (e) => e.value), 'Tobbin');
    await hub.done();
  }
});

async function signedOut(more = {}) {
  return env.open({ ...restless(), account_state: () => ({ mode: 'out', accounts: true, email: '', device_id: '' }), account_send_code: null, ...more });
}

test('the code step: a focused button in the help box keeps the focus while the countdown runs', async () => {
  const hub = await signedOut();
  await hub.page.fill('#si-email', 'sam@example.com');
  await hub.page.click('[data-act="si-send"]');
  await hub.settle();
  assert.match(await hub.text('#si-help'), /ask for a new one in 0:\d\d/);
  await hub.tick(31000, 500);
  await hub.page.click('[data-act="si-nocode"]');
  await hub.page.focus('#si-help [data-act="si-resend"]');
  await hub.page.evaluate(() => { window.__kept = document.activeElement; });
  await hub.tick(3000);
  assert.equal(await hub.page.evaluate(() => window.__kept === document.activeElement && document.activeElement.dataset.act), 'si-resend');
  // A resend starts a countdown again; the code field keeps what is typed.
  await hub.page.click('[data-act="si-resend"]');
  await hub.settle();
  await hub.page.focus('#si-code');
  await hub.page.keyboard.type('12');
  await hub.tick(3000);
  assert.deepEqual(await focusState(hub), { id: 'si-code', value: '12', start: 2, end: 2 });
  await hub.done();
});

test('typing into the e-mail field while the page polls keeps every character where it was typed', async () => {
  const hub = await signedOut();
  await hub.page.click('#si-email');
  for (const part of ['sam', '@example', '.com']) {
    await hub.page.keyboard.type(part);
    await hub.tick(1000);
  }
  // Back to the start and on typing there: the caret is where the person put it.
  await hub.page.keyboard.press('Home');
  await hub.tick(1000);
  await hub.page.keyboard.type('x');
  assert.equal(await hub.page.$eval('#si-email', (e) => e.value), 'xsam@example.com');
  await hub.done();
});

test('with accounts false the first run goes from the welcome to the microphone and back', async () => {
  const hub = await env.open({
    hub_info: { ...fixture('hub_info'), onboarding: true },
    account_state: { mode: 'key', accounts: false, email: '', device_id: '', summary: null },
    ob_state: null, ob_mic: null, ob_level: { level: 0 },
  });
  await hub.page.click('[data-act="ob-go"]');
  await hub.settle();
  assert.equal(await hub.page.evaluate(() => window.veskHub.state.ob.step), 3);
  assert.equal(await hub.$('#si-email'), null);
  assert.match(await hub.text('#card'), /Check your microphone/);
  await hub.page.click('[data-act="ob-back"]');
  await hub.settle();
  assert.equal(await hub.page.evaluate(() => window.veskHub.state.ob.step), 1);
  await hub.done();
});

test('Tab reaches every action of a history row, which shows while it has the focus', async () => {
  const hub = await env.open();
  const seen = [];
  for (let i = 0; i < 40 && seen.length < 3; i++) {
    await hub.page.keyboard.press('Tab');
    const act = await hub.page.evaluate(() => {
      const a = document.activeElement;
      if (!a.closest('.row .acts')) return null;
      const r = a.getBoundingClientRect();
      return { act: a.dataset.act, row: a.closest('.row').dataset.row, shown: getComputedStyle(a.closest('.acts')).opacity === '1' && r.width > 0 };
    });
    if (act && act.row === '5') seen.push(act);
  }
  assert.deepEqual(seen, [{ act: 'copy', row: '5', shown: true }, { act: 'paste', row: '5', shown: true }, { act: 'said', row: '5', shown: true }]);
  await hub.page.keyboard.press('Enter');
  await hub.settle();
  assert.ok(hub.callsOf('hub_paste').length === 0 && (await hub.count('.row[data-row="5"] .said')) === 1, 'Enter presses the focused action');
  await hub.done();
});

test('dialogs keep the focus inside, give it back on closing, and end what they started', async () => {
  const hub = await env.open({ shortcut_capture: null, shortcut_poll: { keys: [], done: false } }, { hash: '#settings-general' });
  await hub.page.click('[data-act="modal"][data-arg="lang"]');
  await hub.settle();
  for (let i = 0; i < 30; i++) {
    await hub.page.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
    assert.ok(await hub.page.evaluate(() => !!document.activeElement.closest('.modal')), 'Tab stays in the top dialog');
  }
  await hub.page.keyboard.press('Escape');
  await hub.settle();
  assert.equal(await hub.count('.modal'), 0);
  assert.equal(await hub.page.evaluate(() => document.activeElement.dataset.arg), 'lang', 'the focus is back on the button that opened it');
  await hub.page.keyboard.press('Escape');
  await hub.settle();
  assert.equal(await hub.count('.settings'), 0, 'Esc closes the top dialog, then the next');

  // The title bar behind a capture cannot be reached; opening Settings ends the capture.
  await hub.page.evaluate(() => window.veskHub.capture('hold_to_talk'));
  await hub.settle();
  for (let i = 0; i < 12; i++) {
    await hub.page.keyboard.press('Tab');
    assert.ok(await hub.page.evaluate(() => !document.activeElement.closest('#top, #rail, #card')), 'nothing behind the dialog takes the focus');
  }
  await hub.page.evaluate(() => window.veskHub.openSettings('account'));
  await hub.settle();
  assert.deepEqual(hub.callsOf('shortcut_capture'), [{ on: true }, { on: false }]);
  assert.equal(await hub.count('.modal'), 0);
  await hub.done();
});

test('long data wraps or cuts: the buttons stay in the card and a history row shows a bounded preview', async () => {
  const long = 'w'.repeat(100000);
  const words = Array.from({ length: 20000 }, (_, i) => `word${i}`).join(' ');
  const lex = { words: [long], replacements: [[long, long]], snippets: [[long, words]] };
  const rows = fixture('hub_history');
  rows.rows[0] = { ...rows.rows[0], text: long, raw: long, app: long };
  for (const hash of ['#dictionary', '#snippets']) {
    const hub = await env.open({ lex_get: lex }, { hash });
    const out = await hub.page.evaluate(() => {
      const card = document.getElementById('card').getBoundingClientRect();
      return Array.from(document.querySelectorAll('.lrow .rb')).filter((b) => {
        const r = b.getBoundingClientRect();
        return r.right > card.right || r.left < card.left || r.bottom - r.top > 40;
      }).length;
    });
    assert.equal(out, 0, `${hash}: every edit and delete button inside the card`);
    await hub.done();
  }
  const hub = await env.open({ hub_history: rows });
  const box = await (await hub.$('.row[data-row="5"]')).boundingBox();
  assert.ok(box.height < 400, `the row is ${box.height} px tall`);
  await hub.page.click('.row[data-row="5"] [data-act="row-more"]');
  await hub.settle();
  assert.equal((await hub.text('.row[data-row="5"] .text')).length, 100000, 'the whole text is one click away');
  await hub.done();
});

test('outside text is isolated: a right-to-left override in it does not reorder the words around it', async () => {
  const evil = '\u202Eelif.exe';
  const acct = { mode: 'account', accounts: true, email: 'tobin@example.com', device_id: 'd1',
    summary: { devices: [{ id: 'd1', name: 'Here', platform: 'linux', last_seen: 0 }, { id: 'd2', name: evil, platform: 'linux', last_seen: 'soon' }], dg_on: false } };
  const hub = await env.open({ account_state: acct, account_refresh: acct }, { hash: '#settings-account' });
  await hub.page.click('[data-act="acct-remove"][data-arg="d2"]');
  await hub.settle();
  // "Remove ", the name, then "?" right of every other letter.
  const order = await hub.page.$eval('.modal h3', (h) => {
    const walk = document.createTreeWalker(h, NodeFilter.SHOW_TEXT);
    const marks = [];
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      for (let i = 0; i < t.length; i++) {
        const range = document.createRange();
        range.setStart(t, i);
        range.setEnd(t, i + 1);
        const r = range.getBoundingClientRect();
        if (r.width > 0) marks.push({ c: t.data[i], left: r.left, right: r.right });
      }
    }
    const q = marks.find((m) => m.c === '?');
    return q.left >= Math.max(...marks.filter((m) => m !== q).map((m) => m.right)) - 1;
  });
  assert.ok(order, 'the question mark stays after the name');
  await hub.page.keyboard.press('Escape');
  await hub.settle();
  assert.match(await hub.text('.settings'), /Linux\. Last used: unknown\./, 'a last_seen that is no time shows as unknown');
  await hub.done();
});

test('at 640 by 480 every screen shows its controls inside the window', async () => {
  const screens = ['', '#dictionary', '#snippets', '#style', '#settings-general', '#settings-system', '#settings-ai', '#settings-data', '#settings-account'];
  for (const hash of screens) {
    const hub = await env.open({}, { hash });
    await hub.page.setViewportSize({ width: 640, height: 480 });
    await hub.settle();
    const cut = await hub.page.evaluate(() => {
      const W = window.innerWidth;
      const H = window.innerHeight;
      const scrolls = (e) => {
        for (let p = e.parentElement; p; p = p.parentElement) {
          const o = getComputedStyle(p).overflowY;
          if ((o === 'auto' || o === 'scroll') && p.getBoundingClientRect().bottom <= H + 1) return true;
        }
        return false;
      };
      return Array.from(document.querySelectorAll('button, input, textarea, [tabindex="0"]')).filter((e) => {
        const r = e.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) return false;
        if (e.closest('[inert]') || e.closest('.row .acts')) return false;
        return r.left < -1 || r.right > W + 1 || (!scrolls(e) && r.bottom > H + 1);
      }).map((e) => e.dataset.act || e.id || e.className);
    });
    assert.deepEqual(cut, [], `${hash || 'Home'}: controls outside the window`);
    // The layout narrows around the text: no text column is squeezed to a few words.
    const squeezed = await hub.page.$$eval('.srow .txt, .row .main', (els) => els.map((e) => e.getBoundingClientRect().width).filter((w) => w > 0 && w < 160));
    assert.deepEqual(squeezed, [], `${hash || 'Home'}: text columns under 160 px`);
    await hub.done();
  }
});

// Dictionary, Snippets and Style: lists, editor, filter, sort, import, chips and cards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubSuite } from './common.mjs';
import { fixture } from '../fixtures.mjs';
import { XSS, ONE, assertInert } from '../xss.mjs';

const env = hubSuite();
const froms = (hub) => hub.page.$$eval('#lexlist .lrow .from', (els) => els.map((e) => e.textContent));
const dict = (answers = {}) => env.open(answers, { hash: '#dictionary' });
const lexWith = (change) => ({ ...fixture('lex_get'), ...change });

test('the Dictionary lists words then rules, with tabs, hero and empty texts', async () => {
  const hub = await dict();
  assert.deepEqual(await froms(hub), ['Larkfield', 'Tobin', 'kubectl', 'Zoë', 'by the way', 'gonna']);
  assert.deepEqual(await hub.page.$$eval('.hero .chip', (c) => c.map((e) => e.textContent)), ['Larkfield', 'Tobin', 'kubectl']);
  assert.match(await hub.text('.hero'), /Teach Orvel your words\./);
  await hub.page.click('[data-act="dtab"][data-arg="replacements"]');
  assert.match(await hub.text('#lexlist'), /by the way\s*→\s*BTW/);
  await hub.page.click('[data-act="dtab"][data-arg="words"]');
  assert.deepEqual(await froms(hub), ['Larkfield', 'Tobin', 'kubectl', 'Zoë']);
  await hub.done();

  const empty = await dict({ lex_get: { words: [], replacements: [], snippets: [] } });
  assert.match(await empty.text('#lexlist'), /No words yet\s+Add names and terms Orvel should always spell right\./);
  await empty.page.click('[data-act="dtab"][data-arg="replacements"]');
  assert.match(await empty.text('#lexlist'), /No replacements yet\s+Add a word with a replacement to swap one phrase for another\./);
  await empty.done();
});

test('filter and sort: a lower-case filter finds a rule by its replacement in capitals; A to Z and back', async () => {
  const hub = await dict();
  await hub.page.click('[data-act="dfilter"]');
  assert.equal(await hub.page.evaluate(() => document.activeElement.id), 'dq');
  await hub.page.keyboard.type(' btw ');
  assert.deepEqual(await froms(hub), ['by the way']);
  await hub.page.fill('#dq', 'qqq');
  assert.match(await hub.text('#lexlist'), /Nothing found\s+No entries match “qqq”\./);
  await hub.page.keyboard.press('Escape');
  assert.equal(await hub.$('#dq'), null);
  assert.equal((await froms(hub)).length, 6, 'closing the filter clears it');
  await hub.page.click('[data-act="dsort"]');
  assert.deepEqual(await froms(hub), ['by the way', 'gonna', 'kubectl', 'Larkfield', 'Tobin', 'Zoë']);
  assert.equal(await hub.page.$eval('[data-act="dsort"]', (e) => e.title), 'Sorted A to Z. Click for your own order');
  await hub.page.click('[data-act="dsort"]');
  assert.deepEqual(await froms(hub), ['Larkfield', 'Tobin', 'kubectl', 'Zoë', 'by the way', 'gonna']);
  await hub.done();
});

test('the editor: new and edited entries, Enter saves, a refused save keeps what was typed', async () => {
  const saved = lexWith({ words: ['Larkfield', 'Tobin', 'kubectl', 'Zoë', 'Orvel'] });
  const hub = await dict({ dict_save: (a) => (a.from === 'Tobin' && a.oldFrom === null ? { fail: 'That word is already in your dictionary.' } : saved) });
  await hub.page.click('.head [data-act="ed-new"]');
  assert.equal(await hub.page.evaluate(() => document.activeElement.id), 'ed-from');
  await hub.page.keyboard.type('Tobin');
  await hub.page.fill('#ed-to', 'T.');
  await hub.page.press('#ed-to', 'Enter');
  await hub.settle();
  assert.match(await hub.text('#lexlist'), /That word is already in your dictionary\./);
  assert.deepEqual(await hub.page.$$eval('#ed-from, #ed-to', (e) => e.map((x) => x.value)), ['Tobin', 'T.']);
  assert.deepEqual(hub.callsOf('dict_save'), [{ oldKind: null, oldFrom: null, from: 'Tobin', to: 'T.' }]);
  await hub.page.fill('#ed-from', 'Orvel');
  await hub.page.fill('#ed-to', '');
  await hub.page.press('#ed-from', 'Enter');
  await hub.settle();
  assert.equal(await hub.$('.editor'), null);
  assert.ok((await froms(hub)).includes('Orvel'));

  await hub.page.hover('.lrow.replacement');
  await hub.page.click('.lrow.replacement [data-act="ed-open"]');
  assert.deepEqual(await hub.page.$$eval('#ed-from, #ed-to', (e) => e.map((x) => x.value)), ['by the way', 'BTW']);
  await hub.page.fill('#ed-to', 'by-the-way');
  await hub.page.click('[data-act="ed-save"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('dict_save').at(-1), { oldKind: 'replacement', oldFrom: 'by the way', from: 'by the way', to: 'by-the-way' });
  await hub.page.click('.lrow.word [data-act="ed-open"]');
  assert.equal(await hub.page.$eval('#ed-to', (e) => e.value), '', 'a word opens with an empty replacement');
  await hub.page.keyboard.press('Escape');
  assert.equal(await hub.$('.editor'), null);
  await hub.done();
});

test('deleting any entry while an editor is open closes it; a tab does too', async () => {
  const after = lexWith({ words: ['Tobin', 'kubectl', 'Zoë'] });
  const hub = await dict({ dict_delete: after });
  await hub.page.click('.head [data-act="ed-new"]');
  await hub.page.hover('.lrow.word');
  await hub.page.click('.lrow.word [data-act="ed-delete"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('dict_delete'), [{ kind: 'word', from: 'Larkfield' }]);
  assert.equal(await hub.$('.editor'), null);
  assert.deepEqual((await froms(hub)).slice(0, 1), ['Tobin']);
  await hub.page.click('.head [data-act="ed-new"]');
  await hub.page.click('[data-act="dtab"][data-arg="words"]');
  assert.equal(await hub.$('.editor'), null);
  hub.answers.dict_delete = { fail: 'disk full' };
  await hub.page.click('.lrow.word [data-act="ed-delete"]');
  await hub.settle();
  assert.equal((await froms(hub)).length, 3, 'a failed delete changes nothing');
  await hub.done();
});

test('Snippets: SAY and TYPE, Enter makes a line break and Ctrl+Enter saves', async () => {
  const hub = await env.open({ snip_save: lexWith({ snippets: [['my sign off', 'Best regards,\nTobin\nLeeds']] }) }, { hash: '#snippets' });
  assert.deepEqual(await hub.page.$$eval('.tab', (t) => t.map((e) => e.textContent)), ['All']);
  assert.match(await hub.text('.hero'), /“my sign off”\s*→\s*Best regards, Tobin/);
  await hub.page.hover('.lrow.snippet');
  await hub.page.click('.lrow.snippet [data-act="ed-open"]');
  await hub.page.focus('#ed-to');
  await hub.page.keyboard.press('End');
  await hub.page.keyboard.press('Control+End');
  await hub.page.keyboard.press('Enter');
  await hub.page.keyboard.type('Leeds');
  await hub.settle();
  assert.equal(hub.callsOf('snip_save').length, 0, 'plain Enter does not save');
  await hub.page.keyboard.press('Control+Enter');
  await hub.settle();
  assert.deepEqual(hub.callsOf('snip_save'), [{ old: 'my sign off', cue: 'my sign off', text: 'Best regards,\nTobin\nLeeds' }]);
  assert.equal(await hub.$('.editor'), null);
  await hub.page.click('[data-act="dfilter"]');
  await hub.page.keyboard.type('zzz');
  assert.match(await hub.text('#lexlist'), /No snippets match “zzz”\./);
  await hub.done();

  const none = await env.open({ lex_get: { words: [], replacements: [], snippets: [] }, snip_save: { fail: 'Fill in both Say and Type.' } }, { hash: '#snippets' });
  assert.match(await none.text('#lexlist'), /No snippets yet/);
  await none.page.click('.hero [data-act="ed-new"]');
  await none.page.keyboard.type('sig');
  await none.page.keyboard.press('Enter');
  await none.settle();
  assert.deepEqual(none.callsOf('snip_save'), [{ old: null, cue: 'sig', text: '' }]);
  assert.match(await none.text('#lexlist'), /Fill in both Say and Type\./);
  await none.done();
});

test('import: the same file twice, a file over the limit makes no call, the core\'s error shows', async () => {
  const imported = { ...lexWith({ words: ['Larkfield', 'Tobin', 'kubectl', 'Zoë', 'new'] }), added: 1, skipped: 0 };
  const hub = await dict({ dict_import: imported });
  const file = { name: 'words.txt', mimeType: 'text/plain', buffer: Buffer.from('new\nTobin\n') };
  assert.equal(await hub.page.$eval('#file', (i) => i.accept), '.txt,.csv,text/plain,text/csv');
  for (let i = 0; i < 2; i++) {
    await hub.page.setInputFiles('#file', file);
    await hub.settle();
  }
  assert.deepEqual(hub.callsOf('dict_import'), [{ text: 'new\nTobin\n' }, { text: 'new\nTobin\n' }]);
  assert.ok((await froms(hub)).includes('new'));
  hub.clear();
  await hub.page.setInputFiles('#file', { name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.alloc(1024 * 1024 + 1, 'a') });
  await hub.settle();
  assert.equal(hub.callsOf('dict_import').length, 0);
  assert.match(await hub.text('#lexlist'), /That file is too big\. Import files up to 1 MiB\./);
  hub.answers.dict_import = { fail: 'That file is not text.' };
  await hub.page.setInputFiles('#file', { name: 'limit.txt', mimeType: 'text/plain', buffer: Buffer.alloc(1024 * 1024, 'a') });
  await hub.settle();
  assert.equal(hub.callsOf('dict_import').length, 1, 'a file at the limit is sent');
  assert.match(await hub.text('#lexlist'), /That file is not text\./);
  await hub.done();

  const snip = await env.open({ snip_import: imported }, { hash: '#snippets' });
  await snip.page.setInputFiles('#file', { name: 's.csv', mimeType: 'text/csv', buffer: Buffer.from('a,b\n') });
  await snip.settle();
  assert.deepEqual(snip.callsOf('snip_import'), [{ text: 'a,b\n' }]);
  await snip.done();
});

test('the heroes are dismissed by their own ids', async () => {
  const hub = await dict();
  await hub.page.click('.hero [title="Dismiss"]');
  await hub.page.click('#rail [data-arg="snippets"]');
  await hub.settle();
  await hub.page.click('.hero [title="Dismiss"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('hub_dismiss'), [{ id: 'dict-hero' }, { id: 'snip-hero' }]);
  assert.equal(await hub.$('.hero'), null);
  await hub.done();
});

test('Style: tabs, chips, the + input, cards, and Other without +', async () => {
  const added = { ...fixture('style_get'), chips: { ...fixture('style_get').chips, work: ['slack', 'notion', 'linear'] } };
  const hub = await env.open({ style_add: (a) => (a.name === 'linear' ? added : { fail: 'Type an app or window name.' }),
    style_pick: { ...fixture('style_get'), picks: { ...fixture('style_get').picks, work: 'verycasual' } }, style_remove: fixture('style_get') }, { hash: '#style' });
  assert.match(await hub.text('.band'), /This style is used in work chats[\s\S]*Change which apps count from the \+ button\./);
  assert.deepEqual(await hub.page.$$eval('.band .chip:not(.add)', (c) => c.map((e) => e.textContent)), ['slack', 'notion']);
  assert.equal(await hub.page.$eval('.scard.on .name', (e) => e.textContent), 'Formal.');
  await hub.page.click('.chip.add');
  assert.equal(await hub.page.evaluate(() => document.activeElement.id), 'sty-name');
  await hub.page.keyboard.type('  ');
  await hub.page.keyboard.press('Enter');
  await hub.settle();
  assert.match(await hub.text('.band'), /Type an app or window name\./);
  assert.equal(await hub.page.$eval('#sty-name', (e) => e.value), '  ');
  await hub.page.fill('#sty-name', 'linear');
  await hub.page.keyboard.press('Enter');
  await hub.settle();
  assert.deepEqual(hub.callsOf('style_add'), [{ cat: 'work', name: '  ' }, { cat: 'work', name: 'linear' }]);
  assert.equal(await hub.$('#sty-name'), null);
  assert.deepEqual(await hub.page.$$eval('.band .chip:not(.add)', (c) => c.map((e) => e.textContent)), ['slack', 'notion', 'linear']);
  await hub.page.hover('.band .chip:first-child');
  assert.equal(await hub.page.$eval('.band .chip:first-child .rm', (e) => e.title), 'Remove slack');
  await hub.page.click('.band .chip:first-child .rm');
  await hub.settle();
  assert.deepEqual(hub.callsOf('style_remove'), [{ cat: 'work', name: 'slack' }]);
  await hub.page.click('.scard[data-arg="verycasual"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('style_pick'), [{ cat: 'work', card: 'verycasual' }]);
  assert.equal(await hub.page.$eval('.scard.on .name', (e) => e.textContent), 'very casual');
  await hub.page.click('.chip.add');
  await hub.page.keyboard.press('Escape');
  assert.equal(await hub.$('#sty-name'), null);
  await hub.page.click('[data-act="sty-tab"][data-arg="other"]');
  assert.equal(await hub.$('.chip.add'), null);
  assert.match(await hub.text('.band'), /This style is used everywhere else\s+Pick how your words should read in every app that is not in the other tabs\./);
  await hub.done();
});

test('the XSS corpus through words, rules, snippets, chips and error texts', async () => {
  const lex = { words: XSS, replacements: XSS.map((x) => [x, x]), snippets: XSS.map((x) => [x, ONE]) };
  const styles = { picks: { work: XSS[0] }, chips: { work: XSS, personal: [], email: [], other: [] } };
  const hub = await dict({ lex_get: lex, style_get: styles, dict_save: { fail: ONE }, dict_import: { fail: XSS[1] }, style_add: { fail: XSS[2] } });
  assert.ok((await froms(hub)).includes(XSS[0]));
  await hub.page.click('.head [data-act="ed-new"]');
  await hub.page.keyboard.type('x');
  await hub.page.keyboard.press('Enter');
  await hub.settle();
  await hub.page.setInputFiles('#file', { name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await hub.settle();
  await hub.page.click('[data-act="dfilter"]');
  await hub.page.keyboard.type(XSS[0]);
  await assertInert(hub.page, assert);
  await hub.page.click('#rail [data-arg="snippets"]');
  await hub.settle();
  await assertInert(hub.page, assert);
  await hub.page.click('#rail [data-arg="style"]');
  await hub.settle();
  await hub.page.click('.chip.add');
  await hub.page.keyboard.type('y');
  await hub.page.keyboard.press('Enter');
  await hub.settle();
  assert.ok((await hub.text('.band')).includes(XSS[2]));
  await assertInert(hub.page, assert);
  await hub.done();
});

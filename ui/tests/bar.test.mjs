import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, openPage } from './harness.mjs';

let server, base, chrome;
before(async () => {
  ({ server, base } = await startServer());
  chrome = await startBrowser();
});
after(async () => {
  await chrome.close();
  server.close();
});

const VIEW = {
  kind: 'none', free: false, text: '', retry: false, signin: false, note: null, icon: '', verbatim: false, miclevel: null,
  flip: false, subleft: false, keys: ['Alt', 'Space'], update: null, levels: [],
};
const push = (page, view) => page.evaluate((v) => window.veskBar(v), { ...VIEW, ...view });
const MICS = { devices: ['Laptop mic', 'Yeti <Orb> "USB"'], current: 'Yeti <Orb> "USB"', auto: false };

async function barPage(answers = {}) {
  const page = await openPage(chrome, base, 'bar.html', { settings_get: { theme: 'light' }, bar_mics: MICS, ...answers });
  await page.waitForFunction(() => typeof window.veskBar === 'function');
  await page.clearCalls();
  return page;
}
const pillHtml = (page) => page.evaluate(() => document.getElementById('pill').innerHTML);
const actions = async (page) => (await page.calls('bar_action')).map((c) => [c.args.action, c.args.arg]);

test('each kind draws its pill and reports the pill rectangle after a full redraw', async () => {
  const page = await barPage();
  const cases = [
    { view: { kind: 'idle' }, sel: '.pill.idle', w: 42, h: 8 },
    { view: { kind: 'hover', note: 'Backup engine' }, sel: '.pill.ready', h: 30, has: ['Hold', 'Alt', 'Space', 'to talk', 'Backup engine', 'Word for word'] },
    { view: { kind: 'listening', free: true, levels: Array(12).fill(0.5) }, sel: '.pill.live', h: 34, acts: ['cancel', 'finish'] },
    { view: { kind: 'listening', free: false, verbatim: true, levels: Array(12).fill(0) }, sel: '.pill.live', acts: [], has: ['Word for word'] },
    { view: { kind: 'thinking', text: '' }, sel: '.pill.think:not(.slow)' },
    { view: { kind: 'thinking', text: 'Taking longer than usual…' }, sel: '.pill.think.slow', has: ['Taking longer than usual…'] },
    { view: { kind: 'error', text: 'No internet connection', retry: true }, sel: '.pill.error:not(.note) .icon-wifi-off', acts: ['retry'] },
    { view: { kind: 'error', text: "Orvel's server is unreachable", retry: true }, sel: '.icon-server-off' },
    { view: { kind: 'error', text: "Couldn't reach the speech service", retry: true }, sel: '.icon-cloud-off' },
    { view: { kind: 'error', text: 'Select some text first', retry: false }, sel: '.pill.error.note .icon-text-select', acts: [] },
    { view: { kind: 'error', text: 'No mic found', retry: true }, sel: '.icon-mic-off' },
    { view: { kind: 'error', text: 'Sign in to dictate.', retry: false, signin: true }, sel: '.pill.error:not(.note) .icon-circle-user', acts: ['open'] },
    { view: { kind: 'note', text: 'Using Yeti Orb again', icon: 'mic' }, sel: '.pill.notice .icon-mic', has: ['Using Yeti Orb again'] },
  ];
  for (const c of cases) {
    await page.clearCalls();
    await push(page, c.view);
    const name = JSON.stringify(c.view);
    assert.ok(await page.$(c.sel), `${name}: ${c.sel} in ${await pillHtml(page)}`);
    const text = await page.evaluate(() => document.getElementById('pill').textContent);
    for (const t of c.has || []) assert.ok(text.includes(t), `${name}: "${t}" in "${text}"`);
    if (c.acts) {
      const acts = await page.$$eval('#pill [data-act]', (els) => els.map((e) => e.dataset.act));
      assert.deepEqual(acts, c.acts, name);
    }
    const rects = await page.calls('bar_rect');
    assert.equal(rects.length, 1, name);
    if (c.w) assert.equal(rects[0].args.w, c.w, name);
    if (c.h) assert.equal(rects[0].args.h, c.h, name);
    assert.ok(rects[0].args.y + rects[0].args.h <= 290.5 && rects[0].args.y + rects[0].args.h >= 289.5, `${name}: 10px above the bottom`);
  }
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('the cancel button names Esc only where Esc reaches Orvel', async () => {
  const page = await barPage();
  const title = () => page.$eval('#pill [data-act="cancel"]', (b) => b.title);
  await push(page, { kind: 'listening', free: true, esc: true, levels: Array(12).fill(0) });
  assert.equal(await title(), 'Cancel (Esc)');
  await push(page, { kind: 'listening', free: true, esc: false, levels: Array(12).fill(0) });
  assert.equal(await title(), 'Cancel');
  await page.closeAll();
});

test('kind none and unknown kinds draw nothing and report a zero width', async () => {
  const page = await barPage();
  for (const kind of ['none', 'bogus', undefined]) {
    await push(page, { kind: 'idle' });
    await page.clearCalls();
    await push(page, { kind });
    assert.equal(await pillHtml(page), '');
    const [rect] = await page.calls('bar_rect');
    assert.deepEqual(rect.args, { x: 0, y: 0, w: 0, h: 0, menu: [] });
  }
  await page.closeAll();
});

test('an unchanged view does not redraw and the meter moves in place', async () => {
  const page = await barPage();
  await push(page, { kind: 'listening', levels: Array(12).fill(0) });
  await push(page, { kind: 'listening', levels: [1, 0.5, 0.1, NaN, ...Array(8).fill(0)] });
  assert.equal((await page.calls('bar_rect')).length, 1);
  const heights = await page.$$eval('.meter .bar', (bars) => bars.map((b) => b.getBoundingClientRect().height));
  assert.deepEqual(heights.slice(0, 5), [20, 10, 4, 4, 4]);
  await push(page, { kind: 'idle' });
  await push(page, { kind: 'idle' });
  assert.equal((await page.calls('bar_rect')).length, 2);
  await page.closeAll();
});

test('outside text is escaped, not parsed', async () => {
  const page = await barPage();
  const evil = `<img src=x onerror="window.__pwned=1">&'"`;
  await push(page, { kind: 'error', text: evil, retry: true });
  await push(page, { kind: 'hover', keys: [evil], note: evil });
  await push(page, { kind: 'note', text: evil, icon: 'mic" onmouseover="x' });
  assert.equal(await page.$('img'), null);
  assert.ok((await page.evaluate(() => document.getElementById('pill').textContent)).includes(evil));
  assert.equal(await page.$eval('#pill i', (i) => i.className), 'icon-miconmouseoverx soft');
  await push(page, { kind: 'menu' });
  await page.click('[data-act="mics"]');
  await page.waitForSelector('.sub');
  const names = await page.$$eval('.sub [data-act="mic"]', (rows) => rows.map((r) => [r.dataset.arg, r.textContent]));
  assert.deepEqual(names, [['', 'System default'], ['Laptop mic', 'Laptop mic'], ['Yeti <Orb> "USB"', 'Yeti <Orb> "USB"']]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.closeAll();
});

test('the menu rows send their actions and a click outside closes it', async () => {
  const page = await barPage();
  await push(page, { kind: 'menu', verbatim: true });
  const rows = await page.$$eval('#menu > .row', (els) => els.map((e) => [e.dataset.act, e.textContent, !!e.querySelector('.mark')]));
  assert.deepEqual(rows, [
    ['paste', 'Paste last dictation', false],
    ['verbatim', 'Word for word', true],
    ['mics', 'Microphone', false],
    ['hide', 'Hide bar for 1 hour', false],
    ['open', 'Open Orvel', false],
  ]);
  assert.equal(await page.$eval('#menu', (m) => m.hidden), false);
  await push(page, { kind: 'menu', update: '1.2.0' });
  assert.ok(await page.$('#menu [data-act="update"]'));
  for (const act of ['paste', 'hide', 'update', 'open']) await page.click(`#menu [data-act="${act}"]`);
  await page.mouse.click(40, 40);
  assert.deepEqual(await actions(page), [['paste', null], ['hide', null], ['update', null], ['open', null], ['close', null]]);
  await push(page, { kind: 'idle' });
  assert.equal(await page.$eval('#menu', (m) => m.hidden), true);
  await page.clearCalls();
  await page.mouse.click(40, 40);
  assert.deepEqual(await actions(page), []);
  await page.closeAll();
});

test('the microphone submenu probes, loads the list once, and picks a device', async () => {
  const page = await barPage();
  await push(page, { kind: 'menu' });
  await page.click('[data-act="mics"]');
  await page.waitForSelector('.sub');
  assert.deepEqual(await actions(page), [['micprobe', '1']]);
  const checked = await page.$$eval('.sub .row', (rs) => rs.map((r) => !!r.querySelector('.mark')));
  assert.deepEqual(checked, [false, false, true]);
  await push(page, { kind: 'menu', miclevel: 5 });
  assert.equal(await page.$$eval('.seg.lit', (s) => s.length), 5);
  await page.click('[data-act="mics"]');
  assert.equal(await page.$('.sub'), null);
  await page.click('[data-act="mics"]');
  await page.waitForSelector('.sub');
  assert.equal((await page.calls('bar_mics')).length, 1);
  await page.click('.sub [data-arg="Laptop mic"]');
  await page.click('[data-act="mics"]').catch(() => {});
  const acts = await actions(page);
  assert.deepEqual(acts.slice(0, 4), [['micprobe', '1'], ['micprobe', '0'], ['micprobe', '1'], ['mic', 'Laptop mic']]);
  await push(page, { kind: 'idle' });
  await push(page, { kind: 'menu' });
  assert.equal(await page.$('.sub'), null, 'another kind closes the submenu');
  await page.closeAll();
});

test('the open menu reports its boxes and its submenu\'s, and an empty list once closed', async () => {
  const page = await barPage();
  const menus = async () => (await page.calls('bar_rect')).map((c) => c.args.menu);
  await push(page, { kind: 'hover' });
  assert.deepEqual(await menus(), [[]], 'no boxes while no menu is open');
  await push(page, { kind: 'menu' });
  let parts = (await menus()).at(-1);
  assert.equal(parts.length, 1);
  assert.deepEqual([parts[0].x, parts[0].w, parts[0].r], [230, 200, 10]);
  assert.ok(Math.abs(parts[0].y + parts[0].h - 252) < 0.5, 'the menu ends 48px above the bottom');
  await push(page, { kind: 'menu', verbatim: true });
  assert.deepEqual((await menus()).at(-1), parts, 'a redraw sends the same boxes again');
  await page.click('[data-act="mics"]');
  await page.waitForSelector('.sub');
  parts = (await menus()).at(-1);
  assert.equal(parts.length, 2);
  assert.deepEqual([parts[1].x, parts[1].w, parts[1].r], [434, 210, 10]);
  await push(page, { kind: 'idle' });
  assert.deepEqual((await menus()).at(-1), []);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a failed device list leaves only an unchecked system default', async () => {
  const page = await barPage({ bar_mics: { fail: 'no audio' } });
  await push(page, { kind: 'menu' });
  await page.evaluate(() => window.veskBarMicsOpen());
  await page.waitForSelector('.sub');
  const rows = await page.$$eval('.sub .row', (rs) => rs.map((r) => [r.textContent, !!r.querySelector('.mark')]));
  assert.deepEqual(rows, [['System default', false]]);
  assert.deepEqual(await actions(page), [], 'veskBarMicsOpen sends no micprobe');
  await page.closeAll();
});

test('a press on the ready pill becomes a drag only at four pixels', async () => {
  const page = await barPage();
  await push(page, { kind: 'hover' });
  const box = await page.$eval('.pill.ready .word', (w) => {
    const r = w.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(box.x + 3, box.y);
  await page.mouse.up();
  assert.deepEqual(await actions(page), [['hold', null]], 'three pixels stay a click on the hold affordance');
  await page.clearCalls();

  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(box.x + 3, box.y + 2);
  await page.mouse.move(box.x + 6, box.y + 2);
  await page.mouse.move(box.x + 30, box.y - 20);
  await page.mouse.up();
  assert.deepEqual(await actions(page), [['drag', '1'], ['drag', '0']]);

  await page.clearCalls();
  const menu = await page.$eval('[data-act="menu"]', (b) => {
    const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(menu.x, menu.y);
  await page.mouse.down();
  await page.mouse.move(menu.x + 10, menu.y);
  await page.mouse.up();
  assert.deepEqual(await actions(page), [['menu', null]], 'a press on a control stays its click, never a drag');
  await page.closeAll();
});

test('flip, subleft and desk follow the view and the address', async () => {
  const page = await barPage();
  await push(page, { kind: 'idle', flip: true, subleft: true });
  assert.deepEqual(await page.evaluate(() => [...document.body.classList].sort()), ['flip', 'subleft']);
  const [rect] = await page.calls('bar_rect');
  assert.equal(rect.args.y, 10);
  await page.goto(base + 'bar.html?desk=1');
  assert.ok(await page.evaluate(() => document.body.classList.contains('desk')));
  await page.closeAll();
});

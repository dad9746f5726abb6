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

// polish_run waits until the test settles it: window.__settle(i, ok, value).
function holdRuns() {
  const plain = window.webshell.invoke;
  window.__runs = [];
  window.webshell.invoke = (cmd, args) => {
    if (cmd !== 'polish_run') return plain(cmd, args);
    window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    return new Promise((ok, fail) => window.__runs.push({ ok, fail }));
  };
  window.__settle = (i, good, value) => (good ? window.__runs[i].ok(value) : window.__runs[i].fail(value));
}

async function polishPage(take = null) {
  const page = await openPage(chrome, base, 'polish.html', { settings_get: { theme: 'light' }, polish_take: take });
  await page.waitForFunction(() => window.veskPolish && window.__calls.some((c) => c.cmd === 'polish_take'));
  await page.evaluate(holdRuns);
  await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => setTimeout(r, 0))));
  await page.clearCalls();
  return page;
}
const pull = async (page, sel) => {
  await page.evaluate((s) => { window.__answers.polish_take = s; return window.veskPolish.pull(); }, sel);
};
const settle = (page, i, ok, value) => page.evaluate(([i, ok, v]) => window.__settle(i, ok, v), [i, ok, value]);
const settled = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
const look = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    mode: window.veskPolish.mode(),
    frame: $('ask').classList.contains('lit'),
    dark: $('go').classList.contains('dark'),
    label: $('go').textContent,
    enabled: !$('go').disabled,
    err: !$('err').hidden,
    res: !$('res').hidden && !$('replace').hidden,
    hint: $('key').textContent + $('word').textContent,
  };
});
const type = async (page, text) => {
  await page.fill('#ask', text);
};

test('the page loads its files in order, takes the selection at load and has the fixed texts', async () => {
  const page = await openPage(chrome, base, 'polish.html', { settings_get: { theme: 'light' }, polish_take: 'Hi\nthere' });
  await page.waitForFunction(() => document.getElementById('sel').textContent === 'Hi\nthere');
  const order = await page.evaluate(() => [...document.querySelectorAll('link[rel=stylesheet], script')]
    .map((e) => e.getAttribute('href') || e.getAttribute('src')));
  assert.deepEqual(order, ['lucide/lucide.css', 'theme.css', 'polish.css', 'theme.js', 'polish.js']);
  const texts = await page.evaluate(() => ({
    dialog: document.getElementById('box').getAttribute('aria-label'),
    close: document.getElementById('close').title,
    placeholder: document.getElementById('ask').placeholder,
    body: document.body.innerText,
    focused: document.activeElement.id,
  }));
  assert.equal(texts.dialog, 'Polish selected text');
  assert.equal(texts.close, 'Close (Esc)');
  assert.equal(texts.placeholder, 'Type, or hold Ctrl+Alt+Space to say it');
  for (const t of ['Polish selected text', 'SELECTED TEXT', 'Cancel']) assert.ok(texts.body.includes(t), t);
  assert.equal(texts.focused, 'ask');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the drawing table and the key rules in every mode', async () => {
  const page = await polishPage();
  assert.deepEqual(await look(page), { mode: 'empty', frame: true, dark: false, label: 'Polish', enabled: false,
    err: false, res: false, hint: 'Esc closes' });
  await page.keyboard.press('Enter');
  assert.equal((await page.calls('polish_run')).length, 0, 'Enter sends nothing without an instruction');
  await type(page, '   ');
  assert.equal((await look(page)).mode, 'empty', 'white space alone is still empty');
  await type(page, 'shorter');
  assert.deepEqual(await look(page), { mode: 'text', frame: true, dark: true, label: 'Polish', enabled: true,
    err: false, res: false, hint: 'Enter polishes' });
  await page.keyboard.press('Escape');
  assert.equal((await page.calls('polish_close')).length, 1, 'Escape closes in the text mode');

  await page.keyboard.press('Enter');
  assert.equal((await look(page)).label, 'Polishing…');
  assert.equal((await look(page)).enabled, false);
  await settle(page, 0, false, "Couldn't polish this. Check your internet and try again.");
  await settled(page);
  assert.deepEqual(await look(page), { mode: 'error', frame: true, dark: true, label: 'Try again', enabled: true,
    err: true, res: false, hint: 'Esc closes' });
  await page.keyboard.press('Enter');
  const runs = await page.calls('polish_run');
  assert.deepEqual(runs.map((c) => c.args.instruction), ['shorter', 'shorter'], 'Enter sends the same instruction again');
  await settle(page, 1, true, 'Short.');
  await settled(page);
  assert.deepEqual(await look(page), { mode: 'result', frame: false, dark: false, label: 'Polish', enabled: true,
    err: false, res: true, hint: 'Enter replaces' });
  await page.keyboard.press('Enter');
  assert.deepEqual((await page.calls('polish_replace')).map((c) => c.args.text), ['Short.']);
  await page.click('#go');
  assert.equal((await page.calls('polish_run')).length, 3, 'the main button polishes again in the result mode');
  await settle(page, 2, true, 'Shorter.');
  await settled(page);
  await page.keyboard.press('Escape');
  assert.equal((await page.calls('polish_close')).length, 2, 'Escape closes in the result mode');
  await page.click('#replace');
  await page.click('#cancel');
  await page.click('#close');
  assert.deepEqual((await page.calls('polish_replace')).map((c) => c.args.text), ['Short.', 'Shorter.']);
  assert.equal((await page.calls('polish_close')).length, 4);
  await page.close();
});

// A selection longer than what is sent: the box says so and neither polishes
// nor replaces, whatever is typed or pressed.
test('a refused selection shows its text, and no key or button polishes or replaces', async () => {
  const refusal = 'This selection is too long to polish: 9,000 characters, and the most is 8,000. Select less and try again.';
  const page = await polishPage();
  await pull(page, { text: 'x'.repeat(8000), refused: refusal });
  assert.deepEqual(await look(page), { mode: 'refused', frame: true, dark: false, label: 'Polish', enabled: false,
    err: true, res: false, hint: 'Esc closes' });
  assert.equal(await page.evaluate(() => document.getElementById('errtext').textContent), refusal);
  assert.equal(await page.evaluate(() => document.getElementById('sel').textContent.length), 8000);
  await type(page, 'shorter');
  await page.keyboard.press('Enter');
  await page.click('#go', { force: true });
  const l = await look(page);
  assert.equal(l.mode, 'refused', 'typing keeps the refusal');
  assert.equal(l.err, true);
  assert.equal((await page.calls('polish_run')).length, 0);
  assert.equal((await page.calls('polish_replace')).length, 0);
  await page.keyboard.press('Escape');
  assert.equal((await page.calls('polish_close')).length, 1);
  await pull(page, 'next');
  assert.equal((await look(page)).mode, 'empty', 'the next selection is not refused');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('while a request runs a second Enter or click sends nothing', async () => {
  const page = await polishPage();
  await type(page, 'formal');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await page.click('#go', { force: true });
  assert.equal((await page.calls('polish_run')).length, 1);
  await settle(page, 0, true, 'Done.');
  await settled(page);
  assert.equal((await look(page)).mode, 'result');
  await page.close();
});

test('typing clears the result and the error', async () => {
  const page = await polishPage();
  await type(page, 'a');
  await page.keyboard.press('Enter');
  await settle(page, 0, true, 'A.');
  await settled(page);
  await type(page, 'b');
  let l = await look(page);
  assert.equal(l.mode, 'text');
  assert.equal(l.res, false);
  await page.keyboard.press('Enter');
  assert.deepEqual((await page.calls('polish_run')).map((c) => c.args.instruction), ['a', 'b']);
  await settle(page, 1, false, 'boom');
  await settled(page);
  assert.equal((await look(page)).mode, 'error');
  await type(page, 'c');
  l = await look(page);
  assert.equal(l.mode, 'text');
  assert.equal(l.err, false);
  await page.close();
});

test('polish_size goes out once per new box height', async () => {
  const page = await polishPage();
  await page.evaluate(() => window.veskPolish.set({}));
  assert.equal((await page.calls('polish_size')).length, 0, 'the same height sends nothing');
  await page.evaluate(() => window.veskPolish.set({ res: 'one\ntwo\nthree' }));
  const sizes = await page.calls('polish_size');
  assert.equal(sizes.length, 1);
  const h = await page.evaluate(() => document.getElementById('box').getBoundingClientRect().height);
  assert.equal(sizes[0].args.h, h);
  await page.evaluate(() => window.veskPolish.set({ res: 'uno\ndos\ntres' }));
  assert.equal((await page.calls('polish_size')).length, 1);
  await page.close();
});

test('pull resets the state, and an answer for the older selection is dropped', async () => {
  const page = await polishPage();
  await pull(page, 'first');
  await type(page, 'shorter');
  await page.keyboard.press('Enter');
  await pull(page, 'second');
  let s = await page.evaluate(() => window.veskPolish.state());
  assert.deepEqual(s, { sel: 'second', ask: '', res: '', err: '', busy: false, refused: false });
  await settle(page, 0, true, 'Rewrite of first');
  await settled(page);
  s = await page.evaluate(() => window.veskPolish.state());
  assert.equal(s.res, '', 'the stale answer is dropped');
  assert.equal((await look(page)).label, 'Polish');
  await page.keyboard.press('Enter');
  assert.equal((await page.calls('polish_replace')).length, 0, 'Replace never pastes the rewrite of other text');

  await page.evaluate(() => window.veskPolish.set({ ask: 'x', res: 'shown', err: '' }));
  await pull(page, null);
  s = await page.evaluate(() => window.veskPolish.state());
  assert.equal(s.res, 'shown', 'a null answer changes nothing');
  await pull(page, 'third');
  s = await page.evaluate(() => window.veskPolish.state());
  assert.deepEqual(s, { sel: 'third', ask: '', res: '', err: '', busy: false, refused: false });
  assert.equal(await page.evaluate(() => document.getElementById('ask').value), '');
  await page.close();
});

test('markup in the selection, the answer and the error runs nothing and shows as text', async () => {
  const corpus = [
    '<img src=x onerror="window.__pwned=1">',
    '<script>window.__pwned=1</script>',
    '"><svg onload="window.__pwned=1">',
    '<a href="javascript:window.__pwned=1">x</a>&amp; &lt;b&gt;',
    '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe>',
  ];
  const page = await polishPage();
  for (const bad of corpus) {
    await pull(page, bad);
    await type(page, 'go');
    await page.keyboard.press('Enter');
    const runs = (await page.calls('polish_run')).length;
    await settle(page, runs - 1, false, bad);
    await settled(page);
    const errShown = await page.evaluate(() => document.getElementById('errtext').textContent);
    await type(page, 'again');
    await page.keyboard.press('Enter');
    await settle(page, runs, true, bad);
    await settled(page);
    const shown = await page.evaluate(() => ({
      sel: document.getElementById('sel').textContent,
      res: document.getElementById('restext').textContent,
      elements: document.querySelectorAll('#sel *, #restext *, #errtext *').length,
    }));
    assert.equal(shown.sel, bad);
    assert.equal(shown.res, bad);
    assert.equal(errShown, bad);
    assert.equal(shown.elements, 0, bad);
  }
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, openPage } from './harness.mjs';

const TOKENS = {
  '--frame': ['#ebeff5', '#1a1a1c'], '--card': ['#ffffff', '#242426'], '--panel': ['#f3f5f9', '#2e2f33'],
  '--line': ['#e2e6ed', '#3b3c42'], '--ink': ['#242426', '#f2f4f8'], '--mute': ['#5b5c63', '#b4bac6'],
  '--soft': ['#63666f', '#9ba1ad'], '--btn': ['#35363b', '#d9ff5c'], '--chip': ['#e1e6ee', '#35363b'],
  '--pick': ['#242426', '#d9ff5c'], '--pickbg': ['#f4ffce', '#3a4022'], '--green': ['#4a6b00', '#d9ff5c'],
  '--onbtn': ['#ffffff', '#242426'], '--btnhover': ['#4d4f57', '#e6ff8f'], '--chiphover': ['#d6dce6', '#404147'],
  '--navon': ['#ffffff', '#35363b'], '--rowhover': ['#f6f8fb', '#2a2a2d'], '--raised': ['#ffffff', '#2a2b2f'],
  '--linehover': ['#c5cdd9', '#4d4f57'], '--swoff': ['#cfd6e0', '#4d4f57'], '--swtrack': ['#868d9b', '#757a86'],
  '--knob': ['#ffffff', '#242426'], '--scrim': ['rgba(36,36,38,.32)', 'rgba(0,0,0,.55)'],
  '--warn': ['#7a5420', '#e2b878'], '--warnbg': ['#f6ead6', '#3d3324'], '--ok': ['#3f5a00', '#d9ff5c'],
  '--okbg': ['#eefac8', '#363d1f'], '--err': ['#b8401f', '#f08566'],
  '--ring': ['rgba(0,0,0,.06)', 'rgba(255,255,255,.08)'], '--lime': ['#d9ff5c', '#d9ff5c'],
  '--onlime': ['#242426', '#242426'], '--hero': ['#35363b', '#35363b'],
};

let server, base, chrome;
before(async () => {
  ({ server, base } = await startServer());
  chrome = await startBrowser();
});
after(async () => {
  await chrome.close();
  server.close();
});

const tokens = (page) =>
  page.evaluate((names) => {
    const s = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()]));
  }, Object.keys(TOKENS));
const expected = (i) => Object.fromEntries(Object.entries(TOKENS).map(([k, v]) => [k, v[i]]));
const theme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));

test('the stored theme is applied at load with every token of its table', async () => {
  const page = await openPage(chrome, base, 'bar.html', { settings_get: { theme: 'dark' } });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  assert.deepEqual(await tokens(page), expected(1));
  assert.equal((await page.calls('settings_get')).length, 1);
  await page.evaluate(() => window.veskTheme('light'));
  assert.deepEqual(await tokens(page), expected(0));
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('a failed settings_get leaves the light look', async () => {
  const page = await openPage(chrome, base, 'bar.html', { settings_get: { fail: 'boom' } }, { colorScheme: 'dark' });
  await page.waitForFunction(() => window.__calls.length > 0);
  assert.notEqual(await theme(page), 'dark');
  assert.deepEqual(await tokens(page), expected(0));
  await page.closeAll();
});

test('veskTheme takes only the exact words and fires vesktheme each time', async () => {
  const page = await openPage(chrome, base, 'bar.html', { settings_get: { theme: 'light' } });
  await page.evaluate(() => {
    window.__events = 0;
    window.addEventListener('vesktheme', () => window.__events++);
  });
  const cases = [['dark', 'dark'], ['Dark', 'light'], ['system', 'system'], ['purple', 'light'], [undefined, 'light']];
  for (const [word, want] of cases) {
    await page.evaluate((w) => window.veskTheme(w), word);
    assert.equal(await theme(page), want, `word ${word}`);
  }
  assert.equal(await page.evaluate(() => window.__events), cases.length);
  await page.closeAll();
});

test('under system the look follows the system at once without a call into the page', async () => {
  const page = await openPage(chrome, base, 'bar.html', { settings_get: { theme: 'system' } });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'system');
  assert.equal((await tokens(page))['--card'], '#ffffff');
  assert.equal(await page.evaluate(() => window.veskThemeIsDark()), false);
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.deepEqual(await tokens(page), expected(1));
  assert.equal(await page.evaluate(() => window.veskThemeIsDark()), true);
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal((await tokens(page))['--card'], '#ffffff');
  await page.closeAll();
});

// Serves ui/ over loopback HTTP (the packaged fonts and icons at the paths the
// program embeds them under) and opens pages in Debian's chromium with a mock
// window.webshell that records every call.
import { createServer } from 'node:http';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ui = fileURLToPath(new URL('..', import.meta.url));
const packaged = {
  'fonts/inter-variable.woff2': 'node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2',
  'lucide/lucide.css': 'node_modules/lucide-static/font/lucide.css',
  'lucide/lucide.woff2': 'node_modules/lucide-static/font/lucide.woff2',
};
const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.woff2': 'font/woff2' };

export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const rel = packaged[path] || normalize(path);
    if (rel.startsWith('..') || rel.startsWith('tests') || rel.startsWith('node_modules/') && !packaged[path]) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(ui, rel));
      res.writeHead(200, { 'content-type': types[extname(rel)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { server, base: `http://127.0.0.1:${server.address().port}/` };
}

export async function startBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'orvel-chromium-'));
  // playwright passes --user-data-dir for the profile, and --no-sandbox itself when running as root
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync'];
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 660, height: 300 },
    timeout: 30000,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// answers: command -> value to resolve with, or {fail: value} to reject with.
function mockWebshell(answers) {
  window.__calls = [];
  window.__answers = answers;
  window.webshell = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
      const a = window.__answers[cmd];
      if (a && typeof a === 'object' && 'fail' in a) return Promise.reject(a.fail);
      return Promise.resolve(a === undefined ? null : a);
    },
  };
}

export async function openPage(chrome, base, page, answers = {}, options = {}) {
  const p = await chrome.context.newPage();
  await p.emulateMedia({ colorScheme: options.colorScheme || 'light', reducedMotion: 'reduce' });
  const errors = [];
  p.on('pageerror', (e) => errors.push(String(e)));
  await p.addInitScript(mockWebshell, answers);
  await p.goto(base + page);
  p.errors = errors;
  p.calls = async (cmd) => (await p.evaluate(() => window.__calls)).filter((c) => !cmd || c.cmd === cmd);
  p.clearCalls = () => p.evaluate(() => { window.__calls.length = 0; });
  p.closeAll = () => p.close();
  return p;
}

// The hub: one browser, a fresh context per page at the window's size with a
// fixed time zone, locale and clock. Every command is answered from Node, so a
// test can hold answers and release them in any order.
export async function startHubBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 30000,
  });
  return { browser, close: () => browser.close() };
}

function pageShell() {
  // Calls not answered yet, so the test can wait until the page is quiet.
  window.__open = 0;
  const frame = (what) => {
    window.__open += 1;
    window.__frame(what).finally(() => { window.__open -= 1; });
  };
  const invoke = (cmd, args) => {
    window.__open += 1;
    return window.__invoke(cmd, args === undefined ? {} : args).then((r) => {
      window.__open -= 1;
      return r.ok ? r.value : Promise.reject(r.error);
    });
  };
  window.webshell = {
    invoke,
    startDragging: () => frame('startDragging'),
    toggleMaximize: () => frame('toggleMaximize'),
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    frame(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
}

// answers: command -> value, {fail: value}, or (args, n) => value (a thrown value fails the call).
export async function openHub(hubBrowser, base, options = {}) {
  const context = await hubBrowser.browser.newContext({
    viewport: { width: 1366, height: 858 },
    timezoneId: options.timezone || 'UTC',
    locale: options.locale || 'en-GB',
    colorScheme: options.colorScheme || 'light',
    reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  const hub = { page, context, calls: [], frame: [], errors: [], answers: { ...options.answers }, held: new Map(), inflight: 0 };
  page.on('pageerror', (e) => hub.errors.push(String(e)));
  // Paused from the start: only the test moves the page's time.
  await page.clock.install({ time: (options.now || 0) - 60000 });
  await page.clock.pauseAt(options.now || 0);
  await page.exposeBinding('__frame', (_src, what) => {
    if (String(what).startsWith('policy violation')) hub.errors.push(what);
    else hub.frame.push(what);
  });
  await page.exposeBinding('__invoke', async (_src, cmd, args) => {
    const record = { cmd, args: JSON.parse(JSON.stringify(args)) };
    hub.calls.push(record);
    const held = hub.held.get(cmd);
    if (held) {
      return new Promise((ok) => held.push({ args: record.args, ok }));
    }
    hub.inflight += 1;
    try {
      let a = hub.answers[cmd];
      if (typeof a === 'function') a = await a(record.args, hub.calls.filter((c) => c.cmd === cmd).length);
      if (a && typeof a === 'object' && 'fail' in a) return { ok: false, error: a.fail };
      if (a === undefined) return { ok: false, error: `command ${cmd} is not available` };
      return { ok: true, value: a };
    } catch (e) {
      return { ok: false, error: e };
    } finally {
      hub.inflight -= 1;
    }
  });
  await page.addInitScript(pageShell);

  hub.callsOf = (cmd) => hub.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  hub.clear = () => { hub.calls.length = 0; hub.frame.length = 0; };
  // Lets every answered call and what it starts run to its end.
  hub.settle = async () => {
    let quiet = 0;
    for (let i = 0; i < 500 && quiet < 2; i++) {
      const open = await page.evaluate(() => window.__open).catch(() => 0);
      const held = [...hub.held.values()].reduce((n, list) => n + list.filter((p) => !p.done).length, 0);
      quiet = open <= held ? quiet + 1 : 0;
    }
  };
  // Advances the page's clock, letting answers land between the timers.
  hub.tick = async (ms, step = 100) => {
    for (let t = 0; t < ms; t += step) {
      await page.clock.runFor(Math.min(step, ms - t));
      await hub.settle();
    }
  };
  // Holds the next calls of a command until the test releases them.
  hub.hold = (cmd) => { if (!hub.held.has(cmd)) hub.held.set(cmd, []); };
  hub.pending = (cmd) => hub.held.get(cmd) || [];
  hub.release = async (cmd, i, value, ok = true) => {
    const p = hub.pending(cmd)[i];
    p.done = true;
    p.ok(ok ? { ok: true, value } : { ok: false, error: value });
    await hub.settle();
  };
  hub.unhold = (cmd) => hub.held.delete(cmd);
  hub.text = (sel = 'body') => page.$eval(sel, (e) => e.innerText);
  hub.$ = (sel) => page.$(sel);
  hub.count = (sel) => page.$$eval(sel, (els) => els.length);
  hub.done = async () => {
    const errors = hub.errors.slice();
    await context.close();
    if (errors.length) throw new Error('page errors or policy violations: ' + errors.join(' | '));
  };

  await page.goto(base + 'index.html' + (options.hash || ''));
  await page.waitForFunction(() => window.veskHub && window.veskHub.ready);
  await page.evaluate(() => window.veskHub.ready);
  await hub.settle();
  return hub;
}

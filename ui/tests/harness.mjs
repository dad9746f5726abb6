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

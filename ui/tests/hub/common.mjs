// Shared set-up of the hub page tests: one server and one browser per file.
import { before, after } from 'node:test';
import { startServer, startHubBrowser, openHub } from '../harness.mjs';
import { hubAnswers, NOW } from '../fixtures.mjs';

export function hubSuite() {
  const env = {};
  before(async () => {
    ({ server: env.server, base: env.base } = await startServer());
    env.browser = await startHubBrowser();
  });
  after(async () => {
    await env.browser.close();
    env.server.close();
  });
  env.open = (answers = {}, options = {}) => openHub(env.browser, env.base, { now: NOW, ...options, answers: hubAnswers(answers) });
  return env;
}

// Sign-in by e-mailed code, the signed-out box and the Account tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubSuite } from './common.mjs';
import { fixture, NOW } from '../fixtures.mjs';
import { XSS, ONE, assertInert } from '../xss.mjs';

const env = hubSuite();
const OUT = { mode: 'out', accounts: true, email: '', device_id: '', summary: null };
const DAY = 86400000;
const IN = { mode: 'account', accounts: true, email: 'tobin@larkfield.example', device_id: 'd1',
  summary: { dg_on: false, devices: [
    { id: 'd1', name: 'Work laptop', platform: 'linux', last_seen: NOW },
    { id: 'd2', name: 'Old desktop', platform: 'windows', last_seen: (NOW - 20 * DAY) / 1000 },
    { id: 'd3', name: 'MacBook', platform: 'macos', last_seen: NOW - DAY },
  ] } };
const card = (hub) => hub.text('#card');
async function toCode(hub, email = 'tobin@larkfield.example') {
  await hub.page.fill('#si-email', email);
  await hub.page.press('#si-email', 'Enter');
  await hub.settle();
}

test('e-mail step: a bad address is refused in the page; a good one moves to the code step', async () => {
  const hub = await env.open({ account_state: OUT, account_send_code: { message: 'sent' } });
  assert.match(await card(hub), /Sign in to Orvel\s+Type your email and we'll send you a 6-digit code\. No password needed\.[\s\S]*Send code[\s\S]*By signing in you agree to the Terms and the Privacy Policy\./);
  for (const bad of ['tobin@larkfield', 'tobin larkfield@x.de', '@x.de']) {
    await toCode(hub, bad);
    assert.match(await card(hub), /That doesn't look like an email address\./, bad);
  }
  assert.equal(hub.callsOf('account_send_code').length, 0);
  await hub.page.type('#si-email', 'x');
  assert.doesNotMatch(await card(hub), /doesn't look like/, 'typing clears the error');
  await hub.page.click('[data-act="si-link"][data-arg="terms"]');
  await toCode(hub, '  tobin@larkfield.example ');
  assert.deepEqual(hub.callsOf('account_send_code'), [{ email: 'tobin@larkfield.example', resend: false }]);
  assert.deepEqual(hub.callsOf('account_open'), [{ what: 'terms' }]);
  assert.match(await card(hub), /Check your email\s+We sent a 6-digit code to tobin@larkfield\.example\. Wrong email\?/);
  assert.equal(await hub.page.evaluate(() => document.activeElement.id), 'si-code');
  await hub.page.click('[data-act="si-wrong"]');
  assert.match(await card(hub), /Sign in to Orvel/);
  await hub.done();
});

test('the code field keeps digits only, verifies at six, and a wrong code starts again', async () => {
  const hub = await env.open({ account_state: OUT, account_send_code: {},
    account_verify: (a) => (a.code === '123456' ? { fail: { kind: 'wrong', message: 'bad', status: 400, tries_left: 2 } } : IN) });
  await toCode(hub);
  await hub.page.keyboard.type('12a');
  assert.deepEqual(await hub.page.$$eval('.code .box', (b) => b.map((e) => e.textContent)), ['1', '2', '', '', '', '']);
  await hub.page.keyboard.type('3456');
  await hub.settle();
  assert.deepEqual(hub.callsOf('account_verify'), [{ email: 'tobin@larkfield.example', code: '123456' }]);
  assert.match(await hub.text('#si-help'), /^That code isn't right\. 2 tries left\.$/);
  assert.deepEqual(await hub.page.$$eval('.code .box.bad', (b) => b.map((e) => e.textContent)), ['1', '2', '3', '4', '5', '6']);
  await hub.page.focus('#si-code');
  await hub.page.keyboard.type('9');
  assert.deepEqual(await hub.page.$$eval('.code .box', (b) => b.map((e) => e.textContent)), ['9', '', '', '', '', ''], 'the next digit starts a new code');
  await hub.page.fill('#si-code', '');
  await hub.page.evaluate(() => {
    const i = document.getElementById('si-code');
    i.value = '654-321';
    i.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await hub.settle();
  assert.deepEqual(hub.callsOf('account_verify').at(-1), { email: 'tobin@larkfield.example', code: '654321' }, 'a pasted code with a dash gives six digits');
  assert.match(await card(hub), /You're signed in\s+tobin@larkfield\.example\s+Continue/);
  hub.answers.account_state = IN;
  await hub.page.click('[data-act="si-continue"]');
  await hub.settle();
  assert.match(await card(hub), /Welcome back/);
  await hub.done();
});

test('the wait counts down from 0:30, then the help grows with each resend', async () => {
  const hub = await env.open({ account_state: OUT, account_send_code: {} });
  await toCode(hub);
  assert.match(await hub.text('#si-help'), /It expires in 10 minutes\. You can ask for a new one in 0:30\./);
  await hub.tick(23000, 1000);
  assert.match(await hub.text('#si-help'), /in 0:07\./);
  await hub.tick(6000, 1000);
  assert.match(await hub.text('#si-help'), /in 0:01\./);
  await hub.tick(1000, 1000);
  assert.equal(await hub.text('#si-help'), "It expires in 10 minutes. Didn't get the code?");
  await hub.page.click('[data-act="si-nocode"]');
  assert.match(await hub.text('#si-help'), /Check your spam folder\. The email comes from signin@orvel\.example\./);
  await hub.page.click('#si-help [data-act="si-resend"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('account_send_code').at(-1), { email: 'tobin@larkfield.example', resend: true });
  assert.match(await hub.text('#si-help'), /Sent again by a different route\. Use the newest code\. Older codes no longer work\.\s+Still nothing\? You can send another in 0:30\./);
  await hub.tick(30000, 1000);
  await hub.page.click('#si-help [data-act="si-resend"]');
  await hub.settle();
  assert.match(await hub.text('#si-help'), /Still nothing\? We'll sign you in by hand\. Email help@orvel\.example from tobin@larkfield\.example/);
  await hub.page.click('[data-act="si-copy"]');
  await hub.page.click('[data-act="si-support"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('hub_copy'), [{ text: 'help@orvel.example' }]);
  assert.deepEqual(hub.callsOf('account_open'), [{ what: 'support' }]);
  await hub.page.evaluate(() => window.veskHub.setSignin({ resends: 5, help: 0, step: 'code', sentAt: 0 }));
  await hub.page.click('[data-act="si-nocode"]');
  assert.match(await hub.text('#si-help'), /We'll sign you in by hand/, 'help 3 stays the last');
  await hub.done();
});

test('the error kinds, from objects and from plain texts', async () => {
  const cases = [
    ['send', { kind: 'email', message: 'x' }, /That doesn't look like an email address\./],
    ['send', { kind: 'disposable', message: 'x' }, /Please use a permanent email address\./],
    ['send', { kind: 'offline', message: 'x' }, /You need an internet connection to sign in\.\s+Try again/],
    ['send', { kind: 'server', message: 'The relay is down.' }, /The relay is down\.\s+Send code/],
    ['send', { kind: 'server', message: '' }, /Something went wrong\. Try again\./],
    ['send', 'socket closed', /socket closed/],
    ['verify', { kind: 'expired', message: 'x' }, /That code has expired\.\s+Send a new code/],
    ['verify', { kind: 'locked', message: 'x' }, /Too many wrong tries\. Send a new code to try again\.\s+Send a new code/],
    ['verify', { kind: 'rate', message: '' }, /Too many codes for this email\. Try again later\.\s+Need help now\? Email help@orvel\.example\./],
    ['verify', { kind: 'rate', message: 'Slow down.' }, /Slow down\./],
    ['verify', { kind: 'offline' }, /You need an internet connection to sign in\./],
    ['verify', 'task failed', /task failed/],
  ];
  for (const [stepName, error, shown] of cases) {
    const hub = await env.open({ account_state: OUT, account_send_code: stepName === 'send' ? { fail: error } : {}, account_verify: { fail: error } });
    await toCode(hub);
    if (stepName === 'verify') {
      await hub.page.keyboard.type('111111');
      await hub.settle();
    }
    assert.match(await card(hub), shown, JSON.stringify(error));
    if (error.kind === 'locked' || error.kind === 'rate') assert.equal(await hub.page.$eval('#si-code', (i) => i.disabled), true);
    await hub.done();
  }
});

test('during the setup, coming back online sends the code again', async () => {
  let online = false;
  const hub = await env.open({ hub_info: { ...fixture('hub_info'), onboarding: true }, account_state: OUT, ob_state: null,
    account_send_code: () => (online ? {} : { fail: { kind: 'offline', message: 'offline' } }) });
  await hub.page.click('[data-act="ob-go"]');
  await hub.settle();
  await toCode(hub);
  assert.match(await card(hub), /2 of 6[\s\S]*You need an internet connection/);
  await hub.context.setOffline(true);
  online = true;
  await hub.context.setOffline(false);
  await hub.settle();
  assert.equal(hub.callsOf('account_send_code').length, 2);
  assert.match(await card(hub), /Check your email/);
  await hub.done();
});

test('the signed-out box, closing it for good, and a sign-in made elsewhere', async () => {
  const hub = await env.open({ account_state: { ...OUT, mode: 'signedout' } });
  assert.match(await hub.text('.sheet'), /Signed out\s+This computer was signed out, so dictation is off\./);
  assert.doesNotMatch(await hub.text('.sheet'), /By signing in/);
  assert.match(await card(hub), /Welcome back/, 'the hub stays behind the box');
  await hub.page.click('.sheet [title="Close"]');
  await hub.tick(2000);
  assert.equal(await hub.$('.sheet'), null);
  await hub.done();

  const cli = await env.open({ account_state: OUT });
  assert.ok(await cli.$('#si-email'));
  cli.answers.account_state = IN;
  await cli.tick(1000);
  assert.equal(await cli.$('#si-email'), null);
  assert.match(await card(cli), /Welcome back/);
  await cli.done();
});

test('the Account tab in each mode, with devices, export, removal and sign-out', async () => {
  const soon = await env.open({ account_state: { ...OUT, accounts: false }, account_refresh: { ...OUT, accounts: false } });
  assert.equal(await soon.$('#si-email'), null, 'no sign-in is offered without accounts');
  await soon.page.click('#top [data-act="account"]');
  await soon.settle();
  assert.match(await soon.text('.sbody'), /Orvel key\s+This computer is set up\. Accounts are coming soon\./);
  assert.equal(await soon.$('[data-act="acct-signin"]'), null);
  await soon.done();

  const key = await env.open({ account_refresh: fixture('account_state') }, { hash: '#settings-account' });
  assert.match(await key.text('.sbody'), /Email\s+Not signed in\. This computer uses an Orvel key\.\s+Sign in/);
  await key.page.click('[data-act="acct-signin"]');
  assert.equal(await key.$('.settings'), null);
  assert.match(await key.text('.sheet'), /Sign in to Orvel/);
  await key.done();

  const hub = await env.open({ account_state: IN, account_refresh: IN, account_export: { path: '/home/t/Downloads/Orvel-export-2026-03-03.json' },
    account_remove_device: { ...IN, summary: { ...IN.summary, devices: IN.summary.devices.slice(0, 1) } }, account_signout: OUT }, { hash: '#settings-account' });
  const rows = await hub.page.$$eval('.device', (d) => d.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(rows, ['Work laptop Linux. Used now. This computer', 'Old desktop Windows. Last used 2 weeks ago. Remove', 'MacBook Mac. Last used yesterday. Remove']);
  assert.ok(await hub.$('.device .icon-monitor'));
  await hub.page.click('[data-act="acct-export"]');
  await hub.settle();
  assert.match(await hub.text('.sbody'), /Saved to \/home\/t\/Downloads\/Orvel-export-2026-03-03\.json/);
  hub.answers.account_export = { fail: 'The Downloads folder is full.' };
  await hub.page.click('[data-act="acct-export"]');
  await hub.settle();
  assert.match(await hub.text('.sbody'), /The Downloads folder is full\./);
  await hub.page.click('[data-act="acct-remove"][data-arg="d2"]');
  assert.match(await hub.text('.modal'), /Remove Old desktop\?\s+It's signed out straight away and stops dictating\./);
  await hub.page.click('[data-act="acct-remove-go"]');
  await hub.settle();
  assert.deepEqual(hub.callsOf('account_remove_device'), [{ id: 'd2' }]);
  assert.equal(await hub.$('.modal'), null);
  assert.equal(await hub.count('.device'), 1);
  await hub.page.click('[data-act="acct-signout"]');
  await hub.settle();
  assert.equal(await hub.$('.settings'), null);
  assert.match(await card(hub), /Sign in to Orvel/, 'mode out puts the sign-in in the whole window');
  await hub.done();
});

test('the delete dialog opens its button only for the account\'s address', async () => {
  const hub = await env.open({ account_state: IN, account_refresh: IN, account_delete: (a) => (a.email.trim() === 'Tobin@Larkfield.example' ? OUT : { fail: 'That is not the email on this account.' }) }, { hash: '#settings-account' });
  await hub.page.click('[data-act="acct-delete"]');
  assert.equal(await hub.page.evaluate(() => document.activeElement.id), 'del-typed');
  const go = () => hub.page.$eval('#del-go', (b) => b.disabled);
  assert.equal(await go(), true);
  await hub.page.keyboard.type('tobin@larkfield.exampl');
  assert.equal(await go(), true);
  await hub.page.keyboard.type('e ');
  assert.equal(await go(), false);
  await hub.page.fill('#del-typed', ' tobin@larkfield.example');
  await hub.page.press('#del-typed', 'Enter');
  await hub.settle();
  assert.match(await hub.text('.modal'), /That is not the email on this account\./);
  await hub.page.fill('#del-typed', '  Tobin@Larkfield.example ');
  await hub.page.click('#del-go');
  await hub.settle();
  assert.deepEqual(hub.callsOf('account_delete').at(-1), { email: 'Tobin@Larkfield.example' }, 'an e-mail field drops the spaces itself');
  assert.equal(await hub.$('.settings, .modal'), null);
  assert.match(await card(hub), /Sign in to Orvel/);
  await hub.done();

  const empty = await env.open({ account_state: { ...IN, email: '' }, account_refresh: { ...IN, email: '' } }, { hash: '#settings-account' });
  await empty.page.click('[data-act="acct-delete"]');
  await empty.page.keyboard.type(' ');
  assert.equal(await empty.page.$eval('#del-go', (b) => b.disabled), true, 'an empty stored address never matches');
  await empty.done();
});

test('the XSS corpus through device names, addresses and relay messages', async () => {
  const acct = { ...IN, email: XSS[0], summary: { devices: XSS.map((x, i) => ({ id: `x${i}`, name: x, platform: x, last_seen: x })) } };
  const hub = await env.open({ account_state: acct, account_refresh: acct, account_export: { fail: XSS[1] } }, { hash: '#settings-account' });
  await hub.page.click('[data-act="acct-export"]');
  await hub.settle();
  await hub.page.click('[data-act="acct-remove"][data-arg="x1"]');
  await assertInert(hub.page, assert);
  assert.ok((await hub.text('.modal')).includes(XSS[1]));
  await hub.done();

  const si = await env.open({ account_state: OUT, account_send_code: {}, account_verify: { fail: { kind: 'server', message: ONE } } });
  await toCode(si, 'a@b.co');
  await si.page.keyboard.type('111111');
  await si.settle();
  assert.ok((await si.text('#si-help')).includes(XSS[2]));
  await assertInert(si.page, assert);
  await si.done();
});

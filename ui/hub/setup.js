// First-run setup (six steps, or steps 3 to 5 from Help) and the Help page.
import { S, $, html, icon, on, call, send, focusEnd, errText } from './core.js';
import { capsText, keyCaps } from './format.js';
import { newSetup, restart, tick, practice, litSegments } from './steps.js';
import { WORDS } from './words.js';
import { draw, keyBoxes, refreshHome, openMicDialog, startCapture, keysHelpHtml, signinBody, restartSignin } from './links.js';

const STYLES = [
  ['formal', 'Formal', 'Hi, are you free for a call tomorrow?'],
  ['casual', 'Casual', 'Hi are you free for a call tomorrow'],
  ['verycasual', 'Very casual', 'hi are you free for a call tomorrow'],
];
let ticker = null;

function boldCaps(chord) {
  return html`${keyCaps(chord).map((k, i) => html`${i ? ' + ' : ''}<b>${k}</b>`)}`;
}

export function startSetup(step, help) {
  const ob = newSetup(step, !!help, S.info.name || '', 'formal', Date.now());
  S.ob = ob;
  const prep = Promise.allSettled([
    call('settings_get').then((d) => {
      S.set.data = d;
      if (d && typeof d.user_name === 'string' && d.user_name.trim()) ob.name = d.user_name;
    }),
    call('style_get').then((v) => {
      const pick = v && v.picks && v.picks.other;
      if (typeof pick === 'string' && pick) ob.style = pick;
    }),
  ]);
  if (help) S.page = 'home';
  clearInterval(ticker);
  ticker = setInterval(onTick, 100);
  return prep.then(() => {
    if (S.ob === ob) goStep(step, false, true);
  });
}

export function goStep(target, back = false, starting = false) {
  if (!S.ob) return;
  let n = target;
  const mode = S.acct && S.acct.mode;
  // Without accounts on the relay there is no sign-in step at all.
  const noAccounts = !!S.acct && S.acct.accounts === false && mode !== 'account';
  if (n === 2 && noAccounts) n = back ? 1 : 3;
  if (!back && n === 2 && mode === 'account') n = 3;
  if (!S.ob.help && S.ob.step === 1 && n > 1 && !starting) send('ob_state', { state: 'running', first: true });
  if (back && n === 2) {
    restartSignin();
    if (mode === 'account') S.si.step = 'done';
  }
  let ob = { ...restart(S.ob, Date.now()), step: n, stuck: false, blocked: false };
  if (n !== 4) ob = { ...ob, text: '', tried: false };
  S.ob = ob;
  if (n === 3) {
    send('ob_mic', { on: true });
    fetchMicName(ob);
  } else {
    send('ob_mic', { on: false });
  }
  draw();
}

function fetchMicName(ob) {
  call('bar_mics').then((m) => {
    if (!S.ob || S.ob.gen !== ob.gen) return;
    S.ob.mic = m && typeof m.current === 'string' ? m.current : '';
    if (S.ob.step === 3) draw();
  }, () => {});
}

// A microphone chosen in the dialog while the setup runs.
export function micChanged() {
  if (!S.ob) return;
  S.ob = restart(S.ob, Date.now());
  send('ob_mic', { on: true });
  fetchMicName(S.ob);
  draw();
}

function apply(out) {
  S.ob = out.ob;
  for (const c of out.calls) {
    if (c.cmd === 'ob_level' || c.cmd === 'bar_mics') {
      const gen = c.gen;
      call(c.cmd, c.args).then((ans) => {
        const answer = c.cmd === 'ob_level' ? { ...ans, gen } : { gen, mics: ans };
        if (S.ob) apply(tick(S.ob, answer, Date.now()));
      }, () => {});
    } else {
      send(c.cmd, c.args);
    }
  }
  if (out.draw === 'step') draw();
  else if (out.draw === 'meter') lightMeter();
}
function onTick() {
  if (!S.ob) {
    clearInterval(ticker);
    ticker = null;
    return;
  }
  apply(tick(S.ob, null, Date.now()));
}
function lightMeter() {
  const n = litSegments(S.ob);
  document.querySelectorAll('.meter .seg').forEach((s, i) => s.classList.toggle('lit', i < n));
}

function stepBar(ob) {
  const total = ob.help ? 3 : 6;
  const at = ob.help ? ob.step - 2 : ob.step;
  const segs = [];
  for (let i = 1; i <= total; i++) segs.push(html`<i class="${i <= at ? 'on' : ''}"></i>`);
  let right = '';
  if (ob.help) right = html`<a data-act="ob-close" tabindex="0" role="button">Close</a>`;
  else if (ob.step >= 3 && ob.step <= 5) right = html`<a data-act="ob-skip" tabindex="0" role="button">Skip setup</a>`;
  return html`<div class="stepbar"><span class="segs">${segs}</span><span class="count">${at} of ${total}</span><span class="spacer"></span>${right}</div>`;
}
function navButtons(ob) {
  const back = ob.help && ob.step === 3 ? '' : html`<button type="button" class="plain" data-act="ob-back">Back</button>`;
  return html`<div class="obnav">${back}<button type="button" class="dark" data-act="ob-next">Continue</button></div>`;
}
function meter() {
  const n = litSegments(S.ob);
  const segs = [];
  for (let i = 0; i < 24; i++) segs.push(html`<i class="${'seg' + (i < n ? ' lit' : '')}"></i>`);
  return html`<div class="meter">${segs}</div>`;
}

function step3(ob) {
  const sel = ob.none ? html`${icon('mic-off')}<span>No microphone found</span>` : html`${icon('mic')}<span>${ob.mic || 'System default'}</span>`;
  let below;
  if (ob.blocked) below = html`<div class="helpbox">${WORDS.micBlocked}${permButton('microphone')}</div>`;
  else if (ob.none) below = html`${meter()}<p class="out">${icon('plug')} Plug in a mic or headset. We'll find it by ourselves.</p>${permButton('microphone')}`;
  else if (ob.heard) below = html`${meter()}<p class="out good">${icon('check')} Sounds good. We can hear you.</p>`;
  else if (ob.quiet) below = html`${meter()}<p class="out">${icon('mic-off')} We can't hear anything. Is the mic muted? Or pick another one.</p>`;
  else below = html`${meter()}<p class="out">Say something…</p>`;
  return html`<h1>Check your microphone</h1><p>Pick the mic you'll talk into, then say something, like "testing, one, two".</p>
    <button type="button" class="${'selector wide' + (ob.blocked ? ' dim' : '')}" data-act="ob-mic">${sel}${icon('chevron-down')}</button>${below}`;
}
function step4(ob) {
  const mouse = S.set.data && S.set.data.mouse_button === true;
  // Where only the desktop's hands-free shortcut reaches Orvel, nothing is held.
  const missing = S.info.hold_missing;
  const tried = ob.tried ? html`<p class="out good">${icon('check')} That's it. It works the same in any app.</p>
    <div class="panel">${missing ? '' : html`<div class="srow"><div class="txt"><div class="t">Mouse side button</div><div class="s">Hold the back button on your mouse instead.</div></div><div class="ctl"><span class="${'switch' + (mouse ? ' on' : '')}" data-act="ob-mouse" role="switch" aria-checked="${mouse ? 'true' : 'false'}" tabindex="0"><i></i></span></div></div>`}
    <div class="srow"><div class="txt"><div class="t">Hands-free</div><div class="s">Tap to start, tap again to finish.</div></div><div class="ctl">${keyBoxes(S.info.hands_free)}</div></div></div>` : '';
  let help = keysHelpHtml();
  if (!help && ob.stuck && !ob.tried) {
    help = html`<div class="helpbox"><b>Nothing happening?</b> Another app may be using ${capsText(missing ? S.info.hands_free : S.info.hold)}. Pick a different key.<button type="button" class="plain" data-act="ob-change-key">Change key</button></div>`;
  }
  const say = missing
    ? html`Tap ${boldCaps(S.info.hands_free)}, say "Hello, this is my first dictation", then tap it again.`
    : html`Hold ${boldCaps(S.info.hold)}, say "Hello, this is my first dictation", then let go.`;
  return html`<h1>Try it here</h1><p>${say}</p>
    <textarea id="ob-text" class="${'practice' + (ob.tried ? ' done' : '')}" aria-label="Try the shortcut here" data-in="ob-text">${ob.text}</textarea>${tried}${help}`;
}
function step5(ob) {
  const err = ob.err ? html`<div class="ederr" role="alert">${ob.err}</div>` : '';
  return html`<h1>A bit about you</h1><p>So Orvel can sign off as you and write the way you do.</p>
    <label class="cap">Your name</label><input id="ob-name" type="text" class="field" value="${ob.name}" data-in="ob-name" autocomplete="off">
    <label class="cap">How you write</label><div class="options">${STYLES.map(([id, name, sample]) => html`<div class="${'opt' + (ob.style === id ? ' on' : '')}" data-act="ob-style" data-arg="${id}" tabindex="0" role="button"><div class="txt"><div class="t">${name}</div><div class="s">${sample}</div></div>${ob.style === id ? icon('check', 'tick') : ''}</div>`)}</div>${err}`;
}

export function renderSetup() {
  const ob = S.ob;
  if (ob.step === 1) {
    return html`<div class="setup first"><div class="logo big">o</div><h1>Orvel types what you say, anywhere.</h1>
      <p>${S.info.hold_missing ? 'Tap a key, talk, and tap it again.' : 'Hold a key, talk, and let go.'} Your words appear in whatever app you're using, already tidied up.</p>
      <button type="button" class="dark wide" data-act="ob-go" data-arg="2">Get started</button><p class="note">Setup takes about two minutes.</p></div>`;
  }
  if (ob.step === 2) return html`<div class="setup">${stepBar(ob)}${signinBody('setup')}</div>`;
  if (ob.step === 6) {
    return html`<div class="setup">${stepBar(ob)}<div class="badge">${icon('check')}</div><h1>You're all set</h1>
      <p>${WORDS.barPlace} ${S.info.hold_missing ? html`Tap ${boldCaps(S.info.hands_free)} in any app, talk, and tap it again.` : html`Hold ${boldCaps(S.info.hold)} in any app, talk, and let go.`} Orvel starts when you log in, so it's always ready.</p>
      <div class="notebox">Orvel does not send crash reports yet. If that changes, you will be able to turn them off in Settings, Data and Privacy.</div>
      <button type="button" class="dark wide" data-act="ob-finish">Open Orvel</button></div>`;
  }
  const body = { 3: step3, 4: step4, 5: step5 }[ob.step](ob);
  return html`<div class="setup">${stepBar(ob)}${body}${navButtons(ob)}</div>`;
}

export function focusSetup() {
  if (!S.ob) return;
  if (S.ob.step === 4) focusEnd($('ob-text'));
  else if (S.ob.step === 5) focusEnd($('ob-name'));
  else if (S.ob.step === 2) {
    const el = $('si-code') || $('si-email');
    if (el) focusEnd(el);
  }
}

function end() {
  clearInterval(ticker);
  ticker = null;
  send('ob_mic', { on: false });
}
export function finishSetup() {
  end();
  return call('ob_state', { state: 'done', first: true }).catch(() => {})
    .then(() => call('hub_info').then((i) => { Object.assign(S.info, i); }, () => {}))
    .then(() => {
      S.ob = null;
      S.page = 'home';
      draw();
      return refreshHome();
    });
}
export function closeHelpRun() {
  end();
  S.ob = null;
  S.page = 'help';
  draw();
}

function saveStep5() {
  const ob = S.ob;
  call('settings_set', { key: 'user_name', value: ob.name })
    .then(() => call('style_pick', { cat: 'other', card: ob.style }))
    .then(() => call('hub_info').then((i) => { Object.assign(S.info, i); }))
    .then(() => {
      if (S.ob !== ob) return;
      if (ob.help) closeHelpRun();
      else goStep(6);
    }, (e) => {
      if (S.ob !== ob) return;
      ob.err = errText(e);
      draw();
    });
}

on('click', 'ob-go', (el) => goStep(Number(el.dataset.arg)));
on('click', 'ob-back', () => goStep(S.ob.step - 1, true));
on('click', 'ob-next', () => {
  if (S.ob.step === 5) saveStep5();
  else goStep(S.ob.step + 1);
});
on('click', 'ob-skip', finishSetup);
on('click', 'ob-finish', finishSetup);
on('click', 'ob-close', closeHelpRun);
on('click', 'ob-mic', () => openMicDialog());
on('click', 'ob-change-key', () => startCapture('hold_to_talk'));
on('click', 'ob-style', (el) => {
  S.ob.style = el.dataset.arg;
  draw();
});
on('input', 'ob-name', (el) => {
  S.ob.name = el.value;
  S.ob.err = '';
});
on('input', 'ob-text', (el) => {
  const out = practice(S.ob, el.value);
  S.ob = out.ob;
  if (out.draw) draw();
});
on('click', 'ob-mouse', () => {
  const next = !(S.set.data && S.set.data.mouse_button === true);
  call('settings_set', { key: 'mouse_button', value: next }).then((d) => { S.set.data = d; }, () => {}).then(() => draw());
});

// The microphone test stops while the page is hidden and starts again when
// it shows on step 3.
export function onVisibility(hidden) {
  if (!S.ob || S.ob.step !== 3) return;
  if (hidden) send('ob_mic', { on: false });
  else {
    S.ob = restart(S.ob, Date.now());
    send('ob_mic', { on: true });
  }
}

// A button only where a click can act (the core lists those ids).
function permButton(id) {
  const row = WORDS.perms.find((p) => p.id === id);
  const acts = Array.isArray(S.info.perm_actions) && S.info.perm_actions.includes(id);
  return row && row.button && acts ? html`<button type="button" class="plain" data-act="perm" data-arg="${id}">${row.button}</button>` : '';
}

export function renderHelp() {
  const perms = S.info.mac_perms && typeof S.info.mac_perms === 'object' ? S.info.mac_perms : null;
  const route = typeof S.info.keys_route === 'string' && S.info.keys_route ? S.info.keys_route : '';
  const rows = perms ? html`<div class="section">${WORDS.permsTitle}</div><div class="panel">${WORDS.perms.map((p) => {
    const on = perms[p.id] === 'granted';
    const desc = p.id === 'keyboard' ? (route ? `${p.desc}${route}.` : p.desc.replace(/ It needs $/, '')) : p.desc;
    return html`<div class="srow"><div class="txt"><div class="t">${p.name}${on ? ' (on)' : ''}</div><div class="s">${desc}${on ? '' : ` ${p.off}`}</div></div><div class="ctl">${permButton(p.id)}</div></div>`;
  })}</div>` : '';
  return html`<div class="help"><h1>Help</h1><div class="section">Setup</div><div class="panel"><div class="srow"><div class="txt"><div class="t">Run setup again</div><div class="s">Check your mic, practise the shortcut and pick your style. You stay signed in.</div></div><div class="ctl"><button type="button" class="dark" data-act="help-run">Start</button></div></div></div>${rows}</div>`;
}
on('click', 'help-run', () => startSetup(3, true));
// The need's state changes with the click (the bus switched on): read it again.
on('click', 'perm', (el) => {
  call('mac_open_settings', { pane: el.dataset.arg }).catch(() => {}).then(() => call('hub_info')).then((info) => {
    if (info && typeof info === 'object') Object.assign(S.info, info);
    if (S.page === 'help' || S.ob) draw(true);
  }, () => {});
});

// The polish box: one state record, redrawn whole after every change. Texts
// from other applications and from the relay reach the page only as text.
(function () {
  'use strict';
  var state = { sel: '', ask: '', res: '', err: '', busy: false, refused: false };
  var generation = 0;  // each pull starts a new one; older answers are dropped
  var lastHeight = 0;

  function $(id) { return document.getElementById(id); }

  function invoke(cmd, args) {
    try {
      return Promise.resolve(window.webshell.invoke(cmd, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function blank(s) { return String(s).trim() === ''; }

  // First match wins: refused (a selection too long to send), result, error,
  // text, empty.
  function modeOf(s) {
    if (s.refused) return 'refused';
    if (s.res !== '') return 'result';
    if (s.err !== '') return 'error';
    if (!blank(s.ask)) return 'text';
    return 'empty';
  }

  // What each element shows in each mode.
  var LOOK = {
    empty: { frame: true, dark: false, label: 'Polish', enabled: false, key: 'Esc', word: ' closes' },
    refused: { frame: true, dark: false, label: 'Polish', enabled: false, key: 'Esc', word: ' closes' },
    text: { frame: true, dark: true, label: 'Polish', enabled: true, key: 'Enter', word: ' polishes' },
    error: { frame: true, dark: true, label: 'Try again', enabled: true, key: 'Esc', word: ' closes' },
    result: { frame: false, dark: false, label: 'Polish', enabled: true, key: 'Enter', word: ' replaces' },
  };

  function failText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function fit() {
    var h = $('box').getBoundingClientRect().height;
    if (h !== 0 && h !== lastHeight) {
      lastHeight = h;
      invoke('polish_size', { h: h }).catch(function () {});
    }
  }

  function draw() {
    var mode = modeOf(state);
    var look = LOOK[mode];
    document.body.dataset.mode = mode;
    $('sel').textContent = state.sel;
    var ask = $('ask');
    if (ask.value !== state.ask) ask.value = state.ask;
    ask.classList.toggle('lit', look.frame);
    var go = $('go');
    go.classList.toggle('dark', look.dark);
    go.classList.toggle('soft', !look.dark);
    go.textContent = state.busy ? 'Polishing\u2026' : look.label;
    go.disabled = state.busy || !look.enabled;
    $('errtext').textContent = state.err;
    $('err').hidden = mode !== 'error' && mode !== 'refused';
    $('restext').textContent = state.res;
    $('res').hidden = mode !== 'result';
    $('replace').hidden = mode !== 'result';
    $('key').textContent = look.key;
    $('word').textContent = look.word;
    fit();
  }

  function polish() {
    if (state.busy || state.refused || blank(state.ask)) return;
    var mine = generation;
    state.busy = true;
    state.err = '';
    state.res = '';
    draw();
    invoke('polish_run', { instruction: state.ask }).then(function (text) {
      if (mine !== generation) return;
      state.res = typeof text === 'string' ? text : '';
      if (state.res === '') state.err = 'the relay sent no text';
    }, function (e) {
      if (mine !== generation) return;
      state.err = failText(e);
    }).then(function () {
      if (mine !== generation) return;
      state.busy = false;
      draw();
    });
  }

  function replace() {
    if (state.res !== '' && !state.refused) invoke('polish_replace', { text: state.res }).catch(function () {});
  }

  function close() {
    invoke('polish_close', {}).catch(function () {});
  }

  function pull() {
    return invoke('polish_take', {}).then(function (sel) {
      if (sel === null || sel === undefined) return;
      generation += 1;
      var refused = typeof sel === 'object' && typeof sel.refused === 'string';
      state = { sel: String(refused ? sel.text : sel), ask: '', res: '', err: refused ? sel.refused : '', busy: false,
        refused: refused };
      draw();
      $('ask').focus();
    }, function () {});
  }

  function set(fields) {
    var f = fields || {};
    ['sel', 'ask', 'res', 'err'].forEach(function (k) {
      if (k in f) state[k] = String(f[k] == null ? '' : f[k]);
    });
    if ('busy' in f) state.busy = !!f.busy;
    draw();
  }

  $('ask').addEventListener('input', function () {
    state.ask = $('ask').value;
    state.res = '';
    if (!state.refused) state.err = '';
    draw();
  });
  $('go').addEventListener('click', polish);
  $('replace').addEventListener('click', replace);
  $('cancel').addEventListener('click', close);
  $('close').addEventListener('click', close);
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (state.res !== '') replace();
      else polish();
    }
  });

  window.veskPolish = {
    pull: pull,
    set: set,
    // For the page tests: the state and the mode it gives.
    state: function () { return Object.assign({}, state); },
    mode: function () { return modeOf(state); },
  };

  draw();
  pull();
  // The typeface may arrive after the first drawing and change the box's height.
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(fit);
})();

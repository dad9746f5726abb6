// The floating bar: draws each view the core pushes through window.veskBar and
// reports clicks and drags back through the bar commands.
(function () {
  'use strict';
  var cur = { kind: 'none' };
  var micOpen = false;
  var mics = null;
  var lastKey = '';
  var press = null;
  var swallowClick = false;
  var pill = document.getElementById('pill');
  var menu = document.getElementById('menu');

  var ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) { return ESCAPES[c]; });
  }
  // Icon names go into a class attribute; keep only what an icon name can hold.
  function iconName(s) {
    return String(s == null ? '' : s).replace(/[^a-z0-9-]/g, '');
  }

  function invoke(cmd, args) {
    try {
      return Promise.resolve(window.webshell.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function call(cmd, args) {
    invoke(cmd, args).catch(function () {});
  }
  function act(action, arg) {
    call('bar_action', { action: action, arg: arg === undefined ? null : arg });
  }

  function barH(v) {
    return Math.max(4, Math.min(20, Math.round(v * 20)));
  }

  var ERROR_ICONS = {
    'No internet connection': 'wifi-off',
    "Orvel's server is unreachable": 'server-off',
    "Couldn't reach the speech service": 'cloud-off',
    'Select some text first': 'text-select',
    'Sign in to dictate.': 'circle-user'
  };

  function readyPill(v) {
    var keys = Array.isArray(v.keys) ? v.keys : [];
    var html = '<div class="pill ready"><span class="word">Hold</span>';
    keys.forEach(function (k) { html += '<span class="key">' + esc(k) + '</span>'; });
    html += '<span class="word">to talk</span>';
    if (v.note) html += '<span class="dot">\u00b7</span><span class="dim">' + esc(v.note) + '</span>';
    html += '<button class="chip' + (v.verbatim ? ' on' : '') + '" data-act="verbatim" title="Type exactly what you say">Word for word</button>';
    html += '<button class="round" data-act="menu" title="Menu"><i class="icon-ellipsis"></i></button></div>';
    return html;
  }

  function livePill(v) {
    var levels = Array.isArray(v.levels) ? v.levels : [];
    var html = '<div class="pill live">';
    if (v.free) html += '<button class="round" data-act="cancel" title="' + (v.esc === false ? 'Cancel' : 'Cancel (Esc)') + '"><i class="icon-x"></i></button>';
    html += '<div class="meter">';
    levels.forEach(function () { html += '<i class="bar"></i>'; });
    html += '</div>';
    if (v.verbatim) html += '<span class="dim tag">Word for word</span>';
    if (v.free) html += '<button class="round accent" data-act="finish" title="Finish"><i class="icon-check"></i></button>';
    return html + '</div>';
  }

  function thinkingPill(v) {
    var slow = !!v.text;
    var html = '<div class="pill think' + (slow ? ' slow' : '') + '"><span class="dots"><i></i><i></i><i></i></span>';
    if (slow) html += '<span class="text">' + esc(v.text) + '</span>';
    return html + '</div>';
  }

  function errorPill(v) {
    var icon = ERROR_ICONS[v.text] || 'mic-off';
    var tone = icon === 'text-select' ? 'hint' : 'bad';
    var html = '<div class="pill error' + (v.retry || v.signin ? '' : ' note') + '">';
    html += '<i class="icon-' + icon + ' ' + tone + '"></i><span class="text">' + esc(v.text) + '</span>';
    if (v.retry) html += '<button class="retry" data-act="retry">Try again</button>';
    if (v.signin) html += '<button class="retry" data-act="open">Sign in</button>';
    return html + '</div>';
  }

  function notePill(v) {
    return '<div class="pill notice"><i class="icon-' + iconName(v.icon) + ' soft"></i><span class="text">' + esc(v.text) + '</span></div>';
  }

  function pillHtml(v) {
    switch (v.kind) {
      case 'idle': return '<div class="pill idle"></div>';
      case 'hover':
      case 'menu': return readyPill(v);
      case 'listening': return livePill(v);
      case 'thinking': return thinkingPill(v);
      case 'error': return errorPill(v);
      case 'note': return notePill(v);
      default: return '';
    }
  }

  function row(action, icon, label, extra, cls) {
    return '<div class="row' + (cls ? ' ' + cls : '') + '" data-act="' + action + '"><i class="icon-' + icon + '"></i><span>' + label + '</span>' + (extra || '') + '</div>';
  }
  var CHECK = '<i class="icon-check mark"></i>';

  function submenuHtml() {
    var html = '<div class="sub">';
    html += '<div class="row" data-act="mic" data-arg=""><span>System default</span>' + (mics.auto ? CHECK : '') + '</div>';
    mics.devices.forEach(function (name) {
      var on = !mics.auto && name === mics.current;
      html += '<div class="row" data-act="mic" data-arg="' + esc(name) + '"><span>' + esc(name) + '</span>' + (on ? CHECK : '') + '</div>';
    });
    html += '<div class="sep"></div><div class="level"><i class="icon-audio-lines"></i><span class="segs">';
    for (var i = 0; i < 16; i++) html += '<i class="seg"></i>';
    return html + '</span></div></div>';
  }

  function menuHtml(v) {
    var html = row('paste', 'clipboard-paste', 'Paste last dictation');
    html += row('verbatim', 'quote', 'Word for word', v.verbatim ? CHECK : '');
    html += row('mics', 'mic', 'Microphone', '<i class="icon-chevron-right more"></i>', micOpen ? 'on' : '');
    html += row('hide', 'eye-off', 'Hide bar for 1 hour');
    html += '<div class="sep"></div>';
    if (v.update) html += row('update', 'refresh-cw', 'Restart to update');
    html += row('open', 'app-window', 'Open Orvel');
    if (micOpen && mics) html += submenuHtml();
    return html;
  }

  function lightSegments(n) {
    var segs = menu.querySelectorAll('.seg');
    for (var i = 0; i < segs.length; i++) segs[i].classList.toggle('lit', i < n);
  }

  function sizeMeter(levels) {
    var bars = pill.querySelectorAll('.bar');
    for (var i = 0; i < bars.length; i++) {
      var v = Array.isArray(levels) && typeof levels[i] === 'number' ? levels[i] : 0;
      bars[i].style.height = barH(v) + 'px';
    }
  }

  function render(view) {
    var v = view && typeof view === 'object' ? view : { kind: 'none' };
    cur = v;
    if (v.kind !== 'menu') micOpen = false;
    document.body.classList.toggle('flip', !!v.flip);
    document.body.classList.toggle('subleft', !!v.subleft);
    var key = JSON.stringify([v.kind, v.free, v.text, v.retry, v.signin, v.note, v.keys, v.esc, micOpen, mics, v.verbatim, v.icon, v.update, v.flip]);
    var showLevel = v.kind === 'menu' && micOpen && typeof v.miclevel === 'number';
    if (showLevel) lightSegments(v.miclevel);
    if (key === lastKey) {
      if (v.kind === 'listening') sizeMeter(v.levels);
      return;
    }
    lastKey = key;
    pill.innerHTML = pillHtml(v);
    if (v.kind === 'listening') sizeMeter(v.levels);
    if (v.kind === 'menu') {
      menu.innerHTML = menuHtml(v);
      menu.hidden = false;
      if (showLevel) lightSegments(v.miclevel);
    } else {
      menu.hidden = true;
      menu.innerHTML = '';
    }
    var first = pill.firstElementChild;
    var r = first ? first.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 };
    call('bar_rect', { x: r.left, y: r.top, w: r.width, h: r.height, menu: menuBoxes() });
  }

  // The open menu's boxes (the menu, its submenu), each with its corners' radius,
  // so that the window shows them, and nothing else, beside the pill.
  function menuBoxes() {
    var parts = [];
    if (!menu.hidden) {
      [menu, menu.querySelector('.sub')].forEach(function (el) {
        if (!el) return;
        var r = el.getBoundingClientRect();
        var radius = parseFloat(window.getComputedStyle(el).borderTopLeftRadius) || 0;
        if (r.width > 0 && r.height > 0) parts.push({ x: r.left, y: r.top, w: r.width, h: r.height, r: radius });
      });
    }
    return parts;
  }

  function redraw() {
    lastKey = '';
    render(cur);
  }

  function loadMics() {
    return invoke('bar_mics', {}).then(function (m) {
      m = m || {};
      mics = {
        devices: Array.isArray(m.devices) ? m.devices.filter(function (d) { return typeof d === 'string'; }) : [],
        current: typeof m.current === 'string' ? m.current : '',
        auto: m.auto === true
      };
    }, function () {
      mics = { devices: [], current: '', auto: false };
    });
  }

  function openMics(thenDraw) {
    if (mics === null) loadMics().then(thenDraw);
    else thenDraw();
  }

  function toggleMics() {
    micOpen = !micOpen;
    act('micprobe', micOpen ? '1' : '0');
    if (micOpen) openMics(redraw);
    else redraw();
  }

  window.veskBar = render;
  window.veskBarMicsOpen = function () {
    micOpen = true;
    openMics(redraw);
  };

  document.addEventListener('click', function (e) {
    if (swallowClick) {
      swallowClick = false;
      return;
    }
    var el = e.target && e.target.closest ? e.target.closest('[data-act]') : null;
    if (!el) {
      if (cur.kind === 'menu') act('close');
      // "Hold ... to talk" pressed: the core answers where no key release reaches it.
      else if (e.target && e.target.closest && e.target.closest('.pill.ready')) act('hold');
      return;
    }
    var action = el.getAttribute('data-act');
    if (action === 'mics') {
      toggleMics();
      return;
    }
    act(action, el.hasAttribute('data-arg') ? el.getAttribute('data-arg') : null);
  });

  document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

  // A press on the ready pill (not on a control) that travels 4 screen pixels
  // is a drag; a shorter one stays a click.
  document.addEventListener('pointerdown', function (e) {
    swallowClick = false;
    if (e.button !== 0 || !e.target.closest) return;
    var ready = e.target.closest('.ready');
    if (!ready || e.target.closest('[data-act]')) return;
    press = { x: e.screenX, y: e.screenY, sent: false };
    try { ready.setPointerCapture(e.pointerId); } catch (err) { /* released pointer */ }
  });
  document.addEventListener('pointermove', function (e) {
    if (!press || press.sent) return;
    var dx = e.screenX - press.x;
    var dy = e.screenY - press.y;
    if (Math.sqrt(dx * dx + dy * dy) >= 4) {
      press.sent = true;
      act('drag', '1');
    }
  });
  function endPress() {
    if (!press) return;
    if (press.sent) {
      act('drag', '0');
      swallowClick = true;
    }
    press = null;
  }
  document.addEventListener('pointerup', endPress);
  document.addEventListener('pointercancel', endPress);
  document.addEventListener('lostpointercapture', endPress);

  if (new URLSearchParams(window.location.search).has('desk')) document.body.classList.add('desk');
})();

// Applies the stored theme at load and a changed one through window.veskTheme.
(function () {
  'use strict';
  var root = document.documentElement;
  var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  function changed() {
    window.dispatchEvent(new Event('vesktheme'));
  }

  window.veskTheme = function (word) {
    root.setAttribute('data-theme', word === 'dark' || word === 'system' ? word : 'light');
    changed();
  };

  // True when the page shows the dark look.
  window.veskThemeIsDark = function () {
    var t = root.getAttribute('data-theme');
    return t === 'dark' || (t === 'system' && !!darkQuery && darkQuery.matches);
  };

  // Under "system" the stylesheet follows the system by itself; pages that draw
  // theme-dependent parts still hear about it.
  if (darkQuery && darkQuery.addEventListener) {
    darkQuery.addEventListener('change', function () {
      if (root.getAttribute('data-theme') === 'system') changed();
    });
  }

  if (window.webshell && window.webshell.invoke) {
    window.webshell.invoke('settings_get', {}).then(function (snapshot) {
      window.veskTheme(snapshot && snapshot.theme);
    }, function () {});
  }
})();

  // ================================================================ layout
  function fitLayout() {
    var w = window.innerWidth || 400, h = window.innerHeight || 720;
    var zoom = w < 400 ? Math.max(0.85, w / 400) : Math.max(1, Math.min(1.5, w / 400, h / 720));
    var root = document.documentElement;
    // A write to the root's style restyles the whole page, so only what changes is written.
    var set = function (name, value) { if (root.style.getPropertyValue(name) !== value) root.style.setProperty(name, value); };
    set('zoom', zoom === 1 ? '' : String(zoom));
    var usable = h / zoom;
    set('--vh', Math.round(usable * 10) / 10 + 'px');
    set('--fit', String(Math.round(Math.max(0.5, Math.min(1, 0.55 + (usable - 520) / 200 * 0.45)) * 100) / 100));
    set('--ring', Math.round(Math.max(110, Math.min(S.isMobile ? 200 : 168, usable * 0.25))) + 'px');
    var nav = $('nav');
    if (!nav.classList.contains('hidden')) {
      // The style sheet's value is the bar's usual space, so the first showing of the bar usually
      // writes nothing here (and reading it after the bar's box costs no second layout).
      var space = Math.round(nav.getBoundingClientRect().height / zoom + 14 + 14) + 'px';
      if ((root.style.getPropertyValue('--nav-space') || getComputedStyle(root).getPropertyValue('--nav-space').trim()) !== space) {
        root.style.setProperty('--nav-space', space);
      }
    }
  }
  window.addEventListener('resize', function () { fitLayout(); measureHome(); });

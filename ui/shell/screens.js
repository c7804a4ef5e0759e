  // ================================================================ screens
  // The page's screens, one file each in ui/screens/, each registering itself once:
  //   screens.add(name, { nav, mount, show })
  // name: its element is #page-<name>; nav: true when the bottom navigation is shown with it, its
  // entry (data-nav="<name>") highlighted; mount(root): once at start-up, with the screen's
  // element, to bind its events; show(): each time the screen is switched to. All are optional.
  var screens = (function () {
    var names = [], byName = Object.create(null);
    return {
      add: function (name, screen) { names.push(name); byName[name] = screen; },
      names: function () { return names; },
      named: function (name) { return byName[name] || {}; },
      mount: function () { names.forEach(function (name) { if (byName[name].mount) byName[name].mount($('page-' + name)); }); }
    };
  })();
  function show(name) {
    var screen = screens.named(name);
    screens.names().forEach(function (p) { $('page-' + p).classList.toggle('on', p === name); });
    S.curPage = name;
    document.body.setAttribute('data-page', name);
    var nav = $('nav');
    nav.classList.toggle('hidden', !screen.nav);
    Array.prototype.forEach.call(nav.querySelectorAll('button'), function (b) {
      b.classList.toggle('cur', b.getAttribute('data-nav') === name);
    });
    window.scrollTo(0, 0);
    fitLayout();
    measureHome();
    if (screen.show) screen.show();
    restartPolling();
  }
  Array.prototype.forEach.call(document.querySelectorAll('#nav button'), function (b) {
    b.addEventListener('click', function () { show(b.getAttribute('data-nav')); });
  });

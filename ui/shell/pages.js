  // ================================================================ pages
  var PAGES = ['login', 'register', 'reset', 'home', 'shop', 'user', 'sub', 'routeset'];
  var NAV_PAGES = { home: 1, shop: 1, user: 1 };
  function show(name) {
    PAGES.forEach(function (p) { var n = $('page-' + p); if (n) n.classList.toggle('on', p === name); });
    S.curPage = name;
    document.body.setAttribute('data-page', name);
    var nav = $('nav');
    nav.classList.toggle('hidden', !NAV_PAGES[name]);
    Array.prototype.forEach.call(nav.querySelectorAll('button'), function (b) {
      b.classList.toggle('cur', b.getAttribute('data-nav') === name);
    });
    window.scrollTo(0, 0);
    fitLayout();
    measureHome();
    if (name === 'shop') loadShop();
    else if (name === 'routeset') loadRouteSettings();
    else if (name === 'login' || name === 'register') loadAuthConfig();
    else if (name === 'user') { $('theme-select').value = lsGet('dv_theme') || 'light'; $('lang-select').value = S.curLang; }
    restartPolling();
  }

  // ================================================================ start-up
  screens.mount();
  (function start() {
    // Engines without flex gaps get margins instead (the "nogap" mark).
    var probe = el('div', { style: 'display:flex;flex-direction:column;row-gap:1px;position:absolute;visibility:hidden' },
      el('div'), el('div'));
    document.body.appendChild(probe);
    if (probe.getBoundingClientRect().height !== 1) document.documentElement.classList.add('nogap');
    probe.remove();
    if (/(^|[?&])mobile=1(&|$)/.test(location.search.slice(1))) setMobile();
    setTheme(lsGet('dv_theme'));
    setLang(lsGet('dv_lang'));
    fitLayout();
    drawPill();
    // The first status is asked for beside the account, not after it: it is drawn by the time the
    // page for the account is shown.
    var firstPoll = poll();
    // The sign-in form starts with the address last used here, or else the service's.
    var saved = lsGet('dv_email');
    var prefill = saved ? Promise.resolve(saved) : firstPoll.then(function () { return S.apiEmail; });
    prefill.then(function (e) { if (e && !$('login-email').value) $('login-email').value = e; });
    loadAccount().then(function (u) {
      show(u ? 'home' : 'login');
      return firstPoll;
    }).then(function () {
      try { performance.mark('dv-first-status'); } catch (e) { /* old engines */ }
      window.__dvReady = true;
      setTimeout(autoUpdateCheck, 1500);
    });
  })();

  // ================================================================ wiring
  $('login-form').addEventListener('submit', function (e) { e.preventDefault(); signIn(); });
  $('login-send').addEventListener('click', function () { sendCode('login-send', 'login-email', 'login-err', '/v1/acct/send_login_captcha'); });
  $('reg-send').addEventListener('click', function () { sendCode('reg-send', 'reg-email', 'reg-err', '/v1/acct/send_register_captcha'); });
  $('reset-send').addEventListener('click', function () { sendCode('reset-send', 'reset-email', 'reset-err', '/v1/acct/send_captcha'); });
  $('reg-form').addEventListener('submit', function (e) { e.preventDefault(); register(); });
  $('reset-form').addEventListener('submit', function (e) { e.preventDefault(); resetPassword(); });
  Array.prototype.forEach.call(document.querySelectorAll('[data-go]'), function (b) {
    b.addEventListener('click', function () {
      var to = b.getAttribute('data-go'), typed = $('login-email').value.trim();
      if (to === 'reset' && typed && !$('reset-email').value) $('reset-email').value = typed;
      show(to);
    });
  });
  $('login-eye').addEventListener('click', function () {
    var p = $('login-pass'), showIt = p.type === 'password';
    p.type = showIt ? 'text' : 'password';
    this.textContent = showIt ? '隐藏' : '显示';
  });
  $('checkin-btn').addEventListener('click', checkIn);
  $('ring').addEventListener('click', function () { power(); });
  $('node-pill').addEventListener('click', openPicker);
  $('route-card').addEventListener('click', function () { show('routeset'); });
  $('route-back').addEventListener('click', function () { show('home'); });
  Array.prototype.forEach.call(document.querySelectorAll('#nav button'), function (b) {
    b.addEventListener('click', function () { show(b.getAttribute('data-nav')); });
  });
  $('picker-back').addEventListener('click', closePicker);
  $('picker-search').addEventListener('input', function () { drawList(); });
  $('picker-list').addEventListener('click', onPickerClick);
  $('mode-smart').addEventListener('click', function () { changeMode('socks'); });
  $('mode-global').addEventListener('click', function () { changeMode('tun'); });
  $('sw-lan').addEventListener('change', function () { saveSwitch(this, 'allow_lan'); });
  $('sw-china').addEventListener('change', function () { saveSwitch(this, 'bypass_china'); });
  $('sw-socks5').addEventListener('change', saveSocksSwitch);
  $('socks5-addr').addEventListener('change', saveSocksAddr);
  $('admin-ok').addEventListener('click', elevate);
  $('admin-cancel').addEventListener('click', closeAdmin);
  $('update-download').addEventListener('click', downloadUpdate);
  $('update-later').addEventListener('click', function () { $('update-dlg').classList.remove('open'); });
  $('row-update').addEventListener('click', manualUpdateCheck);
  $('row-site').addEventListener('click', openSite);
  $('logout-btn').addEventListener('click', switchAccount);
  $('lang-select').addEventListener('change', function () { setLang(this.value); });
  $('theme-select').addEventListener('change', function () { setTheme(this.value); });
  $('version-text').addEventListener('click', versionClicked);
  $('diag-copy').addEventListener('click', function () { copyText($('diag-text').textContent).then(function () { toast('已复制'); }); });
  $('diag-close').addEventListener('click', function () { $('diag-dlg').classList.remove('open'); });
  $('user-card').addEventListener('click', function () { openSub('profile'); });
  Array.prototype.forEach.call(document.querySelectorAll('[data-sub]'), function (b) {
    b.addEventListener('click', function () { openSub(b.getAttribute('data-sub')); });
  });
  $('sub-back').addEventListener('click', function () { var to = SUB_BACK[sub.kind]; if (to) openSub(to); else show('user'); });
  $('sub-refresh').addEventListener('click', refreshSub);
  $('sub-link').addEventListener('click', function () { openSub('tickets'); });
  $('shop-pay').addEventListener('click', payClicked);
  $('usdt-done').addEventListener('click', usdtDone);
  $('usdt-reopen').addEventListener('click', usdtReopen);
  $('usdt-close').addEventListener('click', usdtClose);
  $('balance-ok').addEventListener('click', payBalance);
  $('balance-cancel').addEventListener('click', function () { $('balance-dlg').classList.remove('open'); });
  $('paid-ok').addEventListener('click', function () { $('paid-dlg').classList.remove('open'); show('home'); });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && pickerOpen()) closePicker();
    if (e.key === 'Enter' && !e.isComposing && e.target && e.target.id === 'socks5-addr') e.target.blur();
  });
  window.addEventListener('resize', function () { fitLayout(); measureHome(); });

  // ================================================================ account
  function isVIP(u) { return !!u && truthy(u.is_vip); }
  function mayConnect(u) { return !!u && (truthy(u.is_vip) || truthy(u.has_time)); }
  function displayName(u) {
    if (!u) return '用户';
    if (u.nickname) return String(u.nickname);
    var at = String(u.email || '').split('@')[0];
    return at || '用户' + u.id;
  }
  function shownExpiry(u) {
    if (!u) return '--';
    var e = isVIP(u) ? u.expire_time_vip : u.expire_time;
    return e ? String(e) : '未开通';
  }
  function checkedToday(u) {
    return !!u && (u.checked_today === 1 || lsGet('dv_checkin_' + u.id) === today());
  }
  function drawAccount() {
    var u = S.user, vip = isVIP(u);
    $('home-name').textContent = displayName(u);
    $('home-kind').textContent = u ? (vip ? '（VIP）' : '（普通用户）') : '';
    $('home-exp-label').textContent = vip ? 'VIP到期：' : '到期时间：';
    $('home-expire').textContent = shownExpiry(u);
    var ci = $('checkin-btn');
    ci.classList.toggle('hidden', !u || vip);
    var done = checkedToday(u);
    ci.textContent = done ? '今日已签到 ✓' : '签到领时长';
    ci.classList.toggle('done', done);
    $('user-name').textContent = displayName(u);
    $('user-kind').textContent = vip ? 'VIP会员' : '普通用户';
    $('user-exp-label').textContent = vip ? 'VIP到期' : '到期时间';
    $('user-expire').textContent = shownExpiry(u);
    $('user-avatar').classList.toggle('vip', vip);
    $('user-avatar-icon').setAttribute('href', vip ? '#i-crown' : '#i-user');
    $('row-bind').classList.toggle('hidden', !!u && u.invite_bound === 1);
    drawDiscountBanner();
  }
  // The shop's first-purchase banner: the discount the service offers, while this account has
  // not used it (its own "first_discount" drops to 0 with the first purchase).
  function drawDiscountBanner() {
    var b = $('shop-banner'), u = S.user, set = clampPct(u && u.first_discount_set);
    b.classList.toggle('hidden', !(set > 0 && clampPct(u.first_discount) > 0));
    b.textContent = '🎁 首购享' + trimDecimals(set) + '%折扣';
  }
  function forgetUser() {
    S.user = null; S.countries = []; S.allNodes = []; S.selectedId = '';
    drawAccount(); drawPill();
  }
  // Reads the signed-in user; then the node list follows (or is emptied).
  function loadAccount() {
    return get('/v1/acct/me').then(function (r) {
      return r && r.ok && r.data && r.data.user ? r.data.user : null;
    }, function () { return null; }).then(function (u) {
      S.user = u;
      drawAccount();
      if (u) loadNodes();
      else { S.countries = []; S.allNodes = []; drawPill(); }
      return u;
    });
  }
  // Sign-out seen by the page only (the service already dropped the session).
  function signedOut(message) {
    forgetUser();
    closePicker();
    show('login');
    if (message) toast(message, true);
  }

  // A quiet reload: the user is replaced only when the answer carries one.
  function syncAccount() {
    return get('/v1/acct/me').then(function (r) {
      if (r && r.ok && r.data && r.data.user) { S.user = r.data.user; drawAccount(); }
      if (S.user) loadNodes();
    }, function () { /* keeps what is shown */ });
  }

  // ================================================================ sign-in
  var EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
  function checkEmail(v) { return !v ? '请输入邮箱' : !EMAIL_RE.test(v) ? '邮箱格式不正确' : ''; }
  function checkCode(v) { return /^[A-Za-z0-9]{4,8}$/.test(v) ? '' : '请输入邮件中的验证码'; }

  function loadAuthConfig() {
    get('/v1/acct/auth_config').then(function (r) {
      var d = (r && r.ok && r.data) || {};
      $('login-code-row').classList.toggle('hidden', !truthy(d.login_email_verify));
      $('reg-code-row').classList.toggle('hidden', !truthy(d.email_verify));
    }, function () {
      $('login-code-row').classList.add('hidden');
      $('reg-code-row').classList.add('hidden');
    });
  }

  function signIn() {
    var email = $('login-email').value.trim(), pass = $('login-pass').value, code = $('login-code').value.trim();
    var withCode = !$('login-code-row').classList.contains('hidden');
    var bad = checkEmail(email) || (!pass ? '请输入密码' : '') || (withCode ? checkCode(code) : '');
    if (bad) return formLine('login-err', bad);
    formLine('login-err', '');
    var remember = $('login-remember').checked;
    return withBusy($('login-btn'), '登录中…', function () {
      return post('/v1/acct/login', { email: email, password: pass, captcha: withCode ? code : '' }).then(function (r) {
        if (!r || r.ok === false) return formLine('login-err', (r && r.msg) || '登录失败');
        $('login-pass').value = ''; $('login-code').value = '';
        if (!remember) lsDel('dv_email'); else lsSet('dv_email', email);
        return loadAccount().then(function (u) {
          if (u) return show('home');
          $('login-email').value = email;
          show('login');
          toast('请登录', true);
        });
      }, function () { formLine('login-err', '登录失败'); });
    });
  }

  // The "获取验证码" buttons: one per sign-in screen, each with its own 60-second countdown.
  function sendCode(btnId, emailId, errId, path) {
    var btn = $(btnId);
    if (btn.disabled) return;
    var email = $(emailId).value.trim(), bad = checkEmail(email);
    if (bad) return formLine(errId, bad);
    btn.disabled = true; btn.textContent = '发送中…';
    var again = function () { btn.disabled = false; btn.textContent = '获取验证码'; };
    post(path, { email: email }, 20000).then(function (r) {
      if (!r || r.ok === false) { formLine(errId, (r && r.msg) || '发送失败'); return again(); }
      formLine(errId, '验证码已发送至邮箱，10 分钟内有效', true);
      var left = 60;
      btn.textContent = left + 's 后重发';
      var timer = setInterval(function () {
        left -= 1;
        if (left <= 0) { clearInterval(timer); again(); } else btn.textContent = left + 's 后重发';
      }, 1000);
    }, function () { formLine(errId, '发送失败'); again(); });
  }

  function register() {
    var email = $('reg-email').value.trim(), code = $('reg-code').value.trim();
    var pass = $('reg-pass').value, pass2 = $('reg-pass2').value;
    var withCode = !$('reg-code-row').classList.contains('hidden');
    var bad = checkEmail(email) || (withCode ? checkCode(code) : '') ||
      (pass.length < 6 ? '密码至少 6 位' : pass !== pass2 ? '两次输入的密码不一致' : '');
    if (bad) return formLine('reg-err', bad);
    formLine('reg-err', '');
    return withBusy($('reg-btn'), '注册中…', function () {
      return post('/v1/acct/register', { email: email, password: pass, captcha: withCode ? code : '' }).then(function (r) {
        if (!r || r.ok === false) return formLine('reg-err', (r && r.msg) || '注册失败');
        $('reg-pass').value = ''; $('reg-pass2').value = '';
        lsSet('dv_email', email);
        var done = '注册成功，已自动登录';
        return loadAccount().then(function (u) {
          if (u) { show('home'); return toast(done); }
          $('login-email').value = email;
          show('login');
          toast(done.split('，')[0] + '，请登录');
        });
      }, function () { formLine('reg-err', '注册失败'); });
    });
  }

  function resetPassword() {
    var email = $('reset-email').value.trim(), code = $('reset-code').value.trim(), pass = $('reset-pass').value;
    var bad = checkEmail(email) || checkCode(code) || (pass.length < 6 ? '新密码至少 6 位' : '');
    if (bad) return formLine('reset-err', bad);
    formLine('reset-err', '');
    return withBusy($('reset-btn'), '提交中…', function () {
      return post('/v1/acct/reset', { email: email, captcha: code, password: pass }).then(function (r) {
        if (!r || r.ok === false) return formLine('reset-err', (r && r.msg) || '重置失败');
        $('reset-code').value = ''; $('reset-pass').value = '';
        forgetUser();
        $('login-email').value = email;
        $('login-pass').value = '';
        show('login');
        toast('密码已重置，请用新密码登录');
      }, function () { formLine('reset-err', '重置失败'); });
    });
  }

  function checkIn() {
    var u = S.user, btn = $('checkin-btn');
    if (!u) return show('login');
    if (checkedToday(u)) return toast('今日已签到');
    withBusy(btn, '', function () {
      return post('/v1/acct/checkin', {}).then(function (r) {
        if (!r || r.ok === false) {
          var m = (r && r.msg) || '';
          if (m.indexOf('已签到') >= 0) { lsSet('dv_checkin_' + u.id, today()); drawAccount(); syncAccount(); }
          return toast(m || '签到失败', true);
        }
        lsSet('dv_checkin_' + u.id, today());
        if (r.data && r.data.expire_time) {
          u.expire_time = r.data.expire_time; u.has_time = 1; u.checked_today = 1;
        }
        drawAccount();
        toast('签到成功，获得 1 小时时长');
        syncAccount();
      }, function () { toast('签到失败', true); });
    });
  }
  // A quiet reload: the user is replaced only when the answer carries one.
  function syncAccount() {
    return get('/v1/acct/me').then(function (r) {
      if (r && r.ok && r.data && r.data.user) { S.user = r.data.user; drawAccount(); }
      if (S.user) loadNodes();
    }, function () { /* keeps what is shown */ });
  }

  function switchAccount() {
    var done = function () {
      forgetUser();
      closePicker();
      var saved = lsGet('dv_email');
      if (saved) $('login-email').value = saved;
      show('login');
    };
    withBusy($('logout-btn'), '', function () {
      return post('/v1/disconnect', {}).catch(function () {}).then(function () {
        return post('/v1/acct/logout', {}).catch(function () {});
      }).then(done);
    });
  }

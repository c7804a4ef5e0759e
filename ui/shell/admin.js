  // ================================================================ administrator rights
  function openAdmin() { $('admin-dlg').classList.add('open'); }
  function closeAdmin() { $('admin-dlg').classList.remove('open'); }
  function elevate() {
    var btn = $('admin-ok');
    if (btn.disabled) return;
    btn.disabled = true;
    var wasOn = false;
    var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
    get('/v1/status', 3000).then(function (s) { wasOn = !!(s && s.connected && s.connected.connected); }, function () {})
      .then(function () { return post('/v1/elevate', {}, 15000).then(function (r) { return r; }, function () { return null; }); })
      .then(function (r) {
        if (r && r.ok === false) { closeAdmin(); toast(r.msg || '未获得管理员权限', true); return; }
        closeAdmin();
        toast('正在以管理员身份重启客户端…');
        var until = Date.now() + 45000;
        var wait = function () {
          return get('/v1/status', 1500).then(function (s) { return !!(s && s.elevated); }, function () { return false; })
            .then(function (ok) {
              if (ok) return true;
              if (Date.now() + 600 > until) return false;
              return sleep(600).then(wait);
            });
        };
        return sleep(1200).then(wait).then(function (ok) {
          if (!ok) return toast('重启超时，请稍后重试', true);
          return (wasOn ? post('/v1/connect', {}, 20000).catch(function () {}) : Promise.resolve()).then(function () {
            loadRouteSettings();
            poll();
            toast('已切换为全局路由');
          });
        });
      }).finally(function () { btn.disabled = false; });
  }

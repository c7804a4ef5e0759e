  // ================================================================ route settings
  function setTick(mode) {
    $('mode-smart').classList.toggle('checked', mode !== 'tun');
    $('mode-global').classList.toggle('checked', mode === 'tun');
  }
  function curMode() { return $('mode-global').classList.contains('checked') ? 'tun' : 'socks'; }
  function loadRouteSettings() {
    return post('/v1/status', {}).then(function (s) {
      setTick(s.mode === 'tun' ? 'tun' : 'socks');
      $('sw-lan').checked = s.allow_lan !== false;
      $('sw-china').checked = s.bypass_china !== false;
      var x = s.socks5 || {};
      $('sw-socks5').checked = !!x.enabled;
      $('socks5-addr').value = x.addr || '127.0.0.1:1080';
    }, function (e) { formLine('route-err', errText(e)); });
  }
  function saveFailed(reason) { formLine('route-err', '保存失败：' + reason); toast('保存失败', true); }
  function saveSwitch(box, key) {
    var want = box.checked, body = {};
    body[key] = want;
    box.disabled = true;
    formLine('route-err', '');
    post('/v1/set_mode', body).then(function (r) {
      if (!r || r.ok === false) { box.checked = !want; saveFailed((r && (r.error || r.msg)) || '未知错误'); }
    }, function (e) { box.checked = !want; saveFailed(errText(e)); }).finally(function () { box.disabled = false; });
  }

  var modeBusy = false;
  function changeMode(mode) {
    if (modeBusy || mode === curMode()) return;
    modeBusy = true;
    var before = curMode();
    setTick(mode);
    formLine('route-err', '');
    var name = mode === 'tun' ? '全局路由' : '智能路由';
    toast(mode === 'tun' ? '正在启用全局路由…' : '正在切换为' + name + '…');
    post('/v1/set_mode', { mode: mode }).then(function (r) {
      if (r && r.need_admin) { setTick(before); return openAdmin(); }
      if (!r || r.ok === false) { setTick(before); return toast((r && (r.error || r.msg)) || '切换失败', true); }
      toast('已切换为' + name);
      restartPolling();
    }, function (e) {
      setTick(before);
      formLine('route-err', '切换失败：' + errText(e));
      toast('切换失败', true);
    }).finally(function () { modeBusy = false; });
  }

  function saveSocksSwitch() {
    var box = $('sw-socks5'), want = box.checked;
    box.disabled = true;
    post('/v1/socks5', { enabled: want }).then(function (r) {
      if (!r || r.ok === false) { box.checked = !want; return toast((r && r.msg) || '开启失败', true); }
      var on = !!(r.data && r.data.enabled);
      box.checked = on;
      toast(on ? 'SOCKS5 代理已开启' : 'SOCKS5 代理已关闭');
    }, function (e) { box.checked = !want; toast('开启失败：' + errText(e), true); }).finally(function () { box.disabled = false; });
  }
  function saveSocksAddr() {
    var field = $('socks5-addr'), addr = field.value.trim();
    post('/v1/socks5', { addr: addr }).then(function (r) {
      if (!r || r.ok === false) { toast((r && r.msg) || '地址无效', true); return loadRouteSettings(); }
      if (r.data && r.data.addr) field.value = r.data.addr;
      toast('已保存监听地址');
    }, function (e) { toast('地址无效：' + errText(e), true); loadRouteSettings(); });
  }

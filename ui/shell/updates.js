  // ================================================================ updates and the site
  var latest = null, checking = false, siteBusy = false;
  function showVersion(d) {
    var cur = String(d.current || '').replace(/^v/i, '');
    $('version-text').textContent = cur ? 'v' + cur : '--';
    if (d.site) $('site-addr').textContent = String(d.site).replace(/^https?:\/\//i, '').replace(/\/$/, '');
  }
  function openUpdate(d) {
    latest = d;
    $('update-line').textContent = 'v' + String(d.latest || '').replace(/^v/i, '') + '（当前 v' + String(d.current || '').replace(/^v/i, '') + '）';
    $('update-notes').textContent = d.release_notes ? String(d.release_notes) : '发现新版本，建议立即更新。';
    $('update-dlg').classList.add('open');
  }
  function autoUpdateCheck() {
    get('/v1/update/check', 8000).then(function (r) {
      if (!r || r.ok === false || !r.data) return;
      showVersion(r.data);
      if (r.data.has_update === true && lsGet('dv_upd_day') !== today()) {
        lsSet('dv_upd_day', today());
        openUpdate(r.data);
      }
    }, function () {});
  }
  function manualUpdateCheck() {
    if (checking) return;
    checking = true;
    get('/v1/update/check', 8000).then(function (r) {
      if (!r || r.ok === false || !r.data) return toast((r && r.msg) || '检查失败', true);
      showVersion(r.data);
      if (!r.data.latest) return toast('无法获取最新版本信息', true);
      if (r.data.has_update === true) return openUpdate(r.data);
      toast('已是最新版本');
    }, function (e) { toast('检查失败：' + errText(e), true); }).finally(function () { checking = false; });
  }
  function downloadUpdate() {
    withBusy($('update-download'), '', function () {
      return post('/v1/update/download', {}).then(function (r) {
        if (!r || r.ok === false) return toast((r && r.msg) || '打开下载失败', true);
        if (linkOpened(r.data)) { toast('已在浏览器中打开下载地址'); $('update-dlg').classList.remove('open'); }
        else toast('打开下载失败', true);
      }, function (e) { toast('打开下载失败：' + errText(e), true); });
    });
  }
  function openSite() {
    if (siteBusy) return;
    siteBusy = true;
    post('/v1/open_site', {}, 8000).then(function (r) {
      if (!r || r.ok === false) return toast((r && r.msg) || '打开失败', true);
      var d = r.data || {};
      if (d.url) $('site-addr').textContent = String(d.url).replace(/^https?:\/\//i, '').replace(/\/$/, '');
      if (!linkOpened(d) && d.url && /^https?:\/\//i.test(d.url)) window.open(d.url, '_blank', 'noopener');
    }, function (e) { toast('打开失败：' + errText(e), true); }).finally(function () { siteBusy = false; });
  }
  $('update-download').addEventListener('click', downloadUpdate);
  $('update-later').addEventListener('click', function () { $('update-dlg').classList.remove('open'); });

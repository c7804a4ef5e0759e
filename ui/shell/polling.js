  // ================================================================ status polling
  var pollTimer = 0, serviceDown = false, prevUsage = null;
  function drawClock() { setText('conn-timer', S.lastOn && S.connAt ? fmtClock(Date.now() - S.connAt) : ''); }
  function applyStatus(s) {
    S.apiEmail = typeof s.api_email === 'string' ? s.api_email : '';
    if (typeof s.kicked === 'string' && s.kicked && S.user) signedOut(s.kicked);
    var on = !!(s.connected && s.connected.connected), u = s.usage || {}, now = Date.now(), down = 0, up = 0;
    if (u.down_rate !== undefined && u.up_rate !== undefined) { down = u.down_rate; up = u.up_rate; }
    else if (prevUsage) {
      var dt = Math.max(0.25, (now - prevUsage.at) / 1000);
      down = ((u.down_bytes || 0) - prevUsage.down) / dt; up = ((u.up_bytes || 0) - prevUsage.up) / dt;
    }
    prevUsage = { at: now, down: u.down_bytes || 0, up: u.up_bytes || 0 };
    setText('speed-down', '↓ ' + fmtSpeed(down));
    setText('speed-up', '↑ ' + fmtSpeed(up));
    setText('traffic-total', '已用 ' + fmtTotal((u.down_bytes || 0) + (u.up_bytes || 0)));
    graphAdd(down, up, now);
    drawGraph();
    exitFollow(s);
    if (on && !S.lastOn) S.connAt = now;
    if (!on) S.connAt = 0;
    S.lastOn = on;
    if (!S.powerBusy) paintRing(on ? 'on' : 'off');
    drawClock();
    if (s.is_mobile === true) setMobile();
    setText('route-mode', S.isMobile || s.mode === 'tun' ? '全局路由' : '智能路由');
  }
  // One poll at a time; `force` is a caller that must see fresh state (after a power action), and
  // waits for the poll that is running when there is one.
  var running = null;
  function poll(force) {
    if (running) return force ? running.then(function () { return poll(false); }) : running;
    clearTimeout(pollTimer);
    running = post('/v1/status', {}, 5000).then(function (s) {
      if (serviceDown) { location.reload(); return; }
      applyStatus(s || {});
    }, function () { serviceDown = true; }).finally(function () {
      running = null;
      scheduleNextPoll();
    });
    return running;
  }
  function scheduleNextPoll() {
    clearTimeout(pollTimer);
    if (document.hidden) return;
    var wait = S.lastOn || S.curPage === 'home' ? 1000 : 3000;
    // Connected, the poll also moves the timer: it runs just after each full second of the
    // connection, so the page is drawn once a second and the timer never skips a second.
    if (S.lastOn && S.connAt) {
      wait = 1000 - (Date.now() - S.connAt) % 1000 + 30;
      if (wait < 300) wait += 1000;
    }
    pollTimer = setTimeout(poll, wait);
  }
  function restartPolling() { if (!document.hidden) poll(); }
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) { clearTimeout(pollTimer); clearTimeout(pickerTimer); }
    else { poll(); schedulePickerRefresh(); }
  });

  function setMobile() {
    if (S.isMobile) return;
    S.isMobile = true;
    document.documentElement.classList.add('mobile');
    $('mode-group').classList.add('hidden');
    fitLayout();
  }

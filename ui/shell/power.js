  // ================================================================ power
  var RING_LEN = 527.8, ARC_MOVE_MS = 600;  // the arc's transition in the style sheet
  var painted = '', settling = null;
  function paintRing(state, text) {
    var from = painted;
    if (painted === state + (text || '')) return;
    painted = state + (text || '');
    if (settling) settling();
    // After a disconnect the arc sweeps back; until it rests the ring still says "断开中…".
    if (state === 'off' && from === 'busy断开中…' && !motionReduced()) return settle();
    drawRing(state, text);
  }
  // Moves the arc back and draws the ring off once it has come to rest (or a little after its
  // transition's time, should the end go unreported).
  function settle() {
    var arc = $('ring-arc'), timer = 0;
    var done = function (e) {
      if (e && e.propertyName !== 'stroke-dashoffset') return;
      settling();
      drawRing('off');
    };
    settling = function () {
      clearTimeout(timer);
      arc.removeEventListener('transitionend', done);
      settling = null;
    };
    arc.addEventListener('transitionend', done);
    timer = setTimeout(done, ARC_MOVE_MS + 200);
    arc.setAttribute('stroke-dashoffset', RING_LEN);
  }
  function motionReduced() { return !!window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches; }
  function drawRing(state, text) {
    var ring = $('ring'), arc = $('ring-arc');
    ring.setAttribute('data-state', state);
    $('ring-wrap').setAttribute('data-state', state);
    arc.setAttribute('stroke-dashoffset', state === 'on' ? 0 : state === 'busy' ? 150 : RING_LEN);
    arc.setAttribute('stroke', state === 'on' ? 'url(#g-on)' : '#2f77f5');
    $('power-icon').setAttribute('href', state === 'on' ? '#i-check' : '#i-power');
    $('state-text').textContent = text || (state === 'on' ? '已连接' : '未连接');
    $('power-btn').setAttribute('aria-label', state === 'on' ? '断开' : '连接');
  }

  // Waits until the host's tunnel reaches `want` (true: up), checking every 700 ms.
  function waitTunnel(want, limitMs) {
    var until = Date.now() + limitMs;
    return new Promise(function (resolve) {
      (function check() {
        post('/v1/status', {}, 4000).then(function (s) {
          return !!(s && s.connected && s.connected.connected) === want;
        }, function () { return false; }).then(function (done) {
          if (done || Date.now() >= until) resolve(done);
          else setTimeout(check, 700);
        });
      })();
    });
  }

  // One disconnect; `quiet` leaves errors unshown (a node switch goes on regardless).
  function disconnectOnce(quiet) {
    var nat = window.DorvinetNative;
    if (nat && typeof nat.disconnect === 'function') {
      try { nat.disconnect(); } catch (e) { if (!quiet) toast('断开失败：' + errText(e), true); }
      return waitTunnel(false, 10000);
    }
    return post('/v1/disconnect', {}).catch(function (e) { if (!quiet) toast('断开失败：' + errText(e), true); });
  }

  function connectOnce() {
    S.powerBusy = true;
    paintRing('busy', '连接中…');
    var nat = window.DorvinetNative, job;
    if (nat && typeof nat.connect === 'function') {
      try { nat.connect(); job = waitTunnel(true, 25000); } catch (e) { toast('连接失败：' + errText(e), true); job = Promise.resolve(); }
    } else {
      job = post('/v1/connect', {}, 20000).then(function (r) {
        if (r && r.ok !== false) return;
        var m = (r && (r.error || r.msg)) || '连接失败';
        toast(m, true);
        if (r && r.sessionGone) {
          loadAccount().then(function (u) { if (!u) setTimeout(function () { closePicker(); show('login'); }, 1200); });
        }
      }, function (e) { toast('连接失败：' + errText(e), true); });
    }
    return job.then(finishPower);
  }
  function finishPower() { S.powerBusy = false; return poll(true); }

  function power() {
    if (S.powerBusy) return Promise.resolve();
    if (!S.user) { show('login'); toast('请先登录'); return Promise.resolve(); }
    if (S.lastOn) {
      S.powerBusy = true;
      paintRing('busy', '断开中…');
      return disconnectOnce(false).then(finishPower);
    }
    if (!mayConnect(S.user)) { toast('您已经没有时长，请购买VIP会员', true); return Promise.resolve(); }
    var n = findNode(S.selectedId), extra = (n && n.extra) || {};
    if (n && extra.available === false) {
      var vipLock = extra.lock === 'vip' || (extra.is_vip === true && !isVIP(S.user));
      toast(vipLock ? '该节点仅限 VIP 会员使用，请购买VIP会员' : '您已经没有时长，请购买VIP会员', true);
      return Promise.resolve();
    }
    if (!S.selectedId || (S.selectedId !== 'auto' && !n)) {
      openPicker();
      toast('请先选择线路节点', true);
      return Promise.resolve();
    }
    return connectOnce();
  }
  // For a host with a tray menu: the same action, then the window comes forward when the action
  // had something to say.
  window.trayPower = function () {
    messageShown = false;
    return power().then(function () {
      if (messageShown && typeof window.trayShow === 'function') window.trayShow();
    });
  };

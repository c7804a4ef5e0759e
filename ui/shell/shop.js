  // ================================================================ shop
  var shop = { plans: [], chosen: 0, methods: { alipay: 0, wechat: 0, usdt: 1, balance: 1 }, method: 'usdt', loaded: false };
  var METHODS = [['alipay', '支付宝'], ['wechat', '微信支付'], ['usdt', 'USDT支付'], ['balance', '余额支付']];
  function clampPct(v) { v = Number(v); return isFinite(v) ? Math.min(90, Math.max(0, v)) : 0; }
  function trimDecimals(v) { return String(Math.round(Number(v) * 100) / 100); }
  function money(v) { var n = Number(v); return isFinite(n) ? n.toFixed(2) : '0.00'; }
  function enabledMethods() { return METHODS.filter(function (m) { return Number(shop.methods[m[0]]) === 1 || shop.methods[m[0]] === true; }); }
  function chosenPlan() { return shop.plans[shop.chosen] || null; }
  function amountDue(plan) {
    var price = Number(plan.price) || 0, d = clampPct(S.user && S.user.first_discount);
    return d > 0 ? Math.max(0.01, Math.round(price * (100 - d)) / 100) : price;
  }
  function parseTime(t) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(String(t || ''));
    return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)).getTime() : NaN;
  }
  function fmtMinute(ms) {
    var d = new Date(ms), p = function (n) { return (n < 10 ? '0' : '') + n; };
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
  }
  function shopLine(text, ok) { formLine('shop-line', text, ok); }

  function loadShop() {
    drawBanner();
    syncAccount().then(function () { drawBanner(); drawShop(); });
    if (!shop.loaded) { $('shop-empty').textContent = '加载中…'; $('shop-empty').classList.remove('hidden'); }
    get('/v1/acct/combos').then(function (r) {
      shop.plans = (r && r.ok && r.data && r.data.combos) || [];
      shop.loaded = true;
      $('shop-empty').textContent = '暂无套餐';
      drawShop();
    }, function (e) {
      if (!shop.loaded) $('shop-empty').textContent = '套餐加载失败：' + errText(e);
    });
    get('/v1/acct/pay_methods').then(function (r) {
      if (r && r.ok && r.data) { shop.methods = r.data; drawShop(); }
    }, function () { /* keeps the defaults */ });
    drawShop();
  }
  function drawBanner() {
    var b = $('shop-banner'), set = clampPct(S.user && S.user.first_discount_set);
    b.classList.toggle('hidden', !(set > 0));
    b.textContent = '🎁 首购享' + trimDecimals(set) + '%折扣';
  }
  function drawShop() {
    var plans = $('shop-plans');
    if (shop.chosen >= shop.plans.length) shop.chosen = Math.max(0, shop.plans.length - 1);
    plans.textContent = '';
    $('shop-empty').classList.toggle('hidden', shop.plans.length > 0);
    shop.plans.forEach(function (p, i) {
      var price = Number(p.price) || 0, day = Number(p.day) || 0, colour = String(p.tag_color || '');
      if (['red', 'orange', 'blue', 'green'].indexOf(colour) < 0) colour = 'red';
      var card = el('button', { className: 'card plan' + (i === shop.chosen ? ' chosen' : '') + (p.tag && colour === 'red' ? ' hot' : '') },
        p.tag ? el('span', { className: 'tag ' + colour, text: String(p.tag) }) : null,
        el('span', { className: 'pname', text: p.name ? String(p.name) : '套餐 ' + (i + 1) }),
        el('span', { className: 'price' }, document.createTextNode(price.toFixed(1)), el('small', { text: '元' })),
        el('s', { text: '¥' + (price * 1.5).toFixed(2) }),
        el('span', { className: 'per', text: (day > 0 ? (price / day).toFixed(2) : '--') + '元/天' }));
      card.addEventListener('click', function () { shop.chosen = i; shopLine(''); drawShop(); });
      plans.appendChild(card);
    });
    // Payment tiles: the enabled ones, as many columns as there are.
    var on = enabledMethods();
    if (on.length && !on.some(function (m) { return m[0] === shop.method; })) shop.method = on[0][0];
    var box = $('shop-methods'), plan = chosenPlan(), due = plan ? amountDue(plan) : 0;
    box.textContent = '';
    box.style.gridTemplateColumns = 'repeat(' + Math.max(1, on.length) + ', 1fr)';
    on.forEach(function (m) {
      var tile = el('button', { className: 'method' + (m[0] === shop.method ? ' chosen' : ''), data: { method: m[0] } }, document.createTextNode(m[1]));
      if (m[0] === 'balance') {
        var bal = Number(S.user && S.user.balance) || 0;
        tile.appendChild(el('span', { className: 'bal', text: '¥' + bal.toFixed(2) }));
        if (plan && bal < due) tile.classList.add('short');
      }
      tile.addEventListener('click', function () { shop.method = m[0]; shopLine(''); drawShop(); });
      box.appendChild(tile);
    });
    $('shop-no-method').classList.toggle('hidden', on.length > 0);
    // Amount due and the expiry it buys.
    var amount = $('shop-amount');
    amount.textContent = '';
    if (!plan) { amount.textContent = '--'; setText('shop-expiry', '--'); return; }
    if (clampPct(S.user && S.user.first_discount) > 0) amount.appendChild(el('s', { text: '¥' + money(plan.price) + ' ' }));
    amount.appendChild(document.createTextNode('¥' + money(due)));
    var from = Math.max(Date.now(), parseTime(S.user && S.user.expire_time_vip) || 0);
    setText('shop-expiry', fmtMinute(from + (Number(plan.day) || 0) * 86400000));
  }

  function payClicked() {
    if (!enabledMethods().length) return toast('暂无可用的支付方式', true);
    var plan = chosenPlan();
    if (shop.method === 'alipay' || shop.method === 'wechat') { shopLine('支付通道即将开放，敬请期待', true); return toast('支付通道即将开放，敬请期待'); }
    if (!plan) return shopLine('请选择套餐');
    if (shop.method === 'usdt') return payUSDT(plan);
    var bal = Number(S.user && S.user.balance) || 0, due = amountDue(plan);
    if (bal < due) { shopLine('余额不足，可邀请好友获得返利'); return toast('余额不足', true); }
    setText('balance-amount', '¥' + money(due));
    setText('balance-left', '当前余额 ¥' + money(bal) + '，支付后剩余 ¥' + money(Math.max(0, bal - due)));
    $('balance-dlg').classList.add('open');
  }

  // ---- USDT: an order paid on an outside page, followed by polling while its dialog is open.
  var usdt = null;  // {orderNo, created, timer}
  function payUSDT(plan) {
    withBusy($('shop-pay'), '创建订单中…', function () {
      return post('/v1/acct/create_order', { combo_id: parseInt(plan.id, 10) || 0, method: 'usdt' }, 20000).then(function (r) {
        if (!r || r.ok === false) { var m = (r && r.msg) || '下单失败'; shopLine(m); return toast(m, true); }
        var d = r.data || {};
        stopUSDTPolling();
        usdt = { orderNo: String(d.order_no || ''), created: Date.now(), timer: 0 };
        setText('usdt-amount', '¥' + String(d.amount || ''));
        setText('usdt-actual', d.actual_amount ? '需支付 ' + d.actual_amount + ' USDT' : '');
        setText('usdt-plan', String(d.name || plan.name || ''));
        setText('usdt-order', usdt.orderNo);
        usdtState('等待支付…', '');
        setText('usdt-tip', '已在浏览器中打开付款页面，按页面提示转账 USDT，到账后会自动开通 VIP。');
        $('usdt-done').disabled = false;
        $('usdt-dlg').classList.add('open');
        if (!linkOpened({ opened: d.opened, url: d.payment_url })) setText('usdt-tip', '没能自动打开浏览器，请点「重新打开付款页」。');
        scheduleUSDTPoll(4000);
      }, function () { shopLine('下单失败'); toast('下单失败', true); });
    });
  }
  function usdtState(text, kind) { var n = $('usdt-state'); n.textContent = text; n.className = 'pay-state' + (kind ? ' ' + kind : ''); }
  function stopUSDTPolling() { if (usdt) clearTimeout(usdt.timer); }
  function scheduleUSDTPoll(ms) {
    stopUSDTPolling();
    if (!usdt || !$('usdt-dlg').classList.contains('open')) return;
    if (Date.now() - usdt.created > 20 * 60000) return;
    usdt.timer = setTimeout(function () { checkUSDT(false); }, ms);
  }
  function checkUSDT(byHand) {
    var order = usdt;
    if (!order) return Promise.resolve();
    return get('/v1/acct/order_status?order_no=' + encodeURIComponent(order.orderNo)).then(function (r) {
      if (usdt !== order) return;
      var st = r && r.ok && r.data ? String(r.data.status || '') : '';
      if (st === 'paid') {
        usdt = null;
        usdtState('支付成功，VIP 已开通', 'ok');
        $('usdt-done').disabled = true;
        setText('usdt-tip', '感谢购买，可以关闭此窗口。');
        toast('支付成功，VIP 已开通');
        syncAccount().then(function () {
          shopLine('支付成功，VIP 有效期至 ' + String((S.user && S.user.expire_time_vip) || ''), true);
          drawShop();
        });
        setTimeout(function () { if (!usdt) $('usdt-dlg').classList.remove('open'); }, 2500);
        return;
      }
      if (st === 'expired' || st === 'cancelled') {
        usdt = null;
        usdtState('订单已过期，请重新下单', 'bad');
        $('usdt-done').disabled = true;
        setText('usdt-tip', '订单超时未支付，请关闭窗口后重新下单。');
        return;
      }
      if (byHand) toast('暂未收到付款，请稍后再试');
      scheduleUSDTPoll(3000);
    }, function () { if (usdt === order) { if (byHand) toast('暂未收到付款，请稍后再试'); scheduleUSDTPoll(3000); } });
  }
  function usdtDone() { withBusy($('usdt-done'), '查询中…', function () { return checkUSDT(true); }); }
  function usdtReopen() {
    if (!usdt) return;
    post('/v1/acct/open_pay', { order_no: usdt.orderNo }).then(function (r) {
      if (!r || r.ok === false) return toast((r && r.msg) || '打开失败', true);
      if (!linkOpened(r.data)) toast('打开失败', true);
    }, function () { toast('打开失败', true); });
  }
  function usdtClose() {
    $('usdt-dlg').classList.remove('open');
    stopUSDTPolling();
    if (usdt) shopLine('订单未完成支付，付款后可在「我的订单」中查看', true);
  }
  window.addEventListener('focus', function () { if (usdt && $('usdt-dlg').classList.contains('open')) scheduleUSDTPoll(300); });

  // ---- balance
  function payBalance() {
    var plan = chosenPlan();
    if (!plan) return;
    var due = amountDue(plan);
    withBusy($('balance-ok'), '支付中…', function () {
      return post('/v1/acct/buy_balance', { combo_id: parseInt(plan.id, 10) || 0 }).then(function (r) {
        if (!r || r.ok === false) { var m = (r && r.msg) || '支付失败'; shopLine(m); return toast(m, true); }
        var d = r.data || {}, u = S.user || {};
        u.is_vip = 1; u.first_discount = 0;
        if (d.expire_time_vip) u.expire_time_vip = d.expire_time_vip;
        if (d.balance !== undefined && d.balance !== null) u.balance = String(d.balance);
        drawAccount();
        var until = u.expire_time_vip ? String(u.expire_time_vip) : '';
        shopLine('支付成功，VIP 有效期至 ' + until, true);
        drawShop();
        $('balance-dlg').classList.remove('open');
        setText('paid-until', until ? 'VIP 有效期至 ' + until : 'VIP 已开通');
        setText('paid-detail', '本次支付 ¥' + money(due) + (d.balance !== undefined && d.balance !== null ? '，剩余余额 ¥' + money(d.balance) : ''));
        $('paid-dlg').classList.add('open');
        syncAccount();
      }, function () { shopLine('支付失败'); toast('支付失败', true); });
    });
  }

  // ================================================================ account centre sub-pages
  var SUB_TITLES = {
    profile: '用户信息', password: '修改密码', orders: '我的订单', bind: '绑定邀请码', invite: '邀请用户返利',
    invitees: '邀请记录', withdraw: '佣金提现', help: '常见问题', ticket: '提交工单', tickets: '工单列表'
  };
  var SUB_BACK = { invitees: 'invite', tickets: 'ticket' };
  var REFRESHABLE = { orders: 1, invitees: 1, withdraw: 1, help: 1, tickets: 1 };
  var sub = { kind: '', gen: 0 };
  function panel() { return $('sub-panel'); }
  function subCount(text) { setText('sub-count', text || ''); }
  // Sends the user back to sign in when the service says the session is gone.
  function maybeSignIn(text) {
    if (String(text).indexOf('登录') >= 0) setTimeout(function () { forgetUser(); closePicker(); show('login'); }, 1200);
  }

  function openSub(kind) {
    sub.kind = kind;
    sub.gen++;
    $('sub-title').textContent = SUB_TITLES[kind] || '用户中心';
    $('sub-refresh').classList.toggle('hidden', !REFRESHABLE[kind]);
    $('sub-link').classList.toggle('hidden', kind !== 'ticket');
    subCount('');
    panel().textContent = '';
    show('sub');
    var draw = {
      profile: drawProfile, password: drawPassword, orders: function () { loadOrders(false); }, bind: drawBind,
      invite: drawInvite, invitees: function () { loadInvite(); pagedList('invitees', 1); }, withdraw: function () { loadWithdraw(1); },
      help: loadArticles, ticket: drawTicketForm, tickets: function () { pagedList('tickets', 1); }
    }[kind];
    if (draw) draw();
  }
  function refreshSub() {
    var btn = $('sub-refresh');
    if (btn.classList.contains('spin')) return;
    btn.classList.add('spin');
    var started = Date.now(), kind = sub.kind, work;
    if (kind === 'orders') work = loadOrders(true);
    else if (kind === 'invitees') work = Promise.all([loadInvite(), pagedList('invitees')]);
    else if (kind === 'withdraw') work = loadWithdraw();
    else if (kind === 'help') work = loadArticles();
    else work = pagedList('tickets');
    Promise.resolve(work).then(function (ok) {
      var okAll = Array.isArray(ok) ? ok.every(function (x) { return x !== false; }) : ok !== false;
      setTimeout(function () {
        btn.classList.remove('spin');
        if (okAll) toast('已刷新');
      }, Math.max(0, 600 - (Date.now() - started)));
    });
  }

  function row(label, value) { return el('div', { className: 'kv' }, el('span', { text: label }), el('span', { text: value })); }
  function formField(label, input, extra) {
    return el('div', { className: 'field' }, el('label', { text: label }), el('div', { className: 'box' }, input, extra || null));
  }
  function input(props) { return el('input', props); }

  // ---- profile
  function drawProfile() {
    var u = S.user || {}, vip = isVIP(S.user), exp = shownExpiry(S.user);
    var t = parseTime(vip ? u.expire_time_vip : u.expire_time);
    if (exp !== '未开通' && exp !== '--' && isFinite(t) && t < Date.now()) exp += '（已过期）';
    var buy = el('button', { className: 'row' }, el('span', { className: 'txt', text: '购买VIP' }), icon('chev', 16));
    buy.addEventListener('click', function () { show('shop'); });
    panel().appendChild(el('div', { className: 'card panel-card' },
      row('类　型', vip ? 'VIP会员' : '普通用户'), row('用户名', displayName(S.user)), row('邮　箱', String(u.email || '--')),
      row(vip ? 'VIP到期' : '到期时间', exp)));
    panel().appendChild(el('div', { className: 'card list' }, buy));
  }

  // ---- password change
  function drawPassword() {
    var cur = input({ type: 'password', id: 'pw-cur', autocomplete: 'current-password' });
    var next = input({ type: 'password', id: 'pw-new', placeholder: '请输入新密码（至少6位）', autocomplete: 'new-password' });
    var again = input({ type: 'password', id: 'pw-again', placeholder: '请再次输入新密码', autocomplete: 'new-password' });
    var line = el('p', { className: 'form-err', id: 'pw-err' });
    var btn = el('button', { type: 'submit', className: 'primary', id: 'pw-btn', text: '保存修改' });
    var form = el('form', { className: 'card form', noValidate: true }, formField('原密码', cur), formField('新密码', next),
      formField('确认新密码', again), line, btn);
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var bad = !cur.value ? '请输入原密码' : next.value.length < 6 ? '新密码至少 6 位' :
        next.value === cur.value ? '新密码不能与原密码相同' : next.value !== again.value ? '两次输入的新密码不一致' : '';
      if (bad) return formLine('pw-err', bad);
      formLine('pw-err', '');
      withBusy(btn, '保存中…', function () {
        return post('/v1/acct/password', { password: cur.value, new_password: next.value }).then(function (r) {
          if (!r || r.ok === false) return formLine('pw-err', (r && r.msg) || '修改失败');
          cur.value = next.value = again.value = '';
          forgetUser();
          show('login');
          toast('密码修改成功，请重新登录');
        }, function () { formLine('pw-err', '修改失败'); });
      });
    });
    panel().appendChild(form);
  }

  // ---- orders: fetched 50 at a time, shown a window-full per page
  var PAY_KINDS = { 1: 'USDT支付', 2: '支付宝', 3: '银联', 4: '余额支付', 5: '系统充值' };
  var orders = { list: [], total: 0, pages: [], page: 0, gen: 0, wheelAt: 0, resizeTimer: 0, ended: false };
  function ordersMore() { return !orders.ended && orders.list.length < orders.total; }
  function fetchOrders(pageNo) {
    var gen = ++orders.gen;
    return get('/v1/acct/records?kind=orders&page=' + pageNo + '&size=50').then(function (r) {
      if (gen !== orders.gen) return null;
      if (!r || r.ok === false) {
        var m = (r && (r.msg || r.error)) || '订单加载失败';
        maybeSignIn(m);
        return { error: m };
      }
      var d = r.data || {};
      return { list: d.list || [], total: Number(d.total) || 0 };
    }, function (e) { return gen === orders.gen ? { error: '订单加载失败：' + errText(e) } : null; });
  }
  function loadOrders(keep) {
    if (!keep || !orders.list.length) { panel().textContent = ''; panel().appendChild(el('p', { className: 'picker-empty', text: '加载中…' })); }
    return fetchOrders(1).then(function (res) {
      if (!res || sub.kind !== 'orders') return false;
      if (res.error) { panel().textContent = ''; panel().appendChild(el('p', { className: 'picker-empty', text: res.error })); return false; }
      orders.list = res.list; orders.total = res.total; orders.ended = false;
      drawOrders(0);
      return true;
    });
  }
  function orderCard(o) {
    var no = String(o.order_no || '');
    var noRow = el('div', { className: 'kv' }, el('span', { text: '订单号' }), el('span', { text: no, style: 'cursor:copy' }));
    noRow.addEventListener('click', function () { copyText(no).then(function () { toast('订单号已复制'); }); });
    var kind = PAY_KINDS[Number(o.pay_type)] || '其他';
    return el('div', { className: 'card panel-card order' },
      el('div', { className: 'top' }, el('span', { text: o.name ? String(o.name) : 'VIP会员' }), el('span', { text: '¥' + String(o.amount || '') })),
      noRow, row('支付金额', '¥' + String(o.amount || '')), row('支付时间', o.pay_time ? String(o.pay_time) : '--'),
      el('div', { className: 'kv' }, el('span', { text: '支付方式' }), el('span', {}, el('span', { className: 'paytag', text: kind }))));
  }
  function drawOrders(firstCard) {
    var p = panel();
    p.textContent = '';
    if (!orders.list.length) {
      subCount('');
      var go = el('button', { className: 'primary', text: '去购买VIP', style: 'padding:0 22px' });
      go.addEventListener('click', function () { show('shop'); });
      p.appendChild(el('div', { className: 'card empty-card' }, el('b', { text: '暂无订单' }), el('p', { className: 'muted', text: '购买 VIP 后，订单会显示在这里' }), go));
      return;
    }
    subCount('共 ' + Math.max(orders.total, orders.list.length) + ' 笔订单');
    // Measure every card once, then cut the list into pages that fit the window.
    var cards = orders.list.map(orderCard), view = el('div'), pager = el('div', { className: 'pager' });
    p.appendChild(view); p.appendChild(pager);
    pager.appendChild(el('button', { text: '上一页' })); pager.appendChild(el('span', { text: '1 / 1' })); pager.appendChild(el('button', { text: '下一页' }));
    cards.forEach(function (c) { view.appendChild(c); });
    var zoom = parseFloat(document.documentElement.style.zoom) || 1;
    var room = (window.innerHeight / zoom) - $('sub-head').getBoundingClientRect().bottom - 6 - pager.offsetHeight - 24;
    var pages = [], used = 0, start = 0;
    cards.forEach(function (c, i) {
      var h = c.offsetHeight + 10;
      if (i > start && used + h > room) { pages.push([start, i]); start = i; used = 0; }
      used += h;
    });
    pages.push([start, cards.length]);
    orders.pages = pages;
    orders.page = 0;
    pages.forEach(function (pg, i) { if (firstCard >= pg[0] && firstCard < pg[1]) orders.page = i; });
    orders.cards = cards;
    orders.view = view;
    orders.pager = pager;
    pager.firstChild.addEventListener('click', function () { turnOrders(-1); });
    pager.lastChild.addEventListener('click', function () { turnOrders(1); });
    showOrderPage();
  }
  function showOrderPage() {
    var pg = orders.pages[orders.page], view = orders.view;
    view.textContent = '';
    for (var i = pg[0]; i < pg[1]; i++) view.appendChild(orders.cards[i]);
    orders.pager.children[1].textContent = (orders.page + 1) + ' / ' + orders.pages.length + (ordersMore() ? '+' : '');
    orders.pager.firstChild.disabled = orders.page === 0;
    orders.pager.lastChild.disabled = orders.page >= orders.pages.length - 1 && !ordersMore();
  }
  function turnOrders(step) {
    if (!orders.pages.length) return;
    var to = orders.page + step;
    if (to < 0) return;
    if (to < orders.pages.length) { orders.page = to; return showOrderPage(); }
    if (!ordersMore()) return;
    var first = orders.list.length;
    fetchOrders(Math.floor(first / 50) + 1).then(function (res) {
      if (!res || sub.kind !== 'orders') return;
      if (res.error || !res.list.length) {
        orders.ended = true;
        if (res.error) toast('订单加载失败', true);
        return showOrderPage();
      }
      orders.list = orders.list.concat(res.list);
      orders.total = res.total;
      drawOrders(first);
    });
  }
  function ordersShown() { return S.curPage === 'sub' && sub.kind === 'orders' && orders.pages.length > 0; }
  function typing() { var a = document.activeElement; return !!a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA'); }
  window.addEventListener('wheel', function (e) {
    if (!ordersShown() || typing() || Math.abs(e.deltaY) < 8) return;
    var now = Date.now();
    if (now - orders.wheelAt < 350) return;
    orders.wheelAt = now;
    turnOrders(e.deltaY > 0 ? 1 : -1);
  }, { passive: true });
  document.addEventListener('keydown', function (e) {
    if (!ordersShown() || typing()) return;
    if (e.key === 'ArrowRight' || e.key === 'PageDown') { e.preventDefault(); turnOrders(1); }
    if (e.key === 'ArrowLeft' || e.key === 'PageUp') { e.preventDefault(); turnOrders(-1); }
  });
  window.addEventListener('resize', function () {
    if (!ordersShown()) return;
    clearTimeout(orders.resizeTimer);
    orders.resizeTimer = setTimeout(function () { if (ordersShown()) drawOrders(orders.pages[orders.page][0]); }, 120);
  });

  // ---- paged lists: invitees, withdrawals, tickets (10 per page; the newest request wins)
  var lists = {};
  var LIST_KINDS = {
    invitees: { path: '/v1/acct/records?kind=invitees', empty: '暂无邀请记录，快去邀请好友吧', count: function (n) { return '共邀请 ' + n + ' 人'; } },
    withdraw: { path: '/v1/acct/records?kind=withdraw', empty: '暂无提现记录', count: null },
    tickets: { path: '/v1/acct/tickets?', empty: '还没有提交过工单', count: function (n) { return n > 0 ? '共 ' + n + ' 条' : ''; } }
  };
  function listRow(kind, it) {
    if (kind === 'invitees') {
      var name = it.name ? String(it.name) : '';
      return el('div', { className: 'list-row' }, el('span', { className: 'initial', text: name ? name.charAt(0).toUpperCase() : '?' }),
        el('span', { className: 'txt' }, el('span', { className: 'node-name', text: name || '--' }), el('span', { className: 'muted', text: String(it.invited_at || '') })),
        el('b', { text: '+¥' + String(it.reward || '0.00'), style: 'color:var(--green)' }));
    }
    if (kind === 'withdraw') {
      var st = { 0: '审核中', 1: '已打款', 2: '已驳回' }[Number(it.status)] || '--';
      var sub2 = String(it.created_at || '') + (it.remark ? ' · ' + it.remark : '');
      return el('div', { className: 'list-row' },
        el('span', { className: 'txt' }, el('b', { text: '¥' + String(it.amount || '') }),
          Number(it.fee) > 0 ? el('span', { className: 'muted', text: '  手续费 ¥' + String(it.fee) }) : null,
          el('span', { className: 'muted', text: sub2, style: 'display:block' })),
        el('span', { className: 'status s' + Number(it.status), text: st }));
    }
    var ts = { 0: '待处理', 1: '已回复', 2: '已关闭' }[Number(it.status)] || '--';
    var card = el('div', { className: 'card panel-card' },
      el('div', { className: 'order top', style: 'display:flex;justify-content:space-between;font-weight:600;gap:8px' },
        el('span', { text: String(it.title || '') }), el('span', { className: 'status s' + Number(it.status), text: ts })),
      el('div', { text: String(it.content || ''), style: 'white-space:pre-wrap;font-size:13px' }),
      el('div', { className: 'muted', text: String(it.created_at || '') }));
    if (it.reply) {
      card.appendChild(el('div', { className: 'reply' }, el('b', { text: '客服回复' + (it.replied_at ? ' · ' + it.replied_at : '') }),
        el('div', { text: String(it.reply), style: 'white-space:pre-wrap' })));
    }
    return card;
  }
  // Loads page `pageNo` (the current one when omitted) of list `kind` into its box: the
  // withdrawal page's history, else the sub-panel. Resolves true when it loaded.
  function pagedList(kind, pageNo) {
    var st = lists[kind] || (lists[kind] = { page: 1, gen: 0 });
    if (pageNo) st.page = pageNo;
    var target = kind === 'withdraw' ? $('wd-history') : panel();
    if (!target) return Promise.resolve(false);
    var gen = ++st.gen, def = LIST_KINDS[kind];
    return get(def.path + '&page=' + st.page + '&size=10').then(function (r) {
      if (gen !== st.gen) return false;
      target.textContent = '';
      if (!r || r.ok === false) { target.appendChild(el('p', { className: 'picker-empty', text: (r && r.msg) || '加载失败' })); return false; }
      var d = r.data || {}, total = Number(d.total) || 0, size = Number(d.size) || 10, list = d.list || [];
      var pages = Math.max(1, Math.ceil(total / size));
      if (!list.length && total > 0 && st.page > pages) return pagedList(kind, pages);
      if (def.count && kind !== 'withdraw') subCount(def.count(total));
      if (!list.length) { target.appendChild(el('p', { className: 'picker-empty', text: def.empty })); return true; }
      var wrap = kind === 'tickets' ? el('div') : el('div', { className: 'card list' });
      list.forEach(function (it) { wrap.appendChild(listRow(kind, it)); });
      target.appendChild(wrap);
      if (pages > 1) {
        var prev = el('button', { text: '上一页', disabled: st.page <= 1 }), next = el('button', { text: '下一页', disabled: st.page >= pages });
        prev.addEventListener('click', function () { pagedList(kind, st.page - 1); });
        next.addEventListener('click', function () { pagedList(kind, st.page + 1); });
        target.appendChild(el('div', { className: 'pager' }, prev, el('span', { text: st.page + ' / ' + pages }), next));
      }
      return true;
    }, function (e) {
      if (gen !== st.gen) return false;
      target.textContent = '';
      target.appendChild(el('p', { className: 'picker-empty', text: '加载失败：' + errText(e) }));
      return false;
    });
  }

  // ---- referral data, invitation binding and the referral page
  var invite = null;
  function finiteOr(v, dflt) { var n = Number(v); return v !== null && v !== '' && isFinite(n) && n >= 0 ? n : dflt; }
  function bonusDays() { return finiteOr(invite && invite.bonus_days, 1); }
  function rebateRate() { return finiteOr(invite && invite.rebate_rate, 30); }
  function duration(days) {
    if (days >= 1 && Math.floor(days) === days) return days + ' 天';
    var hours = days * 24;
    if (Math.floor(hours) === hours) return hours + ' 小时';
    return (Math.round(days * 100) / 100) + ' 天';
  }
  function loadInvite() {
    return get('/v1/acct/invite').then(function (r) {
      if (!r || r.ok === false) {
        var m = (r && (r.msg || r.error)) || '加载失败';
        toast(m, true);
        maybeSignIn(m);
        return false;
      }
      invite = r.data || {};
      if (sub.kind === 'invite') drawInvitePage();
      if (sub.kind === 'bind') drawBindPage();
      if (sub.kind === 'invitees' && invite.invited_count !== undefined) subCount('共邀请 ' + Number(invite.invited_count) + ' 人');
      return true;
    }, function (e) { toast('加载失败：' + errText(e), true); return false; });
  }
  function drawInvite() { panel().appendChild(el('p', { className: 'picker-empty', text: '加载中…' })); loadInvite(); }
  function drawBind() {
    if (invite) drawBindPage(); else panel().appendChild(el('p', { className: 'picker-empty', text: '加载中…' }));
    loadInvite();
  }
  var armed = { code: '', timer: 0 };
  function drawBindPage() {
    var p = panel();
    p.textContent = '';
    var bound = (S.user && S.user.invite_bound === 1) || !!(invite && invite.bound_code);
    if (bound) {
      p.appendChild(el('div', { className: 'card panel-card', style: 'text-align:center' }, el('b', { text: '已绑定邀请码' }),
        el('div', { className: 'code-big', text: String((invite && invite.bound_code) || '') }),
        el('p', { className: 'muted', text: '绑定时间：' + String((invite && invite.bound_at) || '--') })));
      return;
    }
    var field = input({ id: 'bind-code', maxLength: 16, placeholder: '请输入邀请码', autocomplete: 'off' });
    var btn = el('button', { type: 'submit', className: 'primary', id: 'bind-btn', text: '绑定' });
    var line = el('p', { className: 'form-err', id: 'bind-err' });
    var days = bonusDays();
    var form = el('form', { className: 'card form', noValidate: true }, formField('邀请码', field),
      el('p', { className: 'warn', text: '每个账号只能绑定一次，绑定后不可更改，请确认邀请码无误' }), line, btn,
      days > 0 ? el('p', { className: 'muted', text: '绑定邀请码后，双方各得 ' + duration(days) + ' VIP 时长', style: 'margin:0;text-align:center' }) : null);
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      if (btn.disabled) return;
      var code = field.value.replace(/\s+/g, '').toUpperCase();
      if (!code) return formLine('bind-err', '请输入邀请码');
      if (invite && invite.code && code === String(invite.code).toUpperCase()) return formLine('bind-err', '不能绑定自己的邀请码');
      formLine('bind-err', '');
      if (armed.code !== code) {
        clearTimeout(armed.timer);
        armed.code = code;
        btn.textContent = '确认绑定 ' + code + '（不可更改）';
        armed.timer = setTimeout(function () { armed.code = ''; btn.textContent = '绑定'; }, 5000);
        return;
      }
      clearTimeout(armed.timer);
      armed.code = '';
      btn.textContent = '绑定';
      withBusy(btn, '绑定中…', function () {
        return post('/v1/acct/bind_invite', { code: code }).then(function (r) {
          if (!r || r.ok === false) return formLine('bind-err', (r && r.msg) || '绑定失败');
          var d = r.data || {};
          field.value = '';
          toast(Number(d.bonus_days) > 0 ? '绑定成功，双方各得 ' + duration(Number(d.bonus_days)) + ' VIP 时长' : '绑定成功');
          if (S.user) { if (d.expire_time_vip) S.user.expire_time_vip = d.expire_time_vip; S.user.invite_bound = 1; }
          drawAccount();
          syncAccount();
          loadInvite();
          setTimeout(function () { if (S.curPage === 'sub' && sub.kind === 'bind') show('user'); }, 1500);
        }, function () { formLine('bind-err', '绑定失败'); });
      });
    });
    p.appendChild(form);
  }
  function shareText() {
    var code = String(invite.code || ''), link = invite.share_url ? String(invite.share_url) : location.origin;
    if (code) link += (link.indexOf('?') >= 0 ? '&' : '?') + 'code=' + encodeURIComponent(code);
    var days = bonusDays();
    return '我正在使用Dorvinet，官网 ' + link + '，绑定我的推荐码 ' + code + (days > 0 ? '，双方各得 ' + duration(days) + ' VIP 时长' : '') + '，畅连专线，解锁全球网络。';
  }
  function drawInvitePage() {
    var p = panel(), n = Number(invite.invited_count) || 0, days = bonusDays(), rate = rebateRate();
    p.textContent = '';
    var toList = el('button', { className: 'link', text: '查看邀请记录' + (n > 0 ? '（' + n + '）' : ''), style: 'display:block;margin:0 0 8px auto' });
    toList.addEventListener('click', function () { openSub('invitees'); });
    var count = el('button', { className: 'link', text: '累计成功邀请：' + n + ' 人 ›', style: 'color:var(--text)' });
    count.addEventListener('click', function () { openSub('invitees'); });
    var copy = el('button', { className: 'primary', text: '点击复制', style: 'width:100%;margin-top:10px' });
    copy.addEventListener('click', function () { copyText(String(invite.code || '')).then(function () { toast('推荐码已复制'); }); });
    var text = shareText();
    var copyAll = el('button', { className: 'ghost', text: '复制全文', style: 'width:100%;margin-top:10px' });
    copyAll.addEventListener('click', function () { copyText(text).then(function () { toast('已复制全文'); }); });
    var rules = el('ol', { className: 'rules' },
      el('li', { text: days > 0 ? '邀请好友注册并绑定推荐码，双方各得 ' + duration(days) + ' VIP 时长；' : '邀请好友注册并绑定推荐码；' }));
    if (rate > 0) {
      rules.appendChild(el('li', { text: '好友每次充值，您将获得充值金额 ' + trimDecimals(rate) + '% 的返利金额；' }));
      rules.appendChild(el('li', { text: '返利金额可直接购买 VIP 会员；' }));
      rules.appendChild(el('li', { text: '返利余额长期有效，永不过期。' }));
    }
    p.appendChild(toList);
    p.appendChild(el('div', { className: 'card panel-card', style: 'text-align:center' }, el('div', { className: 'muted', text: '我的推荐码' }),
      el('div', { className: 'code-big', id: 'invite-code', text: invite.code ? String(invite.code) : '--' }), count,
      el('div', { className: 'kv' }, el('span', { text: '累计返利：¥' + String(invite.rebate_total || '0.00') }), el('span', { text: '返利余额 ¥' + String(invite.balance || '0.00') })),
      copy));
    p.appendChild(el('div', { className: 'card panel-card' }, el('h4', { text: '邀请好友' }), el('p', { className: 'muted selectable', id: 'share-text', text: text }), copyAll));
    p.appendChild(el('div', { className: 'card panel-card' }, el('h4', { text: '规则说明' }), rules));
  }
  // The system clipboard when the page may use it, else a hidden field and the copy command.
  function copyText(text) {
    var fallback = function () {
      var t = el('textarea', { value: text, style: 'position:fixed;left:-9999px;top:0' });
      document.body.appendChild(t);
      t.select();
      try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
      t.remove();
    };
    if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text).catch(fallback);
    fallback();
    return Promise.resolve();
  }

  // ---- commission withdrawal
  var TRC20_RE = /^T[1-9A-HJ-NP-Za-km-z]{33}$/;
  function loadWithdraw(historyPage) {
    return get('/v1/acct/withdraw').then(function (r) {
      if (sub.kind !== 'withdraw') return false;
      if (!r || r.ok === false) { panel().textContent = ''; panel().appendChild(el('p', { className: 'picker-empty', text: (r && r.msg) || '加载失败' })); return false; }
      drawWithdraw(r.data || {});
      return pagedList('withdraw', historyPage);
    }, function (e) { toast('加载失败：' + errText(e), true); return false; });
  }
  function drawWithdraw(w) {
    var p = panel(), fee = Number(w.fee_rate) || 0, enabled = w.enabled !== false && w.enabled !== 0, pending = Number(w.pending) === 1;
    var saved = String(w.address || ''), balance = Number(w.balance) || 0;
    p.textContent = '';
    p.appendChild(el('div', { className: 'card panel-card summary' },
      el('div', {}, el('span', { className: 'muted', text: '可用余额' }), el('b', { text: '¥' + money(w.balance) })),
      el('div', {}, el('span', { className: 'muted', text: '提现中（冻结）' }), el('b', { text: '¥' + money(w.frozen) })),
      el('div', {}, el('span', { className: 'muted', text: '最低提现' }), el('b', { text: w.min_amount !== undefined && w.min_amount !== null && w.min_amount !== '' ? '¥' + String(w.min_amount) : '--' }))));
    p.appendChild(el('p', { className: 'muted', style: 'margin:0 4px 10px', text: '提现打款到你的 USDT(TRC20) 收款地址，仅支持 TRC20（波场）网络。' + (enabled ? '' : '提现暂未开放。') }));
    // Address
    var addr = input({ id: 'wd-addr', maxLength: 34, placeholder: 'T 开头的 TRC20 地址', value: saved, spellcheck: false });
    var pass = input({ id: 'wd-pass', type: 'password', placeholder: '登录密码（修改收款地址需要验证）', autocomplete: 'current-password' });
    var saveBtn = el('button', { type: 'submit', className: 'ghost', id: 'wd-save', text: '保存收款地址' });
    var addrLine = el('p', { className: 'form-err', id: 'wd-addr-err' });
    var addrForm = el('form', { className: 'card form', noValidate: true },
      el('div', { className: 'kv' }, el('span', { text: '收款地址（TRC20）' }), el('span', { className: 'selectable', text: saved || '未设置 · 提现前需先填写' })),
      el('div', { className: 'field' }, el('div', { className: 'box' }, addr)), el('div', { className: 'field' }, el('div', { className: 'box' }, pass)), addrLine, saveBtn);
    addrForm.addEventListener('submit', function (e) {
      e.preventDefault();
      var a = addr.value.trim();
      if (!TRC20_RE.test(a)) return formLine('wd-addr-err', '请填写正确的 TRC20 地址（T 开头，34 位）');
      if (!pass.value) return formLine('wd-addr-err', '请输入登录密码');
      withBusy(saveBtn, '保存中…', function () {
        return post('/v1/acct/withdraw_address', { address: a, password: pass.value }).then(function (r) {
          if (!r || r.ok === false) return formLine('wd-addr-err', (r && r.msg) || '保存失败');
          pass.value = '';
          loadWithdraw().then(function () { formLine('wd-addr-err', '收款地址已保存', true); });
        }, function () { formLine('wd-addr-err', '保存失败'); });
      });
    });
    p.appendChild(addrForm);
    // Amount
    var amount = input({ id: 'wd-amount', inputMode: 'decimal', placeholder: '可提现 ¥' + money(w.balance), autocomplete: 'off' });
    var all = el('button', { type: 'button', className: 'link', text: '全部' });
    var preview = el('span', { className: 'muted', id: 'wd-preview' });
    var apply = el('button', { type: 'submit', className: 'primary', id: 'wd-apply', text: '申请提现', disabled: !enabled || !saved || pending });
    var line = el('p', { className: 'form-err', id: 'wd-err' });
    var drawPreview = function () {
      var v = Number(amount.value.trim());
      preview.textContent = pending ? '有一笔正在审核' : !saved ? '' : v > 0 && fee > 0 ? '本次手续费 ¥' + (Math.round(v * fee) / 100).toFixed(2) : '';
    };
    all.addEventListener('click', function () { if (balance > 0) { amount.value = money(balance); drawPreview(); } });
    amount.addEventListener('input', drawPreview);
    drawPreview();
    var applyForm = el('form', { className: 'card form', noValidate: true },
      el('div', { className: 'kv' }, el('span', { text: '提现金额' }), preview), el('div', { className: 'field' }, el('div', { className: 'box' }, amount, all)), line, apply);
    applyForm.addEventListener('submit', function (e) {
      e.preventDefault();
      if (apply.disabled) return;
      var v = amount.value.trim();
      if (!/^\d+(\.\d{1,2})?$/.test(v) || !(Number(v) > 0)) return formLine('wd-err', '请输入正确的金额（最多两位小数）');
      if (!window.confirm(trDialog('确认提现 ¥' + v + ' 到 ' + saved + '？审核期间这笔金额会被冻结。'))) return;
      withBusy(apply, '提交中…', function () {
        return post('/v1/acct/withdraw_apply', { amount: v }).then(function (r) {
          if (!r || r.ok === false) return formLine('wd-err', (r && r.msg) || '提交失败');
          amount.value = '';
          toast('提现申请已提交，等待审核打款');
          return loadWithdraw(1);
        }, function () { formLine('wd-err', '提交失败'); });
      });
    });
    p.appendChild(applyForm);
    p.appendChild(el('div', { className: 'card panel-card' }, el('h4', { text: '提现规则' }), el('ul', { className: 'rules' },
      el('li', { text: '单次提现不能低于 ¥' + String(w.min_amount !== undefined ? w.min_amount : '--') }),
      el('li', { text: fee > 0 ? '提现手续费：每次 ' + trimDecimals(fee) + '%，从提现金额里扣' : '提现不收手续费' }),
      el('li', { text: '审核通过后，由财务人员换算成 USDT 打款到你的收款地址' }),
      el('li', { text: '提现进度可在下方「提现记录」查看' }))));
    p.appendChild(el('div', { className: 'group-title', text: '提现记录' }));
    p.appendChild(el('div', { id: 'wd-history' }));
  }

  // ---- help articles: the service's HTML, cleaned to plain formatting before it is shown
  var ALLOWED_TAGS = {
    P: 1, BR: 1, B: 1, STRONG: 1, I: 1, EM: 1, U: 1, S: 1, SMALL: 1, SUB: 1, SUP: 1, MARK: 1, SPAN: 1, DIV: 1,
    H1: 1, H2: 1, H3: 1, H4: 1, H5: 1, H6: 1, UL: 1, OL: 1, LI: 1, BLOCKQUOTE: 1, PRE: 1, CODE: 1, HR: 1,
    TABLE: 1, THEAD: 1, TBODY: 1, TR: 1, TH: 1, TD: 1, A: 1, IMG: 1
  };
  var DROPPED_TAGS = { SCRIPT: 1, STYLE: 1, IFRAME: 1, OBJECT: 1, EMBED: 1, TEMPLATE: 1, FORM: 1, INPUT: 1, BUTTON: 1, TEXTAREA: 1, SELECT: 1, LINK: 1, META: 1, BASE: 1, SVG: 1, MATH: 1, FRAME: 1, FRAMESET: 1, NOSCRIPT: 1 };
  // The address a link or picture really leads to, as the browser reads it (relative forms such
  // as "http:/x" resolved, 127.1 or 2130706433 written as 127.0.0.1), or null when it leads back
  // to this machine: the page's own host or a loopback address, where the control API listens.
  function outsideURL(raw) {
    var a = document.createElement('a');
    a.href = raw;
    if (!/^https?:$/.test(a.protocol)) return null;
    var h = a.hostname.toLowerCase().replace(/\.$/, '');
    if (!h || h === location.hostname.toLowerCase() || h === 'localhost' || /\.localhost$/.test(h)) return null;
    if (/^(127|0)\.\d+\.\d+\.\d+$/.test(h)) return null;
    // IPv6 loopback and unspecified, and IPv4 127.0.0.0/8 and 0.0.0.0/8 mapped into IPv6.
    if (/^\[(::1?|::ffff:(7f[0-9a-f]{2}|[0-9a-f]{1,2}):[0-9a-f]{1,4})\]$/.test(h)) return null;
    return a.href;
  }
  // Keeps formatting tags and their plain attributes; drops scripts, event handlers, styles,
  // any link that is not http(s) or mail and anything that leads back to this machine, so an
  // article can neither run code, cover the page nor call the control API.
  function cleanArticle(html) {
    var doc = new DOMParser().parseFromString('<body>' + String(html || '') + '</body>', 'text/html');
    var out = document.createDocumentFragment();
    (function copy(from, to) {
      Array.prototype.forEach.call(from.childNodes, function (n) {
        if (n.nodeType === 3) { to.appendChild(document.createTextNode(n.nodeValue)); return; }
        if (n.nodeType !== 1 || DROPPED_TAGS[n.tagName.toUpperCase()]) return;
        var tag = n.tagName.toUpperCase();
        if (!ALLOWED_TAGS[tag]) { copy(n, to); return; }
        var m = document.createElement(tag);
        if (tag === 'A') {
          var href = (n.getAttribute('href') || '').trim();
          if (/^https?:/i.test(href)) href = outsideURL(href);
          else if (!/^mailto:/i.test(href)) href = null;
          // A link to anything but the web or mail is kept as its text only.
          if (!href) { copy(n, to); return; }
          m.setAttribute('href', href);
        } else if (tag === 'IMG') {
          var src = (n.getAttribute('src') || '').trim();
          if (/^https?:/i.test(src)) src = outsideURL(src);
          else if (!/^data:image\/(png|jpeg|gif|webp);/i.test(src)) src = null;
          if (!src) return;
          m.setAttribute('src', src);
          if (n.getAttribute('alt')) m.setAttribute('alt', n.getAttribute('alt'));
        } else if (tag === 'TD' || tag === 'TH') {
          ['colspan', 'rowspan'].forEach(function (a) { if (/^\d{1,2}$/.test(n.getAttribute(a) || '')) m.setAttribute(a, n.getAttribute(a)); });
        }
        copy(n, m);
        to.appendChild(m);
      });
    })(doc.body, out);
    return out;
  }
  function loadArticles() {
    var p = panel();
    if (!p.firstChild) p.appendChild(el('p', { className: 'picker-empty', text: '加载中…' }));
    return get('/v1/acct/articles').then(function (r) {
      if (sub.kind !== 'help') return false;
      p.textContent = '';
      if (!r || r.ok === false) { p.appendChild(el('p', { className: 'picker-empty', text: (r && r.msg) || '加载失败' })); return false; }
      var list = Array.isArray(r.data) ? r.data : (r.data && r.data.list) || [];
      if (!list.length) { p.appendChild(el('p', { className: 'picker-empty', text: '暂无内容' })); return true; }
      var box = el('div', { className: 'card list' });
      list.forEach(function (a) {
        var b = el('button', { className: 'row', data: { article: String(a.id) } }, el('span', { className: 'initial', text: '?' }),
          el('span', { className: 'txt', text: String(a.title || '') }), icon('chev', 16));
        b.addEventListener('click', function () { openArticle(a.id); });
        box.appendChild(b);
      });
      p.appendChild(box);
      return true;
    }, function (e) {
      if (sub.kind !== 'help') return false;
      p.textContent = '';
      p.appendChild(el('p', { className: 'picker-empty', text: '加载失败：' + errText(e) }));
      return false;
    });
  }
  function openArticle(id) {
    var p = panel();
    p.textContent = '';
    p.appendChild(el('p', { className: 'picker-empty', text: '加载中…' }));
    get('/v1/acct/article?id=' + encodeURIComponent(id)).then(function (r) {
      if (sub.kind !== 'help') return;
      p.textContent = '';
      var back = el('button', { className: 'link', text: '‹ 返回列表', style: 'margin:0 0 8px 4px' });
      back.addEventListener('click', loadArticles);
      p.appendChild(back);
      if (!r || r.ok === false) { p.appendChild(el('p', { className: 'picker-empty', text: (r && r.msg) || '加载失败' })); return; }
      var d = r.data || {}, body = el('div', { className: 'article', id: 'article-body' });
      body.appendChild(cleanArticle(d.content));
      body.addEventListener('click', function (e) {
        var a = e.target.closest ? e.target.closest('a[href]') : null;
        if (!a) return;
        e.preventDefault();
        if (!linkOpened({ url: a.getAttribute('href') })) window.open(a.getAttribute('href'), '_blank', 'noopener');
      });
      p.appendChild(el('div', { className: 'card panel-card' }, el('h4', { text: String(d.title || '') }),
        el('p', { className: 'muted', text: String(d.updated_at || d.created_at || '').slice(0, 10) }), body));
    }, function (e) {
      if (sub.kind !== 'help') return;
      p.textContent = '';
      p.appendChild(el('p', { className: 'picker-empty', text: '加载失败：' + errText(e) }));
    });
  }

  // ---- tickets
  function drawTicketForm() {
    var title = input({ id: 'tk-title', maxLength: 100, placeholder: '一句话说明问题' });
    var body = el('textarea', { className: 'area', id: 'tk-content', maxLength: 2000, placeholder: '遇到的问题、什么时候出现、哪条线路……写得越具体越好' });
    var line = el('p', { className: 'form-err', id: 'tk-err' });
    var btn = el('button', { type: 'submit', className: 'primary', id: 'tk-btn', text: '提交工单' });
    var form = el('form', { className: 'card form', noValidate: true }, formField('标题', title),
      el('div', { className: 'field' }, el('label', { text: '内容' }), body), line, btn);
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var t = title.value.trim(), c = body.value.trim();
      if (t.length < 2) return formLine('tk-err', '标题请写 2 个字以上');
      if (c.length < 5) return formLine('tk-err', '内容请写 5 个字以上');
      withBusy(btn, '提交中…', function () {
        return post('/v1/acct/ticket', { title: t, content: c }).then(function (r) {
          if (!r || r.ok === false) return formLine('tk-err', (r && r.msg) || '提交失败');
          title.value = ''; body.value = '';
          toast('工单已提交，客服会尽快处理');
          openSub('tickets');
        }, function () { formLine('tk-err', '提交失败'); });
      });
    });
    panel().appendChild(form);
  }

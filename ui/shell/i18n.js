  // ================================================================ languages
  // The page is written in Simplified Chinese. Another language is produced in place: every text
  // node (and the placeholder, title and aria-label attributes) under the body is translated,
  // each remembering its Chinese source so switching back restores it exactly; a watcher keeps
  // translating whatever the script writes later.
  // join: i18n tables
  var twMap = null;
  var HAS_ZH = /[\u3400-\u9fff\uff08\uff09]/;
  var ATTRS = ['placeholder', 'title', 'aria-label'];
  var textSrc = typeof WeakMap === 'function' ? new WeakMap() : null;
  var attrSrc = typeof WeakMap === 'function' ? new WeakMap() : null;

  function toTW(s) {
    if (!twMap) {
      twMap = {};
      for (var i = 0; i + 1 < TW_CHARS.length; i += 2) twMap[TW_CHARS.charAt(i)] = TW_CHARS.charAt(i + 1);
    }
    for (var k = 0; k < TW_PHRASES.length; k++) s = s.split(TW_PHRASES[k][0]).join(TW_PHRASES[k][1]);
    var out = '';
    for (var j = 0; j < s.length; j++) { var c = s.charAt(j); out += twMap[c] || c; }
    return out;
  }
  function lcFirst(s) { return s.charAt(0).toLowerCase() + s.slice(1); }
  function enDuration(s) {
    var m = /^(\S+) (天|小时)$/.exec(s);
    if (!m) return enText(s);
    var n = Number(m[1]), unit = m[2] === '天' ? 'day' : 'hour';
    return m[1] + ' ' + unit + (n === 1 ? '' : 's');
  }
  var FAIL_PREFIX = /^(连接失败|断开失败|选择失败|切换失败|保存失败|下单失败|打开失败|检查失败|加载失败|订单加载失败|套餐加载失败|节点加载失败|打开下载失败|开启失败|测速失败|地址无效|支付失败|登录失败|注册失败|重置失败|发送失败|签到失败|提交失败|修改失败|绑定失败)：([\s\S]*)$/;
  // Texts put together at run time: tried in order, parameters carried over (and translated
  // themselves where they are Chinese).
  var PATTERNS = [
    [/^已用 (.+)$/, function (m) { return 'Used ' + m[1]; }],
    [/^(.+) · (\d+) 个节点$/, function (m) { return enText(m[1]) + ' · ' + m[2] + (m[2] === '1' ? ' node' : ' nodes'); }],
    [/^(\d+)s 后重发$/, function (m) { return 'Resend in ' + m[1] + 's'; }],
    [/^无法连接账号服务: ([\s\S]*)$/, function (m) { return 'Cannot reach the account service: ' + m[1]; }],
    [/^节点连接失败: ([\s\S]*)$/, function (m) { return 'Node connection failed: ' + m[1]; }],
    [/^无法打开浏览器: ([\s\S]*)$/, function (m) { return 'Could not open the browser: ' + m[1]; }],
    [/^无法获取版本信息: ([\s\S]*)$/, function (m) { return 'Could not get version information: ' + m[1]; }],
    [/^无法定位客户端程序: ([\s\S]*)$/, function (m) { return 'Could not locate the client program: ' + m[1]; }],
    [/^端口 (.+) 无法监听（可能被占用）：([\s\S]*)$/, function (m) { return 'Port ' + m[1] + ' cannot be opened (maybe in use): ' + m[2]; }],
    [FAIL_PREFIX, function (m) { return enText(m[1]) + ': ' + enText(m[2]); }],
    [/^正在切换为(.+)…$/, function (m) { return 'Switching to ' + lcFirst(enText(m[1])) + '…'; }],
    [/^已切换为(.+)$/, function (m) { return 'Switched to ' + lcFirst(enText(m[1])); }],
    [/^共 (\d+) 笔订单$/, function (m) { return m[1] + (m[1] === '1' ? ' order' : ' orders'); }],
    [/^共邀请 (\d+) 人$/, function (m) { return m[1] + ' invited'; }],
    [/^共 (\d+) 条$/, function (m) { return m[1] + ' in all'; }],
    [/^查看邀请记录（(\d+)）$/, function (m) { return 'View invitations (' + m[1] + ')'; }],
    [/^累计成功邀请：(\d+) 人 ›$/, function (m) { return 'Invited: ' + m[1] + ' ›'; }],
    [/^累计返利：¥(.*)$/, function (m) { return 'Total rebates: ¥' + m[1]; }],
    [/^返利余额 ¥(.*)$/, function (m) { return 'Rebate balance ¥' + m[1]; }],
    [/^当前余额 ¥(.*)，支付后剩余 ¥(.*)$/, function (m) { return 'Balance ¥' + m[1] + ', ¥' + m[2] + ' left after paying'; }],
    [/^本次支付 ¥([^，]*)(?:，剩余余额 ¥(.*))?$/, function (m) { return 'Paid ¥' + m[1] + (m[2] ? ', balance left ¥' + m[2] : ''); }],
    [/^(支付成功，)?VIP 有效期至 (.*)$/, function (m) { return (m[1] ? 'Payment successful; ' : '') + 'VIP valid until ' + m[2]; }],
    [/^需支付 (.*) USDT$/, function (m) { return 'Pay ' + m[1] + ' USDT'; }],
    [/^v(.*)（当前 v(.*)）$/, function (m) { return 'v' + m[1] + ' (current v' + m[2] + ')'; }],
    [/^(.*)元\/天$/, function (m) { return m[1] + ' yuan/day'; }],
    [/^元$/, function () { return ' yuan'; }],
    [/^🎁 首购享(.*)%折扣$/, function (m) { return '🎁 ' + m[1] + '% off your first purchase'; }],
    [/^确认绑定 (.*)（不可更改）$/, function (m) { return 'Confirm binding ' + m[1] + ' (final)'; }],
    [/^绑定邀请码后，双方各得 (.*) VIP 时长$/, function (m) { return 'Bind a code and you both get ' + enDuration(m[1]) + ' of VIP'; }],
    [/^绑定成功，双方各得 (.*) VIP 时长$/, function (m) { return 'Bound: you both get ' + enDuration(m[1]) + ' of VIP'; }],
    [/^邀请好友注册并绑定推荐码，双方各得 (.*) VIP 时长；$/, function (m) { return 'Invite friends to sign up and bind your code: you both get ' + enDuration(m[1]) + ' of VIP;'; }],
    [/^好友每次充值，您将获得充值金额 (.*)% 的返利金额；$/, function (m) { return 'You earn ' + m[1] + '% of every top-up your friends make;'; }],
    [/^我正在使用Dorvinet，官网 (\S+)，绑定我的推荐码 ([^，]*)(?:，双方各得 (.*) VIP 时长)?，畅连专线，解锁全球网络。$/, function (m) {
      return 'I use Dorvinet: ' + m[1] + ' — bind my referral code ' + m[2] + (m[3] ? ' and we both get ' + enDuration(m[3]) + ' of VIP' : '') + '. Fast dedicated lines to the whole world.';
    }],
    [/^单次提现不能低于 ¥(.*)$/, function (m) { return 'Minimum per withdrawal: ¥' + m[1]; }],
    [/^提现手续费：每次 (.*)%，从提现金额里扣$/, function (m) { return 'Fee: ' + m[1] + '% per withdrawal, taken from the amount'; }],
    [/^本次手续费 ¥(.*)$/, function (m) { return 'Fee this time: ¥' + m[1]; }],
    [/^可提现 ¥(.*)$/, function (m) { return 'Available ¥' + m[1]; }],
    [/^确认提现 ¥(.*) 到 (.*)？审核期间这笔金额会被冻结。$/, function (m) { return 'Withdraw ¥' + m[1] + ' to ' + m[2] + '? The amount is frozen during review.'; }],
    [/^手续费 ¥(.*)$/, function (m) { return 'fee ¥' + m[1]; }],
    [/^客服回复 · (.*)$/, function (m) { return 'Support reply · ' + m[1]; }],
    [/^绑定时间：(.*)$/, function (m) { return 'Bound at: ' + m[1]; }],
    [/^节点 (.+)$/, function (m) { return 'Node ' + m[1]; }],
    [/^套餐 (\d+)$/, function (m) { return 'Plan ' + m[1]; }],
    [/^用户(\d+)$/, function (m) { return 'User ' + m[1]; }],
    [/^(.+)（已过期）$/, function (m) { return m[1] + ' (expired)'; }],
    [/^(提现打款到你的 USDT\(TRC20\) 收款地址，仅支持 TRC20（波场）网络。)(提现暂未开放。)$/, function (m) { return EN[m[1]] + ' ' + EN[m[2]]; }],
    [/^(\d+)% 已选$/, function (m) { return m[1] + '% selected'; }],
    [/^(\S+ (?:天|小时))$/, function (m) { return enDuration(m[1]); }],
    [/^(.+?) · (.+)$/, function (m) { return enText(m[1]) + ' · ' + enText(m[2]); }]
  ];
  // Place and line words left over in node and country names.
  function enGlossary(s) {
    for (var i = 0; i < GLOSSARY.length; i++) s = s.split(GLOSSARY[i][0]).join(' ' + GLOSSARY[i][1] + ' ');
    return s.replace(/\s{2,}/g, ' ').replace(/\s+([·,.;:!?)])/g, '$1').replace(/([(])\s+/g, '$1').trim();
  }
  function enText(s) {
    var lead = /^\s*/.exec(s)[0], trail = /\s*$/.exec(s)[0], t = s.trim();
    if (!t) return s;
    if (Object.prototype.hasOwnProperty.call(EN, t)) return lead + EN[t] + trail;
    for (var i = 0; i < PATTERNS.length; i++) {
      var m = PATTERNS[i][0].exec(t);
      if (m) return lead + PATTERNS[i][1](m) + trail;
    }
    return lead + enGlossary(t) + trail;
  }
  // The text shown for Chinese `src` in the current language.
  function tr(src) {
    if (S.curLang === 'zh-CN' || !HAS_ZH.test(src)) return src;
    return S.curLang === 'en' ? enText(src) : toTW(src);
  }
  function skipped(node) {
    for (var n = node; n && n !== document.body; n = n.parentNode) {
      if (n.nodeType === 1 && (n.getAttribute('translate') === 'no' || n.tagName === 'SCRIPT' || n.tagName === 'STYLE')) return true;
    }
    return false;
  }
  function applyText(node) {
    var src = textSrc.get(node);
    if (src === undefined) {
      if (S.curLang === 'zh-CN' || !HAS_ZH.test(node.nodeValue)) return;
      src = node.nodeValue;
      textSrc.set(node, src);
    }
    var want = tr(src);
    if (node.nodeValue !== want) node.nodeValue = want;
  }
  function applyAttrs(elm) {
    var saved = attrSrc.get(elm);
    for (var i = 0; i < ATTRS.length; i++) {
      var a = ATTRS[i], src = saved && saved[a];
      if (src === undefined) {
        var cur = elm.getAttribute(a);
        if (cur === null || S.curLang === 'zh-CN' || !HAS_ZH.test(cur)) continue;
        src = cur;
        if (!saved) attrSrc.set(elm, saved = {});
        saved[a] = src;
      }
      var want = tr(src);
      if (elm.getAttribute(a) !== want) elm.setAttribute(a, want);
    }
  }
  function applyTree(root) {
    if (root.nodeType === 3) { if (!skipped(root)) applyText(root); return; }
    if (root.nodeType !== 1 || skipped(root)) return;
    var walker = document.createTreeWalker(root, 1 | 4, {
      acceptNode: function (n) {
        if (n.nodeType === 1 && (n.getAttribute('translate') === 'no' || n.tagName === 'SCRIPT' || n.tagName === 'STYLE')) return 2;
        return 1;
      }
    });
    applyAttrs(root);
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeType === 3) applyText(n); else applyAttrs(n);
    }
  }
  var watcher = null, titleSrc = document.title, translated = false;
  function onMutations(records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === 'childList') for (var j = 0; j < r.addedNodes.length; j++) applyTree(r.addedNodes[j]);
      else if (r.type === 'characterData') {
        // The script wrote a node in place: what it wrote is the new source.
        if (!skipped(r.target)) { textSrc.delete(r.target); applyText(r.target); }
      } else if (r.type === 'attributes' && !skipped(r.target)) {
        var saved = attrSrc.get(r.target);
        if (saved) delete saved[r.attributeName];
        applyAttrs(r.target);
      }
    }
    watcher.takeRecords();  // our own writes
  }
  function setLang(lang) {
    if (lang !== 'zh-TW' && lang !== 'en') lang = 'zh-CN';
    if (!textSrc || (lang === S.curLang && watcher)) { S.curLang = textSrc ? lang : 'zh-CN'; return; }
    S.curLang = lang;
    if (lang === 'zh-CN') lsDel('dv_lang'); else lsSet('dv_lang', lang);
    document.documentElement.lang = lang === 'en' ? 'en' : lang;
    // Until another language has been shown, the document is in its own and has nothing to put back.
    if (lang !== 'zh-CN' || translated) applyTree(document.body);
    if (lang !== 'zh-CN') translated = true;
    document.title = tr(titleSrc);
    if (!watcher && lang !== 'zh-CN' && typeof MutationObserver === 'function') {
      watcher = new MutationObserver(onMutations);
      watcher.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ATTRS });
    }
    if (watcher) watcher.takeRecords();
  }
  // Texts handed to the system (a confirmation) are not in the document: translate them here.
  function trDialog(s) { return tr(s); }
  // What a text node of `elm` says in the page's own language, whatever is shown now.
  function sourceText(elm) {
    var out = '';
    for (var n = elm.firstChild; n; n = n.nextSibling) {
      if (n.nodeType === 3) { var s = textSrc && textSrc.get(n); out += s !== undefined ? s : n.nodeValue; }
      else if (n.nodeType === 1) out += sourceText(n);
    }
    return out;
  }

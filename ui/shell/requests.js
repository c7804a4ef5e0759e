  // ================================================================ requests
  // The service's fixed texts for a sign-in that is not there or no longer valid: kNotSignedIn
  // and kSignInExpired of core/account/session.h (tests/core/control/page_texts_test.cpp holds
  // them equal).
  var NOT_SIGNED_IN = '未登录';
  var SIGN_IN_EXPIRED = '登录已过期，请重新登录';
  // A failed reply whose text is one of them gets `sessionGone` true: the one place where the page
  // tells a sign-out from other failures, by the exact text and never by a word inside a message.
  function markSessionGone(reply) {
    if (reply && typeof reply === 'object' && reply.ok === false) {
      var said = [reply.msg, reply.error];
      if (said.indexOf(NOT_SIGNED_IN) >= 0 || said.indexOf(SIGN_IN_EXPIRED) >= 0) reply.sessionGone = true;
    }
    return reply;
  }

  // Every call to the service goes through here: no caching, aborted after `timeout` ms where the
  // engine can abort, a failed HTTP status becomes an error carrying the reply's text, a reply
  // that says the sign-in is gone is marked (above).
  function api(path, opts, timeout) {
    var init = { cache: 'no-store', method: opts.method, headers: opts.headers, body: opts.body };
    var early = takeEarly(opts.method, path, opts.body);
    var ctl = early ? early.ctl : typeof AbortController === 'function' ? new AbortController() : null;
    var timer = 0;
    if (ctl) { init.signal = ctl.signal; timer = setTimeout(function () { ctl.abort(); }, timeout || 10000); }
    return (early ? early.reply : fetch(path, init)).then(function (res) {
      if (!res.ok) {
        return res.text().catch(function () { return ''; }).then(function (t) {
          t = (t || '').trim();
          throw new Error(t || 'HTTP ' + res.status);
        });
      }
      return res.json().then(markSessionGone);
    }).catch(function (e) {
      if (ctl && ctl.signal.aborted) throw new Error('请求超时');
      throw e;
    }).finally(function () { if (timer) clearTimeout(timer); });
  }
  // The answer asked for at the top of the page to this very call, once.
  function takeEarly(method, path, body) {
    var asked = window.__dvEarly || [];
    for (var i = 0; i < asked.length; i++) {
      var a = asked[i];
      if (a.method === method && a.path === path && a.body === body) return asked.splice(i, 1)[0];
    }
    return null;
  }
  function post(path, body, timeout) {
    return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}) }, timeout);
  }
  function get(path, timeout) { return api(path, { method: 'GET' }, timeout); }

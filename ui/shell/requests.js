  // ================================================================ requests
  // Every call to the service goes through here: no caching, aborted after `timeout` ms where the
  // engine can abort, a failed HTTP status becomes an error carrying the reply's text.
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
      return res.json();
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

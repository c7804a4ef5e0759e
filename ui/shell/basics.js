  // ================================================================ basics
  // Old engines: promises without a "finally" step get one.
  if (typeof Promise.prototype.finally !== 'function') {
    Promise.prototype.finally = function (fn) {
      return this.then(function (v) { return Promise.resolve(fn()).then(function () { return v; }); },
        function (e) { return Promise.resolve(fn()).then(function () { throw e; }); });
    };
  }
  var $ = function (id) { return document.getElementById(id); };
  var truthy = function (v) { return v === 1 || v === true; };
  var errText = function (e) { return (e && e.message) || String(e); };
  // Writes only what changed: the status poll runs every second and should cost the page nothing
  // when nothing moved.
  function setText(id, text) { var n = $(id); if (sourceText(n) !== text) n.textContent = text; }

  // Page state. Nothing of it survives a reload; the few things that must are in local storage.
  var S = {
    user: null, countries: [], allNodes: [], selectedId: '', curPage: '', lastOn: false,
    powerBusy: false, connAt: 0, isMobile: false, curLang: 'zh-CN', apiEmail: ''
  };

  // Local storage that may be missing or refuse writes (private windows, embedded views).
  function lsGet(k) { try { return window.localStorage.getItem(k) || ''; } catch (e) { return ''; } }
  function lsSet(k, v) { try { window.localStorage.setItem(k, v); } catch (e) { /* ignored */ } }
  function lsDel(k) { try { window.localStorage.removeItem(k); } catch (e) { /* ignored */ } }

  function today() {
    var d = new Date(), p = function (n) { return (n < 10 ? '0' : '') + n; };
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
  }

  // Builds an element: el('span', {className: 'x', text: 'shown as text'}, child, ...). Text from
  // the service only ever goes in through `text` (textContent), never as markup.
  function el(tag, props) {
    var n = document.createElement(tag);
    if (props) for (var k in props) {
      if (k === 'text') n.textContent = props[k];
      else if (k === 'style') n.style.cssText = props[k];
      else if (k === 'data') for (var d in props.data) n.setAttribute('data-' + d, props.data[d]);
      else n[k] = props[k];
    }
    for (var i = 2; i < arguments.length; i++) if (arguments[i]) n.appendChild(arguments[i]);
    return n;
  }
  function icon(name, size) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('width', size); svg.setAttribute('height', size);
    var use = document.createElementNS(ns, 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }

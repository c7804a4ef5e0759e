  // ================================================================ diagnostics
  // Five quick clicks on the version text open a report of what this engine supports and how
  // the page laid itself out, for support requests from unusual hosts.
  var diagClicks = [];
  function versionClicked(e) {
    e.stopPropagation();
    var now = Date.now();
    if (diagClicks.length && now - diagClicks[diagClicks.length - 1] > 1500) diagClicks = [];
    diagClicks.push(now);
    if (diagClicks.length >= 5) { diagClicks = []; openDiagnostics(); }
  }
  function cssSupports(rule) { try { return !!(window.CSS && CSS.supports && CSS.supports(rule)); } catch (e) { return false; } }
  function box(id) {
    var n = $(id);
    if (!n) return id + ': -';
    var r = n.getBoundingClientRect();
    if (!r.width && !r.height) return id + ': hidden';
    return id + ': ' + Math.round(r.left) + ',' + Math.round(r.top) + ' ' + Math.round(r.width) + '×' + Math.round(r.height);
  }
  // The home page's blocks as last laid out: the report is opened from the account centre, where
  // the home page is not shown.
  var homeLayout = '';
  function measureHome() {
    if (S.curPage === 'home') homeLayout = ['ring', 'node-pill', 'route-card', 'nav'].map(box).join('; ');
  }
  function openDiagnostics() {
    var root = document.documentElement, cs = getComputedStyle(root);
    var lines = [
      'UA: ' + navigator.userAgent,
      'viewport: ' + window.innerWidth + '×' + window.innerHeight + ' dpr ' + (window.devicePixelRatio || 1) + ' zoom ' + (root.style.zoom || '1'),
      'vars: --vh ' + cs.getPropertyValue('--vh').trim() + ', --ring ' + cs.getPropertyValue('--ring').trim() +
        ', --nav-space ' + cs.getPropertyValue('--nav-space').trim() + ', --fit ' + cs.getPropertyValue('--fit').trim(),
      'classes: ' + (root.className || '(none)'),
      'js: abort ' + (typeof AbortController === 'function') + ', finally ' + (typeof Promise.prototype.finally === 'function') +
        ', fetch ' + (typeof fetch === 'function'),
      'css: clamp ' + cssSupports('width: clamp(1px, 2px, 3px)') + ', min ' + cssSupports('width: min(1px, 2px)') +
        ', gap ' + !root.classList.contains('nogap') + ', grid ' + cssSupports('display: grid') + ', vars ' + cssSupports('--x: 1'),
      'home: ' + (homeLayout || 'not shown yet'),
      'page: ' + document.documentElement.scrollWidth + '×' + document.documentElement.scrollHeight + ', current ' + S.curPage
    ];
    $('diag-text').textContent = lines.join('\n');
    $('diag-dlg').classList.add('open');
  }
  $('diag-copy').addEventListener('click', function () { copyText($('diag-text').textContent).then(function () { toast('已复制'); }); });
  $('diag-close').addEventListener('click', function () { $('diag-dlg').classList.remove('open'); });

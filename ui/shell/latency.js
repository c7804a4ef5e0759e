  // ================================================================ node latency
  // The picker's "测速": the service measures every listed node at once the way the automatic
  // choice probes one (/v1/node_latency: {id: ms or null}), and each row shows its time beside its
  // load. Results stay for 5 minutes and are dropped as soon as the node list changes (a node
  // added, removed or moved to another address).
  var LATENCY_KEEP_MS = 300000;
  var latency = { ms: null, at: 0, list: '', running: false, sorted: false };
  // What the results belong to: every node's id and address, in order.
  function nodeListKey() {
    return S.allNodes.map(function (n) { return n.id + '@' + n.address + ':' + n.port; }).join('|');
  }
  // The results while they hold, else null.
  function latencies() {
    if (latency.ms && (Date.now() - latency.at > LATENCY_KEEP_MS || latency.list !== nodeListKey())) latency.ms = null;
    return latency.ms;
  }
  // A node's time in ms from results `m`; null when it did not answer; undefined when not measured.
  function latencyOf(m, id) {
    if (!m || !Object.prototype.hasOwnProperty.call(m, id)) return undefined;
    var v = m[id];
    return typeof v === 'number' && isFinite(v) && v >= 0 ? Math.round(v) : null;
  }
  function latencyBadge(ms) {
    if (ms === undefined) return null;
    var cls = ms === null ? 'lat-none' : ms < 150 ? 'lat-green' : ms < 400 ? 'lat-orange' : 'lat-red';
    return el('span', { className: 'lat ' + cls, text: ms === null ? '超时' : ms + ' ms' });
  }
  // The automatic row's time: the fastest node the user may pick; null when none answered.
  function fastestUsable(m) {
    if (!m) return undefined;
    var best = null;
    S.countries.forEach(function (c) {
      (c.nodes || []).forEach(function (raw) {
        var info = nodeInfo(raw), ms = latencyOf(m, info.id);
        if (info.available && !info.full && typeof ms === 'number' && (best === null || ms < best)) best = ms;
      });
    });
    return best;
  }
  // Orders picker entries by time, fastest first, then the ones that did not answer, then the
  // unmeasured; among equals the service's order stays.
  function byLatency(m, entries) {
    var rank = function (e) { var ms = latencyOf(m, e.info.id); return typeof ms === 'number' ? ms : ms === null ? 1e9 : 2e9; };
    return entries.map(function (e, i) { return { e: e, i: i, r: rank(e) }; })
      .sort(function (a, b) { return a.r - b.r || a.i - b.i; })
      .map(function (x) { return x.e; });
  }

  function drawLatencyTools() {
    var btn = $('latency-test');
    btn.disabled = latency.running;
    btn.classList.toggle('busy', latency.running);
    setText('latency-test-text', latency.running ? '测速中…' : '测速');
    $('latency-sort').checked = latency.sorted;
  }
  function testLatency() {
    if (latency.running) return;
    latency.running = true;
    var list = nodeListKey();
    drawLatencyTools();
    get('/v1/node_latency', 15000).then(function (r) {
      latency.ms = r && typeof r === 'object' ? r : {};
      latency.at = Date.now();
      latency.list = list;
    }, function (e) { toast('测速失败：' + errText(e), true); }).finally(function () {
      latency.running = false;
      drawLatencyTools();
      redrawPickerIfOpen();
    });
  }
  $('latency-test').addEventListener('click', testLatency);
  $('latency-sort').addEventListener('change', function () { latency.sorted = this.checked; redrawPickerIfOpen(); });

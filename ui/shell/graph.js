  // ================================================================ traffic graph
  // The last 60 seconds of download and upload speed, drawn as two lines in the home page's
  // traffic card from the status polls the page makes anyway. Nothing is drawn unless the home
  // page is shown and the page visible, and nothing is written when the picture would not change.
  var GRAPH = { span: 60000, w: 120, h: 36, floor: 16384 };
  var graphSamples = [], graphDrawn = '';
  function graphAdd(down, up, at) {
    graphSamples.push({ at: at, down: Math.max(0, Number(down) || 0), up: Math.max(0, Number(up) || 0) });
    // One sample older than the window stays, so the lines reach its left edge.
    while (graphSamples.length > 2 && graphSamples[1].at < at - GRAPH.span) graphSamples.shift();
  }
  function drawGraph() {
    if (document.hidden || S.curPage !== 'home') return;
    var now = Date.now(), top = GRAPH.floor, moving = false;
    graphSamples.forEach(function (p) { top = Math.max(top, p.down, p.up); moving = moving || p.down > 0 || p.up > 0; });
    var base = GRAPH.h - 1, down = '', up = '', area = '';
    if (!moving) {
      // Still: both lines flat along the bottom, the same picture every second.
      down = up = '0,' + base + ' ' + GRAPH.w + ',' + base;
    } else {
      var x = function (p) { return Math.round(Math.max(0, GRAPH.w - (now - p.at) / GRAPH.span * GRAPH.w) * 10) / 10; };
      var y = function (v) { return Math.round((base - v / top * (GRAPH.h - 4)) * 10) / 10; };
      // Before the first sample the page saw nothing: the lines start flat from the left edge.
      var first = x(graphSamples[0]);
      if (first > 0) down = up = '0,' + base + ' ' + first + ',' + base + ' ';
      graphSamples.forEach(function (p) {
        down += x(p) + ',' + y(p.down) + ' ';
        up += x(p) + ',' + y(p.up) + ' ';
      });
      area = '0,' + GRAPH.h + ' ' + down + x(graphSamples[graphSamples.length - 1]) + ',' + GRAPH.h;
    }
    if (graphDrawn === down + '|' + up) return;
    graphDrawn = down + '|' + up;
    $('graph-down').setAttribute('points', down.trim());
    $('graph-up').setAttribute('points', up.trim());
    $('graph-area').setAttribute('points', area);
  }

  // ================================================================ number formats
  function fmtSpeed(b) {
    b = Math.max(0, Number(b) || 0);
    return b >= 1048576 ? (b / 1048576).toFixed(2) + ' m/s' : (b / 1024).toFixed(1) + ' k/s';
  }
  function fmtTotal(bytes) {
    var k = Math.round(Math.max(0, Number(bytes) || 0) / 1024 * 10) / 10;
    var parts = String(k).split('.');
    return parts[0].replace(/\B(?=(\d{3})+(?!\d))/g, ',') + (parts[1] ? '.' + parts[1] : '') + 'K';
  }
  function fmtClock(ms) {
    var s = Math.max(0, Math.floor(ms / 1000)), p = function (n) { return (n < 10 ? '0' : '') + n; };
    return p(Math.floor(s / 3600)) + ':' + p(Math.floor(s / 60) % 60) + ':' + p(s % 60);
  }
  // A discount in percent, 0 to 90.
  function clampPct(v) { v = Number(v); return isFinite(v) ? Math.min(90, Math.max(0, v)) : 0; }
  // At most two decimals, none written when there are none.
  function trimDecimals(v) { return String(Math.round(Number(v) * 100) / 100); }

  // ================================================================ the exit address
  // Once per connection, the address the outside world sees (/v1/test_ip, asked through the node
  // in use) in the current-line card, and "--" until it is known. It is asked once the status
  // shows the connection up, beside it: a connect never waits for it.
  var exitIP = { conn: '' };
  // Each status poll: shown while connected; asked again when the connection is a new one (it
  // went down in between, or now runs through another node).
  function exitFollow(s) {
    var c = s.connected || {}, on = !!c.connected;
    var conn = on ? 'up ' + String(c.bridge || '') : '';
    $('exit-box').classList.toggle('hidden', !on);
    if (conn === exitIP.conn) return;
    exitIP.conn = conn;
    if (!on) return;
    setText('exit-ip', '--');
    get('/v1/test_ip', 35000).then(function (r) {
      if (conn !== exitIP.conn) return;
      // Anything but an address ("dial err: ...", "解析失败") leaves it unknown.
      var ip = r && typeof r.ip === 'string' ? r.ip : '';
      setText('exit-ip', /^[0-9A-Fa-f.:]{2,45}$/.test(ip) ? ip : '--');
    }, function () { /* stays unknown */ });
  }

  // ================================================================ node picker
  var pickerTimer = 0, pickerNote = '';
  function pickerOpen() { return $('picker').classList.contains('open'); }
  function openPicker() {
    if (!S.user) { show('login'); return toast('请先登录后再选择节点', true); }
    $('picker-search').value = '';
    $('picker').classList.add('open');
    drawLatencyTools();
    drawList();
    $('picker-list').scrollTop = 0;
    if (!S.countries.length) { pickerNote = '加载节点中…'; drawList(); }
    loadNodes();
    schedulePickerRefresh();
  }
  function closePicker() {
    $('picker').classList.remove('open');
    clearTimeout(pickerTimer);
  }
  function schedulePickerRefresh() {
    clearTimeout(pickerTimer);
    if (!pickerOpen() || document.hidden) return;
    pickerTimer = setTimeout(function () { loadNodes().then(schedulePickerRefresh); }, 10000);
  }
  function redrawPickerIfOpen() { if (pickerOpen()) drawList(); }

  function countryName(c) { return String(c.name || c.name_en || c.code || '未知'); }
  // How one node of a country's list stands for this user.
  function nodeInfo(raw) {
    var available = truthy(raw.available) && (!!raw.uuid || truthy(raw.dynamic));
    var load = null;
    if (raw.load !== undefined && raw.load !== null && raw.load !== '' && isFinite(Number(raw.load))) {
      load = Math.min(100, Math.max(0, Math.round(Number(raw.load))));
    }
    var id = 'api-' + raw.id;
    var full = available && load === 100;
    return {
      id: id, available: available, full: full, load: load,
      lock: raw.lock ? String(raw.lock) : truthy(raw.is_vip) ? 'vip' : 'time',
      current: S.selectedId === id && available && !full
    };
  }
  function loadClass(load) { return load >= 80 ? 'load-red' : load >= 50 ? 'load-orange' : 'load-green'; }

  // One node's row: flag, country and node name, its time when measured (`lat`: the latency
  // test's results, or null), and its state.
  function nodeRow(c, cname, raw, lat) {
    var info = nodeInfo(raw), state, cls = 'node-state';
    if (!info.available) state = info.lock === 'vip' ? '需 VIP' : '无时长';
    else if (info.load === null) { state = info.current ? '已选' : '选择'; if (info.current) cls += ' sel'; }
    else { state = info.load + '%' + (info.current ? ' 已选' : ''); cls += ' ' + loadClass(info.load); }
    var name = el('span', { className: 'node-name', text: raw.name ? String(raw.name) : '节点 ' + raw.id });
    if (truthy(raw.is_vip)) name.appendChild(el('span', { className: 'vip-tag', text: 'VIP' }));
    var row = el('button', {
      className: 'node-row' + (!info.available || info.full ? ' dim' : '') + (info.current ? ' current' : ''),
      data: { id: info.id }
    }, flagEl(c.flag_svg, c.code), el('span', { className: 'txt' }, el('span', { className: 'cn', text: cname }), name),
    latencyBadge(latencyOf(lat, info.id)), el('span', { className: cls, text: state }));
    row._info = info;
    return row;
  }

  function drawList() {
    var list = $('picker-list'), q = $('picker-search').value.trim().toLowerCase();
    var keep = list.scrollTop, frag = document.createDocumentFragment(), shown = 0, lat = latencies();
    if (!q) {
      var autoSel = S.selectedId === 'auto';
      var autoFlag = el('span', { className: 'flag auto node-flag' }, icon('auto', 16));
      frag.appendChild(el('button', { className: 'node-row' + (autoSel ? ' current' : ''), data: { id: 'auto' } },
        autoFlag,
        el('span', { className: 'txt' }, el('span', { className: 'cn', text: '智能' }), el('span', { className: 'node-name', text: '智能线路' })),
        latencyBadge(fastestUsable(lat)),
        el('span', { className: 'node-state' + (autoSel ? ' sel' : ''), text: autoSel ? '已选' : '负载+延迟' })));
    }
    // Per country, the nodes that match the search, in the service's order.
    var groups = [];
    S.countries.forEach(function (c) {
      var cname = countryName(c);
      var hay = [cname, c.name_en, c.code].map(function (s) { return String(s || '').toLowerCase(); });
      var rows = (c.nodes || []).filter(function (raw) {
        if (!q) return true;
        var nm = String(raw.name || '').toLowerCase();
        return hay.some(function (h) { return h.indexOf(q) >= 0; }) || nm.indexOf(q) >= 0;
      });
      if (rows.length) groups.push({ c: c, cname: cname, rows: rows });
    });
    if (latency.sorted && lat) {
      // By latency: one list across the countries (each row names its country).
      var entries = [];
      groups.forEach(function (g) { g.rows.forEach(function (raw) { entries.push({ g: g, raw: raw, info: nodeInfo(raw) }); }); });
      byLatency(lat, entries).forEach(function (e) { frag.appendChild(nodeRow(e.g.c, e.g.cname, e.raw, lat)); shown++; });
    } else {
      groups.forEach(function (g) {
        frag.appendChild(el('div', { className: 'country-head', text: g.cname + ' · ' + g.rows.length + ' 个节点' }));
        g.rows.forEach(function (raw) { frag.appendChild(nodeRow(g.c, g.cname, raw, lat)); shown++; });
      });
    }
    if (!shown && q) frag.appendChild(el('p', { className: 'picker-empty', text: '没有匹配的节点' }));
    else if (!S.countries.length) frag.appendChild(el('p', { className: 'picker-empty', text: pickerNote || '暂无可用节点' }));
    list.textContent = '';
    list.appendChild(frag);
    list.scrollTop = keep;
  }

  function onPickerClick(ev) {
    var row = ev.target.closest ? ev.target.closest('.node-row') : null;
    if (!row) return;
    var id = row.getAttribute('data-id'), info = row._info;
    if (id === 'auto') return pick('auto');
    if (!info.available) return toast(info.lock === 'vip' ? '该节点仅限 VIP 会员使用，请购买VIP会员' : '您已经没有时长，请购买VIP会员', true);
    if (info.full) return toast('该节点已满载，请选择其他节点', true);
    pick(id);
  }

  var picking = false;
  function pick(id) {
    if (id === S.selectedId) return closePicker();
    if (picking) return;
    picking = true;
    post('/v1/select_node', { id: id }).then(function (r) {
      if (!r || r.ok === false) return toast((r && (r.error || r.msg)) || '选择失败', true);
      S.selectedId = id;
      drawPill();
      closePicker();
      if (S.lastOn) {
        toast('正在切换节点…');
        S.powerBusy = true;
        paintRing('busy', '连接中…');
        return disconnectOnce(true).then(function () { return connectOnce(); });
      }
      if (id !== 'auto') toast('已选择节点，点击连接');
    }, function (e) { toast('选择失败：' + errText(e), true); }).finally(function () { picking = false; });
  }
  $('picker-back').addEventListener('click', closePicker);
  $('picker-search').addEventListener('input', function () { drawList(); });
  $('picker-list').addEventListener('click', onPickerClick);
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape' && !e.defaultPrevented && pickerOpen()) closePicker(); });

  // ================================================================ nodes and the pill
  function nodeTitle(n) {
    var name = String(n.name || ''), city = String(n.city || '');
    return city && city !== name ? city + ' · ' + name : name;
  }
  function findNode(id) {
    for (var i = 0; i < S.allNodes.length; i++) if (S.allNodes[i].id === id) return S.allNodes[i];
    return null;
  }
  function drawPill() {
    var flag = $('pill-flag'), name = $('pill-name'), n = findNode(S.selectedId);
    flag.className = 'flag'; flag.removeAttribute('style'); flag.textContent = '';
    if (S.selectedId === 'auto') {
      flag.classList.add('auto'); flag.appendChild(icon('auto', 16)); name.textContent = '智能线路';
    } else if (n) {
      var extra = n.extra || {};
      flag.classList.add('node-flag');
      fillFlag(flag, extra.flag_svg, n.country);
      name.textContent = nodeTitle(n);
    } else {
      flag.classList.add('globe'); flag.appendChild(icon('globe', 18)); name.textContent = '选择节点';
    }
  }

  var nodesLoading = null;
  function loadNodes() {
    if (nodesLoading) return nodesLoading;
    nodesLoading = get('/v1/acct/nodes').then(function (r) {
      if (!r || r.ok === false) {
        var m = (r && r.msg) || '';
        if (r && r.sessionGone) return signedOut(m);
        if (!S.countries.length) pickerNote = m || '节点加载失败';
        return redrawPickerIfOpen();
      }
      var d = r.data || {};
      S.countries = (d.countries || []).slice().sort(function (a, b) { return (Number(a.weight) || 0) - (Number(b.weight) || 0); });
      S.allNodes = d.nodes || [];
      if (d.selected) S.selectedId = String(d.selected);
      pickerNote = '';
      drawPill();
      redrawPickerIfOpen();
    }, function (e) {
      if (!S.countries.length) { pickerNote = '节点加载失败：' + errText(e); redrawPickerIfOpen(); }
    }).finally(function () { nodesLoading = null; });
    return nodesLoading;
  }

  // ================================================================ flags
  var FLAG_COLOURS = {
    US: '#e5484d', HK: '#e93d82', JP: '#f43f5e', SG: '#30a46c', KR: '#3e63dd', DE: '#f76b15',
    GB: '#0090ff', TW: '#5b5bd6', CN: '#e54d2e', FR: '#3358d4', CA: '#dc3e42', AU: '#12a594',
    RU: '#6e56cf', IN: '#f5a023', NL: '#ef5f00', MY: '#0d74ce'
  };
  var PALETTE = ['#2f77f5', '#2fbf9e', '#8e4ec6', '#f5a023', '#e93d82', '#0797b9', '#5b5bd6'];
  function badgeColour(code) {
    if (FLAG_COLOURS[code]) return FLAG_COLOURS[code];
    var h = 0;
    for (var i = 0; i < code.length; i++) h = (h * 31 + code.charCodeAt(i)) >>> 0;
    return PALETTE[h % 7];
  }
  // A flag from the service is drawn only when it is plainly an SVG picture with nothing that
  // could run; it is then shown as an image, which cannot run or fetch anything anyway.
  function safeFlag(svg) {
    if (typeof svg !== 'string') return false;
    var t = svg.trim();
    return /^<svg[\s>\/]/i.test(t) && !/<script/i.test(t) && !/javascript:/i.test(t) && !/[\s\/"']on[a-z]+\s*=/i.test(t);
  }
  function flagEl(svg, code) {
    var f = el('span', { className: 'flag node-flag' });
    if (safeFlag(svg)) {
      f.appendChild(el('img', { alt: '', src: 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg.trim()) }));
    } else {
      var c = String(code || '').toUpperCase();
      f.textContent = c || '??';
      f.style.background = badgeColour(c || '??');
    }
    return f;
  }

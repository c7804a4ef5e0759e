  // ================================================================ flags
  var FLAG_COLOURS = {
    US: '#e5484d', HK: '#e93d82', JP: '#f43f5e', SG: '#30a46c', KR: '#3e63dd', DE: '#f76b15',
    GB: '#0090ff', TW: '#5b5bd6', CN: '#e54d2e', FR: '#3358d4', CA: '#dc3e42', AU: '#12a594',
    RU: '#6e56cf', IN: '#f5a023', NL: '#ef5f00', MY: '#0d74ce'
  };
  var PALETTE = ['#2f77f5', '#2fbf9e', '#8e4ec6', '#f5a023', '#e93d82', '#0797b9', '#5b5bd6'];
  // The badge's letters: white where they stand out 4.5:1 on its colour, else black.
  function lettersOn(hex) {
    var c = [1, 3, 5].map(function (i) {
      var v = parseInt(hex.substr(i, 2), 16) / 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 1.05 / (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2] + 0.05) >= 4.5 ? '#fff' : '#000';
  }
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
  // The picture of a flag whose root element lacks the SVG namespace does not load as an image:
  // the namespace is added.
  function withSVGNamespace(svg) {
    return /^<svg\b[^>]*\sxmlns\s*=/i.test(svg) ? svg : svg.replace(/^<svg\b/i, '<svg xmlns="http://www.w3.org/2000/svg"');
  }
  // Fills `f` (a flag's circle) with the country's flag, or with a coloured badge of its code when
  // there is no safe flag or its picture fails to load.
  function fillFlag(f, svg, code) {
    var badge = function () {
      var c = String(code || '').toUpperCase();
      var colour = badgeColour(c || '??');
      f.textContent = c || '??';
      f.style.background = colour;
      f.style.color = lettersOn(colour);
    };
    if (!safeFlag(svg)) return badge();
    var img = el('img', { alt: '', src: 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(withSVGNamespace(svg.trim())) });
    img.addEventListener('error', function () { if (img.parentNode === f) badge(); });
    f.appendChild(img);
  }
  function flagEl(svg, code) {
    var f = el('span', { className: 'flag node-flag' });
    fillFlag(f, svg, code);
    return f;
  }

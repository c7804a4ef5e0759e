// The contrast of the page's texts with what is painted behind them, as WCAG 2 measures it: the
// relative luminance of the text's colour and of its background, (lighter + 0.05) / (darker +
// 0.05). Text needs 4.5:1, large text (24 px, or 18.66 px and bold) 3:1.
//
// The background is found by painting the element's ancestors from the page down: each
// background colour over what lies under it, and a gradient as each of its colours in turn (the
// worst of them counts). Text under an element made translucent (a greyed, unavailable row) is
// marked inactive: such parts of an interface are not held to the ratio.

// Every shown text under `root`, one entry per element holding text:
// {where, classes, text, ratio, need, large, size, inactive, fg, bg}; `where` is the element as a
// short selector ("#id", else its tag and classes, under its closest ancestor with an id), `size`
// its font size in CSS pixels.
export async function textContrasts(page, root = 'body') {
  // Colours are read once fades and transitions have ended.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  return page.evaluate((sel) => {
    const parse = (s) => {
      const m = /rgba?\(([^)]+)\)/.exec(s || '');
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const channel = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    const lum = (c) => 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2]);
    const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
    const hex = (c) => '#' + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
    // What is painted behind `el`, as candidate colours, and whether it sits in a translucent part.
    const behind = (el) => {
      const chain = [];
      for (let n = el; n; n = n.parentElement) chain.unshift(n);
      let colours = [[255, 255, 255, 1]];
      let inactive = false;
      for (const n of chain) {
        const cs = getComputedStyle(n);
        if (Number(cs.opacity) < 1) inactive = true;
        const bg = parse(cs.backgroundColor);
        if (bg && bg[3] > 0) colours = colours.map((c) => over(bg, c));
        if (/gradient/.test(cs.backgroundImage)) {
          const stops = (cs.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(parse);
          if (stops.length) colours = colours.flatMap((c) => stops.map((s) => over(s, c))).slice(0, 32);
        }
      }
      return { colours, inactive };
    };
    const shown = (e) => {
      if (!e.getClientRects().length) return false;
      const cs = getComputedStyle(e);
      return cs.visibility === 'visible' && Number(cs.opacity) > 0;
    };
    const where = (e) => {
      if (e.id) return '#' + e.id;
      const owner = e.parentElement && e.parentElement.closest('[id]');
      const cls = [...e.classList].map((c) => '.' + c).join('');
      return (owner ? '#' + owner.id + ' ' : '') + e.tagName.toLowerCase() + cls;
    };
    const out = [];
    const seen = new Set();
    const top = document.querySelector(sel);
    const walker = document.createTreeWalker(top, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const e = n.parentElement;
      if (!n.nodeValue.trim() || !e || seen.has(e) || ['SCRIPT', 'STYLE', 'OPTION', 'TEXTAREA'].includes(e.tagName) || !shown(e)) continue;
      seen.add(e);
      const cs = getComputedStyle(e);
      const size = parseFloat(cs.fontSize), weight = Number(cs.fontWeight) || 400;
      const large = size >= 24 || (size >= 18.66 && weight >= 700);
      const { colours, inactive } = behind(e);
      const fg = parse(cs.color);
      let worst = Infinity, worstBg = null, worstFg = null;
      for (const c of colours) {
        const f = over(fg, c);
        const r = ratio(f, c);
        if (r < worst) { worst = r; worstBg = c; worstFg = f; }
      }
      out.push({
        where: where(e), classes: e.className, text: e.textContent.trim().slice(0, 24), ratio: Math.round(worst * 100) / 100,
        need: large ? 3 : 4.5, large, size, inactive, fg: hex(worstFg), bg: hex(worstBg),
      });
    }
    return out;
  }, root);
}

// The entries that miss their ratio (inactive ones aside).
export const belowNeed = (entries) => entries.filter((e) => !e.inactive && e.ratio < e.need);

// One line per entry, for the test's output: ratio, need, colours, where and what.
export const contrastLines = (entries) =>
  entries.map((e) => `${e.ratio.toFixed(2).padStart(5)}:1 (needs ${e.need}${e.inactive ? ', inactive' : ''}) ${e.fg} on ${e.bg}  ${e.where} "${e.text}"`);

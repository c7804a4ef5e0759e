// Measures where things are on the client's page in Debian's Chromium, in a window of the native
// window's size, for tests that drive the native window with the pointer: the same page laid out
// at the same size puts its elements in the same places, within a few pixels.
//
//   node layout.mjs <page URL> <view> <picture prefix> [selector ...]
//
// Views (none changes anything in the service; each waits for the page to finish starting):
//   update   the update dialog as it opens by itself after start-up
//   page     whichever page the service's state shows (sign-in, or home when signed in), the
//            update dialog closed
//   picker   the home page with the node picker opened from the node pill
//
// Writes <prefix>.png (the view) and <prefix>-tofu.png (the same view with every Chinese
// character replaced by one that no font has, as a page without a CJK font would look), and
// prints one JSON object:
//   {"page": body's data-page,
//    "boxes": {selector: {"x", "y", "w", "h"}},   // the first visible match of each selector
//    "texts": [{"x", "y", "w", "h", "owner"}]}    // each visible line of Chinese text; owner:
//                                                 // "#id" of the closest element with an id
// Exit status 0, or 1 with the reason on standard error (a selector matched nothing visible).
import { runWithChromium } from './lib/chromium.mjs';

const [url, view, prefix, ...selectors] = process.argv.slice(2);
if (!url || !['update', 'page', 'picker'].includes(view) || !prefix) {
  console.error('usage: node layout.mjs <page URL> <update|page|picker> <picture prefix> [selector ...]');
  process.exit(2);
}

await runWithChromium(async (browser) => {
  const context = await browser.newContext({ viewport: { width: 390, height: 645 }, locale: 'zh-CN' });
  const page = await context.newPage();
  // The update check runs once, 1.5 s after start-up; whether it opens the dialog is known once
  // its answer has been handled.
  const updateChecked = page.waitForResponse((r) => r.url().endsWith('/v1/update/check'), { timeout: 15000 });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__dvReady === true, null, { timeout: 15000 });
  await updateChecked;
  if (view === 'update') {
    await page.waitForSelector('#update-dlg.open', { timeout: 5000 });
  } else {
    await page.waitForTimeout(300);
    if (await page.$('#update-dlg.open')) await page.click('#update-later');
    await page.waitForFunction(() => !document.querySelector('#update-dlg.open'));
  }
  if (view === 'picker') {
    await page.click('#node-pill');
    await page.waitForSelector('#picker.open .node-row');
  }
  // Let transitions and the first toasts settle.
  await page.waitForTimeout(800);
  await page.evaluate(() => document.fonts.ready);

  const layout = await page.evaluate((sels) => {
    const visible = (r) => r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight;
    const box = (r) => ({ x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) });
    const boxes = {};
    const missing = [];
    for (const sel of sels) {
      const el = Array.from(document.querySelectorAll(sel)).find((e) => visible(e.getBoundingClientRect()));
      if (el) boxes[sel] = box(el.getBoundingClientRect());
      else missing.push(sel);
    }
    const cjk = /[\u3400-\u9fff\uff00-\uffef]/;
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!cjk.test(n.nodeValue)) continue;
      const parent = n.parentElement;
      const style = getComputedStyle(parent);
      if (style.visibility !== 'visible' || Number(style.opacity) === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (!visible(r) || r.width < 12 || r.height < 10 || r.right > innerWidth || r.bottom > innerHeight) continue;
        // Covered text (under a dialog or an overlay) is not what the window shows either.
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!hit || !(hit === parent || parent.contains(hit) || hit.contains(parent))) continue;
        const owner = parent.closest('[id]');
        texts.push({ ...box(r), owner: owner ? '#' + owner.id : '' });
      }
    }
    return { page: document.body.dataset.page || '', boxes, texts, missing };
  }, selectors);
  if (layout.missing.length) throw new Error(`nothing visible matches ${layout.missing.join(', ')} in view ${view}`);
  delete layout.missing;

  await page.screenshot({ path: `${prefix}.png` });
  await page.evaluate(() => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode())
      n.nodeValue = n.nodeValue.replace(/[\u3400-\u9fff\uff00-\uffef]/g, '\uE000');
  });
  await page.screenshot({ path: `${prefix}-tofu.png` });
  console.log(JSON.stringify(layout));
});

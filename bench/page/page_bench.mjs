// The page's figures in Debian's Chromium (headless, 390x645 like the native window), printed as
// one JSON object for page_bench.cpp:
//
//   node page_bench.mjs loads <page URL> <N>
//     N cold loads (each in a fresh browser context: empty cache) and N warm ones (one context,
//     the page already cached), each timed from navigation start to the page's
//     performance.mark('dv-first-status'), with the document's status and transferred bytes.
//     {"cold": [load...], "warm": [load...]}, load = {"ready_ms", "document_ms" (the document
//     received), "script_ms" (DOMContentLoaded handled), "status_ms" and "account_ms" (the
//     first /v1/status and /v1/acct/me answers received), "status" (as the browser hands the
//     document to the page: a revalidated copy shows 200), "transfer" (bytes on the wire,
//     headers included; less than "body" when the cached copy was revalidated by a 304),
//     "body" (the document's bytes)}
//
//   node page_bench.mjs idle <page URL> <seconds>
//     Loads the page, closes the update dialog that opens after start-up, prints
//     {"settled": true, "visibility"}, then keeps the page open for <seconds> (and 2 more) while
//     the caller measures the renderer's CPU time, and prints what the renderer's main thread did meanwhile
//     (Chromium's performance metrics): {"seconds", "layouts", "style_recalcs", "layout_s",
//     "style_s", "script_s", "main_thread_s" (all its tasks), "nodes", "listeners", "heap"
//     (each [before, after]: DOM nodes, event listeners, bytes of script heap in use)}.
//
// Exit status 0, or 1 with the reason on standard error.
// Playwright as locked and installed for the browser tests (tests/browser).
import { runWithChromium } from '../../tests/browser/lib/chromium.mjs';

const [mode, url, countText] = process.argv.slice(2);
const count = Number(countText);
if (!['loads', 'idle'].includes(mode) || !url || !(count > 0)) {
  console.error('usage: node page_bench.mjs loads <page URL> <N> | idle <page URL> <seconds>');
  process.exit(2);
}

const contextOptions = { viewport: { width: 390, height: 645 }, locale: 'zh-CN' };

// What the page recorded of its load, or null before its first status is shown.
function readLoad() {
  const mark = performance.getEntriesByName('dv-first-status')[0];
  const nav = performance.getEntriesByType('navigation')[0];
  if (!mark || !nav) return null;
  // When the answers the first status waits for came back.
  const answered = (path) => {
    const r = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === path);
    return r ? r.responseEnd : -1;
  };
  return {
    status_ms: answered('/v1/status'),
    account_ms: answered('/v1/acct/me'),
    ready_ms: mark.startTime,
    document_ms: nav.responseEnd,
    script_ms: nav.domContentLoadedEventEnd,
    transfer: nav.transferSize,
    body: nav.encodedBodySize,
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Navigates and waits for the first status to be shown; what the navigation cost. Nothing is asked
// of the page while it loads: every evaluation (and a wait's polling) runs on the page's main
// thread and would be timed as the page's own work, and the first one also compiles Playwright's
// helper script there. The page's marks are read once it is done.
async function load(page) {
  const response = await page.goto(url, { waitUntil: 'commit' });
  let m = null;
  for (let waited = 0; !m; waited += 250) {
    if (waited > 15000) throw new Error('the page showed no status within 15 s');
    await sleep(waited === 0 ? 1000 : 250);
    m = await page.evaluate(readLoad);
  }
  m.status = response ? response.status() : 0;
  return m;
}

await runWithChromium(async (browser) => {
  if (mode === 'loads') {
    const cold = [];
    for (let i = 0; i < count; i++) {
      const context = await browser.newContext(contextOptions);
      cold.push(await load(await context.newPage()));
      await context.close();
    }
    const context = await browser.newContext(contextOptions);
    const page = await context.newPage();
    await load(page);  // fills the cache
    const warm = [];
    for (let i = 0; i < count; i++) warm.push(await load(page));
    await context.close();
    console.log(JSON.stringify({ cold, warm }));
  } else {
    const context = await browser.newContext(contextOptions);
    const page = await context.newPage();
    await load(page);
    await page.waitForFunction(() => window.__dvReady === true, null, { timeout: 15000 });
    // The update dialog opens 1.5 s after start-up; a user closes it and leaves the home page.
    await page.waitForSelector('#update-dlg.open', { timeout: 10000 });
    await page.click('#update-later');
    await page.waitForTimeout(1000);
    // The renderer's own account of its main thread over the same time.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    // Garbage collected first, so that the node count and the heap say what the page keeps.
    const metrics = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    };
    const visibility = await page.evaluate(() => document.visibilityState);
    const before = await metrics();
    console.log(JSON.stringify({ settled: true, visibility }));
    // A little longer than the caller measures, so that the collection below is not in its figure.
    await new Promise((resolve) => setTimeout(resolve, count * 1000 + 2000));
    const after = await metrics();
    const delta = (name) => after[name] - before[name];
    console.log(JSON.stringify({
      seconds: delta('Timestamp'),
      layouts: delta('LayoutCount'),
      style_recalcs: delta('RecalcStyleCount'),
      layout_s: delta('LayoutDuration'),
      style_s: delta('RecalcStyleDuration'),
      script_s: delta('ScriptDuration'),
      main_thread_s: delta('TaskDuration'),
      nodes: [before.Nodes, after.Nodes],
      listeners: [before.JSEventListeners, after.JSEventListeners],
      heap: [before.JSHeapUsedSize, after.JSHeapUsedSize],
    }));
  }
});

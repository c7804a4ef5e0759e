// The page's language switch in Debian's Chromium (headless, 390x645 like the native window),
// printed as one JSON object for page_lang_bench.cpp. The client is signed in already.
//
//   node page_lang_bench.mjs switch <page URL> <N>
//     Opens the orders sub-page, turns its pages until every order is fetched, switches to
//     English and back once ("first", "first_back"), then N rounds of English, Simplified,
//     Traditional, Simplified Chinese. Each switch is timed in the page from the
//     selector's change to the end of its handler ("script_ms") and to the next frame after it
//     ("frame_ms", style, layout and paint included).
//     {"orders": n, "text_nodes": n, "first": switch, "en": [switch...], "zh-CN": [...],
//      "zh-TW": [...]}
//
//   node page_lang_bench.mjs idle <page URL> <seconds>
//     The home page (connected) left alone, each time in a fresh browser context: in Simplified
//     Chinese from the start (no language watcher), or after switching to English (the watcher
//     translating every text the page writes). Two rounds of both in turn, <seconds>/2 each, so
//     each way gets <seconds> and the rounds show the noise. The renderer processes' CPU time
//     over each, from Chromium's own process list.
//     {"plain": [{"cpu_s", "seconds", "ring", "lang", "timer"}, ...], "watched": [...]}
//
// Exit status 0, or 1 with the reason on standard error.
// Playwright as locked and installed for the browser tests (tests/browser).
import { runWithChromium } from '../../tests/browser/lib/chromium.mjs';

const [mode, url, countText] = process.argv.slice(2);
const count = Number(countText);
if (!['switch', 'idle'].includes(mode) || !url || !(count > 0)) {
  console.error('usage: node page_lang_bench.mjs switch <page URL> <N> | idle <page URL> <seconds>');
  process.exit(2);
}
const LIMIT = 20000;
const contextOptions = { viewport: { width: 390, height: 645 }, locale: 'zh-CN' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Loads the page as a user first does: its start-up, then the update dialog it opens (the world
// announces an update) closed.
async function start(browser) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__dvReady === true, null, { timeout: LIMIT });
  await page.waitForSelector('#update-dlg.open', { timeout: LIMIT });
  await page.click('#update-later');
  await page.waitForFunction(() => document.body.dataset.page === 'home', null, { timeout: LIMIT });
  return { context, page };
}

async function go(page, nav, name) {
  await page.click(nav);
  await page.waitForFunction((n) => document.body.dataset.page === n, name, { timeout: LIMIT });
}

// One switch through the selector's change event, as a user's choice fires it.
function switchTo(page, lang) {
  return page.evaluate(async (l) => {
    const sel = document.querySelector('#lang-select');
    const t0 = performance.now();
    sel.value = l;
    sel.dispatchEvent(new Event('change', { bubbles: true }));
    const t1 = performance.now();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t2 = performance.now();
    return { lang: l, script_ms: t1 - t0, frame_ms: t2 - t0, title: document.querySelector('#sub-title').textContent };
  }, lang);
}

const TITLES = { en: 'My orders', 'zh-CN': '我的订单', 'zh-TW': '我的訂單' };

async function switching(browser) {
  const { context, page } = await start(browser);
  await go(page, '#nav-user', 'user');
  await page.click('[data-sub="orders"]');
  await page.waitForFunction(() => document.querySelectorAll('#sub-panel .order').length > 0, null, { timeout: LIMIT });
  // Every page, so every order is fetched (50 at a time).
  for (;;) {
    const pager = await page.evaluate(() => {
      const p = document.querySelector('#sub-panel .pager');
      return { text: p.children[1].textContent, next: !p.lastChild.disabled };
    });
    if (!pager.next) break;
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((t) => document.querySelector('#sub-panel .pager span').textContent !== t, pager.text, { timeout: LIMIT });
  }
  const shape = await page.evaluate(() => {
    let textNodes = 0;
    const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (w.nextNode()) textNodes++;
    return { count: document.querySelector('#sub-count').textContent, textNodes };
  });
  const out = { orders: Number((/\d+/.exec(shape.count) || [0])[0]), text_nodes: shape.textNodes, en: [], 'zh-CN': [], 'zh-TW': [] };
  const check = (s) => {
    if (s.title !== TITLES[s.lang]) throw new Error(`after switching to ${s.lang} the title reads "${s.title}"`);
    return s;
  };
  out.first = check(await switchTo(page, 'en'));
  out.first_back = check(await switchTo(page, 'zh-CN'));
  for (let i = 0; i < count; i++) {
    for (const lang of ['en', 'zh-CN', 'zh-TW', 'zh-CN']) {
      out[lang].push(check(await switchTo(page, lang)));
    }
  }
  await context.close();
  return out;
}

// CPU seconds of Chromium's renderer processes so far.
async function rendererCPU(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  return processInfo.filter((p) => p.type === 'renderer').reduce((sum, p) => sum + p.cpuTime, 0);
}

async function idle(browser, seconds) {
  const out = { plain: [], watched: [] };
  for (const variant of ['plain', 'watched', 'plain', 'watched']) {
    const { context, page } = await start(browser);
    await go(page, '#nav-user', 'user');
    if (variant === 'watched') {
      await page.selectOption('#lang-select', 'en');
      await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: LIMIT });
    }
    await go(page, '#nav-home', 'home');
    await page.waitForFunction(() => document.querySelector('#ring').dataset.state === 'on', null, { timeout: LIMIT });
    await sleep(3000);  // what the page's entry started has settled
    const cpu0 = await rendererCPU(browser);
    const t0 = Date.now();
    await sleep(seconds * 500);
    const cpu1 = await rendererCPU(browser);
    const t1 = Date.now();
    out[variant].push({
      cpu_s: cpu1 - cpu0,
      seconds: (t1 - t0) / 1000,
      ring: await page.evaluate(() => document.querySelector('#ring').dataset.state),
      lang: await page.evaluate(() => document.documentElement.lang),
      timer: await page.evaluate(() => document.querySelector('#conn-timer').textContent),
    });
    await context.close();
  }
  return out;
}

await runWithChromium(async (browser) => {
  console.log(JSON.stringify(mode === 'switch' ? await switching(browser) : await idle(browser, count)));
});

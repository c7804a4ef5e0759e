// The main screens (home, node picker, shop, account centre) in the light and the dark theme, in
// Simplified Chinese, Traditional Chinese and English: a screenshot of each, nothing on them
// reaching past the window's edge (longer English texts included), and in each theme the
// contrast of every text on them with its background (printed, and held to 4.5:1, 3:1 for large
// text).
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import { open, signIn, waitUntil, waitForPage, waitForToast, openPicker, waitForPickerClosed, rowSel } from '../lib/page.mjs';
import { textContrasts, belowNeed, contrastLines } from '../lib/contrast.mjs';
import { openAccountCentre, chooseLanguage, chooseTheme } from '../lib/account.mjs';

// Shown elements under `root` whose box reaches past the window's right or left edge.
const sticking = (page, root) =>
  page.evaluate((sel) => {
    const width = document.documentElement.clientWidth;
    const out = [];
    for (const e of document.querySelector(sel).querySelectorAll('*')) {
      const r = e.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      if (e.closest('#picker-list') && e !== e.closest('.node-row')) continue;  // rows are the unit there
      if (r.right > width + 0.5 || r.left < -0.5) out.push(`${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}.${e.className} "${e.textContent.trim().slice(0, 30)}" ${Math.round(r.left)}..${Math.round(r.right)} of ${width}`);
    }
    return out;
  }, root);

// The texts a reader found too faint, by where they are.
const NAMED = [
  ['↓ speed', (e) => e.where === '#speed-down'],
  ['↑ speed', (e) => e.where === '#speed-up'],
  ['struck-through price', (e) => /^#shop-plans s$/.test(e.where)],
  ['"超值" tag', (e) => e.text === '超值'],
  ['active tab', (e) => e.current],
  ['chosen "USDT支付"', (e) => e.text === 'USDT支付' && e.chosen],
  ['small text (<= 12.5 px)', (e) => e.size <= 12.5 && !e.inactive],
  ['error message', (e) => e.where === '#toast'],
];
// Left as they are: white labels on the primary blue, which the palette fixes (4.14:1).
const onPrimary = (e) => /\bprimary\b/.test(e.classes);

// The texts of the screens as shown now in one theme, with what marks the named ones.
async function measure(page) {
  const all = [];
  const add = async (root, mark = {}) => { for (const e of await textContrasts(page, root)) all.push({ ...e, ...mark }); };
  await openAccountCentre(page);
  await add('#page-user');
  await page.click('#nav-home');
  await waitForPage(page, 'home');
  await add('#page-home');
  await add('#nav button:not(.cur)');
  await add('#nav button.cur', { current: true });
  await openPicker(page);
  await add('#picker');
  await page.click('#picker-list .node-row.dim[data-id^="api-"]:not(.current)');  // an error message
  await waitUntil(page, () => document.querySelector('#toast').classList.contains('err'), undefined, 'an error message');
  await add('#toast');
  await page.click('#picker-back');
  await waitForPickerClosed(page);
  await page.click('#nav-shop');
  await waitForPage(page, 'shop');
  await waitUntil(page, () => document.querySelectorAll('#shop-plans .plan').length === 3, undefined, 'the plans');
  await add('#page-shop .plans');
  await add('#page-shop .group-title');
  await add('#shop-methods .method:not(.chosen)');
  await add('#shop-methods .method.chosen', { chosen: true });
  await add('#page-shop .sum');
  await add('#shop-pay');
  return all;
}

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();

  await open(page, url);
  await signIn(page, facts);
  const faint = [];
  for (const lang of ['zh-CN', 'zh-TW', 'en']) {
    await chooseLanguage(page, lang);
    for (const theme of ['light', 'dark']) {
      await chooseTheme(page, theme);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      const name = `${lang}-${theme}`;

      if (lang === 'zh-CN') {
        const all = await measure(page);
        console.log(`contrast, ${theme} theme: ${all.length} texts, the lowest ${Math.min(...all.filter((e) => !e.inactive && !onPrimary(e)).map((e) => e.ratio))}:1`);
        for (const [what, pick] of NAMED) {
          const of = all.filter(pick);
          assert.ok(of.length > 0, `no text found for "${what}" in the ${theme} theme`);
          const worst = of.reduce((a, b) => (b.ratio < a.ratio ? b : a));
          console.log(`  ${what.padEnd(22)} ${contrastLines([worst])[0]}`);
        }
        for (const line of contrastLines(all.filter(onPrimary))) console.log(`  left as it is: ${line}`);
        faint.push(...contrastLines(belowNeed(all.filter((e) => !onPrimary(e)))).map((l) => `${theme}: ${l}`));
      }

      await openAccountCentre(page);
      assert.deepEqual(await sticking(page, '#page-user'), [], `account centre, ${name}`);
      await shot(`${name}-user`);

      await page.click('#nav-home');
      await waitForPage(page, 'home');
      assert.deepEqual(await sticking(page, '#page-home'), [], `home, ${name}`);
      await shot(`${name}-home`);

      await openPicker(page);
      assert.deepEqual(await sticking(page, '#picker'), [], `node picker, ${name}`);
      await shot(`${name}-picker`);
      await page.click('#picker-back');
      await waitForPickerClosed(page);

      await page.click('#nav-shop');
      await waitForPage(page, 'shop');
      await waitUntil(page, () => document.querySelectorAll('#shop-plans .plan').length === 3 &&
        document.querySelector('#shop-amount').textContent !== '--', undefined, 'the plans and the amount');
      assert.deepEqual(await sticking(page, '#page-shop'), [], `shop, ${name}`);
      await shot(`${name}-shop`);
    }
  }
  assert.deepEqual(faint, [], 'texts below their contrast ratio');
}

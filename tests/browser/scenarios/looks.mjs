// The main screens (home, node picker, shop, account centre) in the light and the dark theme, in
// Simplified Chinese, Traditional Chinese and English: a screenshot of each, and nothing on them
// reaching past the window's edge (longer English texts included).
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import { open, signIn, waitUntil, waitForPage, openPicker, waitForPickerClosed } from '../lib/page.mjs';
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

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();

  await open(page, url);
  await signIn(page, facts);
  for (const lang of ['zh-CN', 'zh-TW', 'en']) {
    await chooseLanguage(page, lang);
    for (const theme of ['light', 'dark']) {
      await chooseTheme(page, theme);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      const name = `${lang}-${theme}`;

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
}

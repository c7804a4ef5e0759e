// The languages: English and Traditional Chinese translated in place over every screen, texts
// the page writes after the switch (a message, the node picker, sub-pages) translated too, a
// node named "<city>专线" in English, the choice kept over a reload, and Simplified Chinese
// restoring every text exactly.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, ready, updateChecked, signIn, text, waitUntil, waitForPage, waitForToast, waitForToastGone, openPicker,
  waitForPickerClosed, rowSel,
} from '../lib/page.mjs';
import { openAccountCentre, openSub, chooseLanguage, textSnapshot, chineseLeft } from '../lib/account.mjs';

// Reloads and waits until the start-up and its update check are over (the update dialog is
// shown once a day, so not again).
async function reload(page) {
  const checked = updateChecked(page);
  await page.reload({ waitUntil: 'load' });
  await ready(page);
  await checked;
}

const FULL_NODE = { 'zh-CN': '该节点已满载，请选择其他节点', en: 'This node is full; please pick another', 'zh-TW': '該節點已滿載，請選擇其他節點' };

// The same walk in any language, ending on the account centre: the shop, the picker with a
// refused pick (a message), the orders sub-page.
async function walk(page, facts, lang) {
  await page.click('#nav-shop');
  await waitForPage(page, 'shop');
  await waitUntil(page, () => document.querySelectorAll('#shop-plans .plan').length === 3, undefined, 'the plans');
  await page.click('#nav-home');
  await waitForPage(page, 'home');
  await openPicker(page);
  await waitForToastGone(page);
  await page.click(rowSel(facts.nodes.full.id));
  await waitForToast(page, FULL_NODE[lang], { err: true });
  await page.click('#picker-back');
  await waitForPickerClosed(page);
  await openSub(page, 'orders', { 'zh-CN': '我的订单', en: 'My orders', 'zh-TW': '我的訂單' }[lang]);
  await waitUntil(page, () => !!document.querySelector('#sub-panel .empty-card'), undefined, 'no orders');
  await openAccountCentre(page);
}

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  await world.renameNode('load50', '大阪专线');

  await open(page, url);
  await signIn(page, facts);
  // The reference: the walk in Simplified Chinese after a reload (the update dialog then stays
  // closed, as after every later reload).
  await reload(page);
  await walk(page, facts, 'zh-CN');
  const source = await textSnapshot(page);
  assert.ok(source.length > 150, `only ${source.length} texts`);
  assert.ok((await chineseLeft(page, '#page-user')).length > 10, 'the check for Chinese finds none in Chinese');

  // ---- English
  await chooseLanguage(page, 'en');
  assert.equal(await page.evaluate(() => localStorage.getItem('dv_lang')), 'en');
  assert.equal(await page.inputValue('#lang-select'), 'en');
  assert.deepEqual(await page.$$eval('#nav button', (bs) => bs.map((b) => b.textContent.trim())), ['Accelerate', 'Buy VIP', 'Settings']);
  assert.equal(await page.getAttribute('#login-email', 'placeholder'), 'Please enter your e-mail');
  assert.equal(await page.getAttribute('#login-eye', 'aria-label'), 'Show password');
  // Every fixed text of every screen, shown or not yet shown.
  for (const sel of ['#page-login', '#page-register', '#page-reset', '#page-home', '#page-user', '#page-routeset', '#nav',
    '#admin-dlg', '#update-dlg', '#usdt-dlg', '#balance-dlg', '#paid-dlg', '#diag-dlg']) {
    assert.deepEqual(await chineseLeft(page, sel, { hidden: true }), [], `Chinese left in ${sel}`);
  }
  // Texts written after the switch: the walk again, then each sub-page.
  await walk(page, facts, 'en');
  await page.click('#nav-home');
  await waitForPage(page, 'home');
  await openPicker(page);
  assert.deepEqual(await page.$$eval('#picker-list .country-head', (hs) => hs.map((h) => h.textContent.trim())),
    ['Hong Kong · 3 nodes', 'Japan · 3 nodes', 'Singapore · 2 nodes']);
  assert.equal(await page.$eval(`${rowSel(facts.nodes.load50.id)} .node-name`, (n) => n.textContent.trim()), 'Osaka Dedicated Line');
  assert.deepEqual(await chineseLeft(page, '#picker'), []);
  await shot('en-picker');
  await page.click('#picker-back');
  await waitForPickerClosed(page);
  await page.click('#nav-shop');
  await waitForPage(page, 'shop');
  assert.deepEqual(await chineseLeft(page, '#page-shop'), []);
  const subs = [
    ['profile', 'Profile'], ['password', 'Change password'], ['bind', 'Bind invitation code'], ['invite', 'Referral rebates'],
    ['withdraw', 'Withdraw commission'], ['ticket', 'Submit a ticket'],
  ];
  for (const [kind, title] of subs) {
    if (kind === 'profile') { await openAccountCentre(page); await page.click('#user-card'); await waitForPage(page, 'sub'); }
    else await openSub(page, kind, title);
    assert.equal(await text(page, '#sub-title'), title);
    // What the sub-page loads arrives a moment later.
    await waitUntil(page, () => {
      const p = document.querySelector('#sub-panel');
      return p.children.length > 0 && !p.textContent.includes('Loading…') && !document.querySelector('#wd-history:empty');
    }, undefined, `the sub-page ${kind} loaded`);
    assert.deepEqual(await chineseLeft(page, '#page-sub'), [], `Chinese left on the sub-page ${kind}`);
  }

  // The choice is kept: the next start is in English from the first paint.
  await reload(page);
  assert.deepEqual(await page.$$eval('#nav button', (bs) => bs.map((b) => b.textContent.trim())), ['Accelerate', 'Buy VIP', 'Settings']);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await walk(page, facts, 'en');

  // ---- back to Simplified Chinese: every text as it was.
  await chooseLanguage(page, 'zh-CN');
  assert.equal(await page.evaluate(() => localStorage.getItem('dv_lang')), null);
  assert.deepEqual(await textSnapshot(page), source);

  // ---- Traditional Chinese, and back again.
  await chooseLanguage(page, 'zh-TW');
  assert.deepEqual(await page.$$eval('#nav button', (bs) => bs.map((b) => b.textContent.trim())), ['網路加速', '購買VIP', '設定']);
  assert.equal(await text(page, '#login-btn'), '登入');
  assert.equal(await text(page, '#page-login h1'), '歡迎回來');
  await walk(page, facts, 'zh-TW');
  await shot('zh-TW-user');
  await chooseLanguage(page, 'zh-CN');
  assert.deepEqual(await textSnapshot(page), source);

  // An unknown stored language is Simplified Chinese.
  await page.evaluate(() => localStorage.setItem('dv_lang', 'fr'));
  await reload(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.equal(await text(page, '#nav-home'), '网络加速');
}

// The shop: plan cards, the first-purchase discount and its cap, paying by USDT on the payment
// page the client opens (the dialog follows the order until it is paid), closing that dialog
// before paying, paying from the balance (and a balance too small), and the orders these made.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, signIn, text, waitUntil, waitForPage, waitForToast, waitForToastGone, failNextRequest, GATEWAY_DOWN,
} from '../lib/page.mjs';
import { openSub, waitForLine, waitForDialog, orderCards, ordersPager } from '../lib/account.mjs';

const PLANS = [
  { id: 1, name: '月度会员', price: '30.00', day: 30 },
  { id: 2, name: '季度会员', price: '80.00', day: 90, tag: '推荐', tag_color: 'red' },
  { id: 3, name: '年度会员', price: '288.00', day: 365, tag: '超值', tag_color: 'orange' },
  { id: 4, name: '周卡', price: '10.00', day: 7 },
];

// Enters the shop afresh (it reloads the account, the plans and the methods) and waits for the
// plans.
async function enterShop(page) {
  await page.click('#nav-home');
  await waitForPage(page, 'home');
  await page.click('#nav-shop');
  await waitForPage(page, 'shop');
  await waitUntil(page, (n) => document.querySelectorAll('#shop-plans .plan').length === n, PLANS.length, 'the plans');
}
// Answers the page's next order, and then the next check of it, in place of the service: the
// order's state can so be one the stand-in never reaches by itself (out of date).
async function answerOrder(page, orderNo, status) {
  const reply = (data) => (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, code: 200, msg: 'ok', data }) });
  await page.route((u) => u.pathname === '/v1/acct/create_order',
    reply({ order_no: orderNo, name: '月度会员', amount: '30.00', actual_amount: '30.00', payment_url: '', opened: false }), { times: 1 });
  await page.route((u) => u.pathname === '/v1/acct/order_status', reply({ status }), { times: 1 });
}
const bannerShown = (page) => page.evaluate(() => !document.querySelector('#shop-banner').classList.contains('hidden'));
const choosePlan = (page, i) => page.click(`#shop-plans .plan:nth-child(${i + 1})`);
const chooseMethod = (page, m) => page.click(`#shop-methods .method[data-method="${m}"]`);

// The amount due as shown: the struck-through full price (null when none) and what is due.
const amountShown = (page) =>
  page.evaluate(() => {
    const a = document.querySelector('#shop-amount');
    const s = a.querySelector('s');
    return { full: s ? s.textContent.trim() : null, due: a.lastChild ? a.lastChild.textContent.trim() : '' };
  });

export async function run({ page, context, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  await world.setPlans(PLANS);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });

  await open(page, url);
  await signIn(page, facts);
  await enterShop(page);

  // A plan card: its tag (red ones stand out), the price, a higher price struck through, per day.
  const card = await page.$eval('#shop-plans .plan:nth-child(2)', (c) => ({
    hot: c.classList.contains('hot'),
    parts: [...c.children].map((e) => e.textContent.trim()),
  }));
  assert.deepEqual(card, { hot: true, parts: ['推荐', '季度会员', '80.0元', '¥120.00', '0.89元/天'] });

  // The first-purchase discount, capped at 90 %.
  await choosePlan(page, 3);
  const discounts = [
    { percent: 30, banner: '🎁 首购享30%折扣', full: '¥10.00', due: '¥7.00' },
    { percent: 95, banner: '🎁 首购享90%折扣', full: '¥10.00', due: '¥1.00' },
    { percent: 0, banner: null, full: null, due: '¥10.00' },
  ];
  for (const d of discounts) {
    await world.changeAccount({ first_discount: d.percent, first_discount_set: d.percent });
    await enterShop(page);
    await waitUntil(page, (x) => {
      const a = document.querySelector('#shop-amount');
      return a.lastChild && a.lastChild.textContent.trim() === x;
    }, d.due, `the amount ${d.due} with a discount of ${d.percent} %`);
    assert.deepEqual(await amountShown(page), { full: d.full, due: d.due }, `discount ${d.percent}`);
    const banner = await page.evaluate(() => {
      const b = document.querySelector('#shop-banner');
      return b.classList.contains('hidden') ? null : b.textContent.trim();
    });
    assert.equal(banner, d.banner, `banner with a discount of ${d.percent}`);
    if (d.percent === 30) await shot('shop-discount');
  }
  // The expiry it buys: a week from now, to the minute (either side of a minute's turn).
  const expiry = await text(page, '#shop-expiry');
  const expected = await page.evaluate(() => {
    const f = (ms) => { const d = new Date(ms), p = (n) => String(n).padStart(2, '0'); return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`; };
    const now = Date.now() + 7 * 86400000;
    return [f(now), f(now - 60000)];
  });
  assert.ok(expected.includes(expiry), `expiry ${expiry}, expected one of ${expected}`);

  // ---- USDT: the order's payment page opens in the browser; the dialog follows the order.
  await choosePlan(page, 0);
  assert.equal(await page.getAttribute('#shop-methods .method.chosen', 'data-method'), 'usdt');
  await page.click('#shop-pay');
  await waitForDialog(page, '#usdt-dlg');
  const orderNo = await text(page, '#usdt-order');
  assert.match(orderNo, /^DV\d+$/);
  assert.deepEqual(
    await page.evaluate(() => ['usdt-amount', 'usdt-actual', 'usdt-plan', 'usdt-state', 'usdt-tip'].map((i) => document.getElementById(i).textContent.trim())),
    ['¥30.00', '需支付 30.00 USDT', '月度会员', '等待支付…', '已在浏览器中打开付款页面，按页面提示转账 USDT，到账后会自动开通 VIP。'],
  );
  let link;
  for (const end = Date.now() + 10000; !link && Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    link = (await world.openedLinks()).find((l) => l.endsWith('/pay/' + orderNo));
  }
  assert.ok(link, `the payment page of ${orderNo} was not opened: ${JSON.stringify(await world.openedLinks())}`);
  await page.click('#usdt-done');  // not paid yet
  await waitForToast(page, '暂未收到付款，请稍后再试');
  await shot('usdt-waiting');
  // The user pays on the payment page, in another tab.
  const payPage = await context.newPage();
  await payPage.goto(link);
  assert.equal(await payPage.textContent('#state'), '待支付');
  await Promise.all([payPage.waitForNavigation(), payPage.click('button')]);
  assert.equal(await payPage.textContent('#state'), '已支付');
  await payPage.close();
  await page.bringToFront();
  await waitUntil(page, () => document.querySelector('#usdt-state').textContent.trim() === '支付成功，VIP 已开通', undefined,
    'the dialog to see the order paid', 20000);
  await shot('usdt-paid');
  assert.equal(await page.isDisabled('#usdt-done'), true);
  assert.equal(await text(page, '#usdt-tip'), '感谢购买，可以关闭此窗口。');
  const vip = await world.account();
  assert.equal(vip.is_vip, 1);
  await waitForLine(page, 'shop-line', '支付成功，VIP 有效期至 ' + vip.expire_time_vip, { ok: true });
  await waitForDialog(page, '#usdt-dlg', false);  // it closes by itself

  // Closed before paying: the line says where the order will show; it is paid later elsewhere.
  await choosePlan(page, 1);
  await page.click('#shop-pay');
  await waitForDialog(page, '#usdt-dlg');
  const unpaid = await text(page, '#usdt-order');
  assert.notEqual(unpaid, orderNo);
  // Opening the payment page again fails as a request: the message says why.
  await failNextRequest(page, '/v1/acct/open_pay');
  await page.click('#usdt-reopen');
  await waitForToast(page, '打开失败：' + GATEWAY_DOWN, { err: true });
  await page.keyboard.press('Escape');  // as "关闭"
  await waitForDialog(page, '#usdt-dlg', false);
  await waitForLine(page, 'shop-line', '订单未完成支付，付款后可在「我的订单」中查看', { ok: true });
  await world.payOrder(unpaid);

  // An order that fails as a request says why, in the line and as a message.
  await failNextRequest(page, '/v1/acct/create_order');
  await page.click('#shop-pay');
  await waitForLine(page, 'shop-line', '下单失败：' + GATEWAY_DOWN, { ok: false });
  await waitForToast(page, '下单失败：' + GATEWAY_DOWN, { err: true });
  // Checked by hand and found paid or out of date: "我已完成支付" stays off.
  for (const c of [{ status: 'paid', state: '支付成功，VIP 已开通' }, { status: 'expired', state: '订单已过期，请重新下单' }]) {
    await answerOrder(page, 'DV-BY-HAND-' + c.status, c.status);
    await page.click('#shop-pay');
    await waitForDialog(page, '#usdt-dlg');
    await page.click('#usdt-done');
    await waitUntil(page, (x) => document.querySelector('#usdt-state').textContent.trim() === x &&
      document.querySelector('#usdt-done').textContent.trim() === '我已完成支付', c.state, `"${c.state}" after a check by hand`);
    assert.equal(await page.isDisabled('#usdt-done'), true, `"我已完成支付" enabled with "${c.state}"`);
    if (c.status === 'expired') await page.click('#usdt-close');  // a paid one closes by itself
    await waitForDialog(page, '#usdt-dlg', false);
  }

  // ---- the balance: too small for one plan, enough for another (with the first-purchase
  // discount, whose banner goes as soon as the purchase has used it).
  await world.changeAccount({ balance: '100.00', first_discount: 30, first_discount_set: 30 });
  await enterShop(page);
  await waitUntil(page, () => document.querySelector('#shop-methods .method[data-method="balance"] .bal')?.textContent === '¥100.00',
    undefined, 'the balance on its tile');
  await choosePlan(page, 2);
  await chooseMethod(page, 'balance');
  assert.equal(await page.evaluate(() => document.querySelector('.method[data-method="balance"]').classList.contains('short')), true,
    'the balance tile not marked short for a plan it cannot pay');
  await waitForToastGone(page);
  await page.click('#shop-pay');
  await waitForLine(page, 'shop-line', '余额不足，可邀请好友获得返利', { ok: false });
  await waitForToast(page, '余额不足', { err: true });
  assert.equal(await page.evaluate(() => document.querySelector('#balance-dlg').classList.contains('open')), false);

  await choosePlan(page, 1);
  assert.equal(await page.evaluate(() => document.querySelector('.method[data-method="balance"]').classList.contains('short')), false);
  await page.click('#shop-pay');
  await waitForDialog(page, '#balance-dlg');
  assert.equal(await text(page, '#balance-amount'), '¥56.00');
  assert.equal(await text(page, '#balance-left'), '当前余额 ¥100.00，支付后剩余 ¥44.00');
  await shot('balance-dialog');
  // A payment that fails as a request says why; the dialog stays for another try.
  await failNextRequest(page, '/v1/acct/buy_balance');
  await page.click('#balance-ok');
  await waitForLine(page, 'shop-line', '支付失败：' + GATEWAY_DOWN, { ok: false });
  await waitForToast(page, '支付失败：' + GATEWAY_DOWN, { err: true });
  assert.equal(await bannerShown(page), true, 'the banner gone before the discount was used');
  await page.click('#balance-ok');
  await waitForDialog(page, '#paid-dlg');
  const paidBy = await world.account();
  assert.equal(paidBy.balance, '44.00');
  assert.equal(await text(page, '#paid-until'), 'VIP 有效期至 ' + paidBy.expire_time_vip);
  assert.equal(await text(page, '#paid-detail'), '本次支付 ¥56.00，剩余余额 ¥44.00');
  assert.equal(await bannerShown(page), false, 'the first-purchase banner after the discount was used');
  assert.equal(await page.evaluate(() => document.querySelector('#balance-dlg').classList.contains('open')), false);
  assert.equal(await text(page, '#shop-methods .method[data-method="balance"] .bal'), '¥44.00');
  await waitForLine(page, 'shop-line', '支付成功，VIP 有效期至 ' + paidBy.expire_time_vip, { ok: true });
  await shot('paid-dialog');
  await page.click('#paid-ok');
  await waitForPage(page, 'home');
  assert.equal(await text(page, '#home-kind'), '（VIP）');
  assert.equal(await text(page, '#home-expire'), paidBy.expire_time_vip);

  // ---- the orders these made, newest first, with how each was paid.
  await openSub(page, 'orders', '我的订单');
  await waitUntil(page, () => document.querySelectorAll('#sub-panel .order').length > 0, undefined, 'the order cards');
  assert.equal(await text(page, '#sub-count'), '共 3 笔订单');
  const seen = [];
  for (;;) {
    seen.push(...await orderCards(page));
    const p = await ordersPager(page);
    if (!p.next) break;
    await page.click('#sub-panel .pager button:last-child');
  }
  const service = await world.orders();
  assert.deepEqual(seen.map((o) => o.no), service.map((o) => o.order_no));
  assert.deepEqual(seen.map((o) => [o.name, o.amount, o.rows['支付方式']]),
    [['季度会员', '¥80.00', '余额支付'], ['季度会员', '¥80.00', 'USDT支付'], ['月度会员', '¥30.00', 'USDT支付']]);
  for (const o of seen) assert.match(o.rows['支付时间'], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/, `${o.no} paid at`);
  // A click on an order number copies it.
  const first = (await orderCards(page))[0].no;
  await page.locator('#sub-panel .order').first().locator('.kv').first().locator('span').nth(1).click();
  await waitForToast(page, '订单号已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), first);
}

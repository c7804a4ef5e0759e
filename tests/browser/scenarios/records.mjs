// Long records: 120 orders fetched 50 at a time and shown a window-full per page ("下一页" on
// the last page fetches the next batch; keys, the wheel and a resize turn or re-cut the pages),
// and the commission withdrawal (address, amount checks, the confirmation, the history).
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import { open, signIn, text, waitUntil, waitForToast, failNextRequest, GATEWAY_DOWN } from '../lib/page.mjs';
import { openSub, waitForLine, orderCards, ordersPager, leafTexts } from '../lib/account.mjs';

const ORDERS = 120;
const PAY_KINDS = { usdt: 'USDT支付', alipay: '支付宝', balance: '余额支付', wechat: '其他' };

// Each request the page makes for a batch of orders: its "page" and "size".
function orderFetches(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/v1/acct/records' && u.searchParams.get('kind') === 'orders') {
      seen.push({ page: u.searchParams.get('page'), size: u.searchParams.get('size') });
    }
  });
  return seen;
}

async function waitForPager(page, want, what) {
  await waitUntil(page, (w) => document.querySelector('#sub-panel .pager span')?.textContent.trim() === w, want, what);
}

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  const numbers = await world.addOrders(ORDERS);  // newest first, as listed
  const service = await world.orders();
  const methods = service.map((o) => o.method);
  const fetches = orderFetches(page);

  await open(page, url);
  await signIn(page, facts);

  // ---- orders
  await openSub(page, 'orders', '我的订单');
  await waitUntil(page, () => document.querySelectorAll('#sub-panel .order').length > 0, undefined, 'the order cards');
  assert.equal(await text(page, '#sub-count'), `共 ${ORDERS} 笔订单`);
  assert.deepEqual(fetches, [{ page: '1', size: '50' }]);
  let cards = await orderCards(page);
  assert.deepEqual(cards.map((c) => c.rows['支付方式']), methods.slice(0, cards.length).map((m) => PAY_KINDS[m]));
  assert.equal(cards[0].no, numbers[0]);
  assert.equal(cards[0].amount, '¥' + service[0].amount);
  assert.equal(cards[0].rows['支付金额'], '¥' + service[0].amount);
  assert.match(cards[0].rows['支付时间'], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  await shot('sub-orders');

  // Every page in turn, by "下一页" or the keys or the wheel; the last page of a batch asks for
  // the next one while the service holds more, and the page shown then is the one with its
  // first order (the pages are cut again over all orders fetched, so it may begin with orders
  // seen before).
  const shown = [];
  const turns = ['button', 'ArrowRight', 'PageDown', 'wheel'];
  for (let turn = 0; ; turn++) {
    cards = await orderCards(page);
    assert.ok(cards.length > 0, 'an empty page of orders');
    const fresh = cards.findIndex((c) => !shown.includes(c.no));
    assert.ok(fresh >= 0, `a page of orders seen before: ${cards.map((c) => c.no)}`);
    assert.deepEqual(cards.slice(0, fresh).map((c) => c.no), shown.slice(shown.length - fresh), 'orders seen before, out of turn');
    shown.push(...cards.slice(fresh).map((c) => c.no));
    const pager = await ordersPager(page);
    const [at, count] = pager.text.replace('+', '').split(' / ').map(Number);
    const more = shown.length < ORDERS;
    // "+" while the service holds orders the page has not fetched.
    assert.equal(pager.text.endsWith('+'), fetches.length * 50 < ORDERS, `"+" on ${pager.text} after ${fetches.length} batches`);
    assert.equal(pager.next, more, `"下一页" on ${pager.text} with ${shown.length} of ${ORDERS} shown`);
    if (!more) break;
    const batches = fetches.length;
    const lastOfBatch = at === count;
    const how = lastOfBatch ? 'button' : turns[turn % turns.length];
    if (how === 'button') await page.click('#sub-panel .pager button:last-child');
    else if (how === 'wheel') { await page.mouse.move(195, 300); await page.mouse.wheel(0, 120); }
    else await page.keyboard.press(how);
    if (lastOfBatch) {
      await waitUntil(page, (n) => [...document.querySelectorAll('#sub-panel .order .kv')]
        .some((kv) => kv.children[0].textContent === '订单号' && kv.children[1].textContent === n),
      numbers[shown.length], `the first order of the batch after ${shown.length} shown`);
      assert.equal(fetches.length, batches + 1);
      assert.deepEqual(fetches.at(-1), { page: String(shown.length / 50 + 1), size: '50' });
    } else {
      await waitForPager(page, `${at + 1} / ${count}${pager.text.endsWith('+') ? '+' : ''}`, `page ${at + 1} (by ${how})`);
      // The wheel turns at most one page per 350 ms.
      if (how === 'wheel') await page.waitForTimeout(400);
    }
  }
  assert.deepEqual(shown, numbers, 'the orders over all pages');
  assert.equal(fetches.length, 3);
  // Back one page by the key.
  const last = await ordersPager(page);
  const [lastAt, lastCount] = last.text.split(' / ').map(Number);
  assert.equal(lastAt, lastCount);
  await page.keyboard.press('ArrowLeft');
  await waitForPager(page, `${lastAt - 1} / ${lastCount}`, 'the page before');
  // A taller window: the pages are cut again and the first order shown stays in view.
  const firstShown = (await orderCards(page))[0].no;
  await page.setViewportSize({ width: 390, height: 900 });
  await waitUntil(page, (c) => Number(document.querySelector('#sub-panel .pager span').textContent.split(' / ')[1]) < c,
    lastCount, 'fewer, longer pages');
  assert.ok((await orderCards(page)).some((c) => c.no === firstShown), `${firstShown} not on the page shown after the resize`);
  await page.setViewportSize({ width: 390, height: 645 });

  // ---- the commission withdrawal
  await world.changeAccount({ balance: '100.00' });
  // The later record's remark only repeats its status.
  await world.addRecords('withdraw', [
    { amount: '20.00', fee: '0.40', status: 1, remark: '已到账', created_at: '2026-11-20 12:00:00' },
    { amount: '15.00', fee: '0.30', status: 1, remark: '已打款', created_at: '2026-11-25 09:00:00' },
  ]);
  let dialogs = [];
  const applies = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/v1/acct/withdraw_apply') applies.push(r.postData()); });
  await openSub(page, 'withdraw', '佣金提现');
  await waitUntil(page, () => !!document.querySelector('#wd-addr') && !!document.querySelector('#wd-history .list-row'),
    undefined, 'the withdrawal page and its history');
  const summary = () => page.$$eval('#sub-panel .summary > div', (ds) => ds.map((d) => d.textContent.trim()));
  assert.deepEqual(await summary(), ['可用余额¥100.00', '提现中（冻结）¥0.00', '最低提现¥10.00']);
  assert.match(await text(page, '#sub-panel form .kv'), /^收款地址（TRC20）未设置 · 提现前需先填写$/);
  assert.equal(await page.isDisabled('#wd-apply'), true, '"申请提现" without an address');
  assert.deepEqual(await page.$$eval('#sub-panel .rules li', (ls) => ls.map((l) => l.textContent.trim())), [
    '单次提现不能低于 ¥10.00', '提现手续费：每次 2%，从提现金额里扣', '审核通过后，由财务人员换算成 USDT 打款到你的收款地址',
    '提现进度可在下方「提现记录」查看',
  ]);
  const history = () => leafTexts(page, '#wd-history .list-row');
  assert.deepEqual(await history(), [
    ['¥15.00', '手续费 ¥0.30', '2026-11-25 09:00:00', '已打款'],
    ['¥20.00', '手续费 ¥0.40', '2026-11-20 12:00:00 · 已到账', '已打款'],
  ]);
  // The page's cards stand apart.
  const gaps = await page.$$eval('#sub-panel > .card', (cs) => cs.slice(1).map((c, i) =>
    Math.round(c.getBoundingClientRect().top - cs[i].getBoundingClientRect().bottom)));
  assert.ok(gaps.length >= 3 && gaps.every((g) => g >= 8), `gaps between the withdrawal page's cards: ${gaps}`);

  // The address: the page's checks, the service's, then saved.
  const address = 'T' + 'abcdefghijkmnopqrstuvwxyz12345678';
  for (const c of [
    { addr: 'T123', pass: facts.password, err: '请填写正确的 TRC20 地址（T 开头，34 位）' },
    { addr: 'T' + 'abcdefghijkmnopqrstuvwxyz1234567O', pass: facts.password, err: '请填写正确的 TRC20 地址（T 开头，34 位）' },
    { addr: address, pass: '', err: '请输入登录密码' },
    { addr: address, pass: 'not-my-password', err: '登录密码错误' },  // the service's word
    { addr: address, pass: facts.password, unreachable: true, err: '保存失败：' + GATEWAY_DOWN },
  ]) {
    if (c.unreachable) await failNextRequest(page, '/v1/acct/withdraw_address');
    await page.fill('#wd-addr', c.addr);
    await page.fill('#wd-pass', c.pass);
    await page.click('#wd-save');
    await waitForLine(page, 'wd-addr-err', c.err, { ok: false });
  }
  await page.fill('#wd-addr', address);
  await page.fill('#wd-pass', facts.password);
  await page.click('#wd-save');
  await waitForLine(page, 'wd-addr-err', '收款地址已保存', { ok: true });
  assert.equal((await world.account()).wallet_address, address);
  assert.equal(await text(page, '#sub-panel form .kv'), '收款地址（TRC20）' + address);
  assert.equal(await page.inputValue('#wd-pass'), '');
  assert.equal(await page.isDisabled('#wd-apply'), false);

  // The amount: at most two decimals and above 0, asked for by the page before anything is sent.
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  for (const amount of ['12.345', 'abc', '0', '-5', '1e3']) {
    await page.fill('#wd-amount', amount);
    await page.click('#wd-apply');
    await waitForLine(page, 'wd-err', '请输入正确的金额（最多两位小数）', { ok: false });
    await page.evaluate(() => { document.getElementById('wd-err').textContent = ''; });
  }
  assert.deepEqual(dialogs, []);
  await page.fill('#wd-amount', '12');
  assert.equal(await text(page, '#wd-preview'), '本次手续费 ¥0.24');
  // Cancelled at the confirmation: nothing is sent.
  await page.click('#wd-apply');
  assert.deepEqual(dialogs, [`确认提现 ¥12 到 ${address}？审核期间这笔金额会被冻结。`]);
  assert.deepEqual(applies, []);
  // Confirmed, and refused: the service's balance fell meanwhile. The page is drawn again from
  // what the service holds, the amount typed kept; a request that fails says why.
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await world.changeAccount({ balance: '8.00' });
  await page.click('#wd-apply');
  await waitForLine(page, 'wd-err', '余额不足', { ok: false });
  assert.deepEqual(await summary(), ['可用余额¥8.00', '提现中（冻结）¥0.00', '最低提现¥10.00']);
  assert.equal(await page.inputValue('#wd-amount'), '12');
  await world.changeAccount({ balance: '100.00' });
  await failNextRequest(page, '/v1/acct/withdraw_apply');
  await page.click('#wd-apply');
  await waitForLine(page, 'wd-err', '提交失败：' + GATEWAY_DOWN, { ok: false });
  assert.deepEqual(await summary(), ['可用余额¥100.00', '提现中（冻结）¥0.00', '最低提现¥10.00']);
  assert.equal(applies.length, 2, 'the refused and the failed application');
  await page.click('#wd-apply');
  await waitForToast(page, '提现申请已提交，等待审核打款', { err: false });
  assert.deepEqual(applies, Array(3).fill(JSON.stringify({ amount: '12' })));
  await waitUntil(page, () => document.querySelectorAll('#wd-history .list-row').length === 3, undefined, 'the new withdrawal listed');
  const rows = await history();
  assert.equal(rows[0].length, 4, JSON.stringify(rows[0]));
  assert.deepEqual([rows[0][0], rows[0][1], rows[0][3]], ['¥12.00', '手续费 ¥0.24', '审核中']);
  assert.match(rows[0][2], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  assert.deepEqual(await summary(), ['可用余额¥88.00', '提现中（冻结）¥12.00', '最低提现¥10.00']);
  // One under review: the page says so and takes no second one.
  assert.equal(await text(page, '#wd-preview'), '有一笔正在审核');
  assert.equal(await page.isDisabled('#wd-apply'), true);
  assert.equal(await page.inputValue('#wd-amount'), '');
  await page.click('#sub-panel form .link');  // "全部"
  assert.equal(await page.inputValue('#wd-amount'), '88.00');
  await shot('sub-withdraw');
}

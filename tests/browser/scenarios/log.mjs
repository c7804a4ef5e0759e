// The client's log: reachable signed out from the sign-in page and signed in from the account
// centre, its last lines newest last, "复制全文" and "刷新"; and after a session of sign-in, a
// purchase from the balance and a withdrawal (a wrong withdrawal password first), neither the
// password, the wrong one, nor the sign-in token is anywhere in what the log endpoint answers.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import { openSub, waitForLine, waitForDialog, chooseTheme } from '../lib/account.mjs';
import {
  open, signIn, text, waitUntil, waitForPage, waitForRing, waitForToast, waitForToastGone, openPicker, waitForPickerClosed, rowSel,
} from '../lib/page.mjs';

const WRONG_WITHDRAWAL_PASSWORD = 'wd-Wrong-Secret-7f3a';
const logText = (page) => page.evaluate(() => document.getElementById('log-text').textContent);
const logAnswer = (page) => page.evaluate(async () => (await fetch('/v1/log', { cache: 'no-store' })).text());

async function waitForLog(page) {
  await waitUntil(page, () => (document.getElementById('log-text')?.textContent || '').length > 0, undefined, 'the log lines');
}

export async function run({ page, context, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });

  // ---- signed out: from the sign-in page's footer, and back to it
  await open(page, url);
  await waitForPage(page, 'login');
  await shot('sign-in-light');
  await page.click('#login-log');
  await waitForPage(page, 'sub');
  assert.equal(await text(page, '#sub-title'), '日志');
  await waitForLog(page);
  assert.match(await logText(page), /socks5 listening at /, 'the client\'s start-up lines');
  await page.click('#sub-back');
  await waitForPage(page, 'login');

  // ---- a session: sign-in, a purchase from the balance, a withdrawal
  await signIn(page, facts);
  await world.changeAccount({ balance: '100.00' });
  await page.click('#nav-shop');
  await waitForPage(page, 'shop');
  await waitUntil(page, () => document.querySelector('#shop-methods .method[data-method="balance"] .bal')?.textContent === '¥100.00',
    undefined, 'the balance on its tile');
  await page.click('#shop-plans .plan:nth-child(1)');
  await page.click('#shop-methods .method[data-method="balance"]');
  await page.click('#shop-pay');
  await waitForDialog(page, '#balance-dlg');
  await page.click('#balance-ok');
  await waitForDialog(page, '#paid-dlg');
  await page.click('#paid-ok');
  await waitForPage(page, 'home');
  assert.ok(Number((await world.account()).balance) < 100, 'paid from the balance');

  await openSub(page, 'withdraw', '佣金提现');
  await waitUntil(page, () => !!document.querySelector('#wd-addr'), undefined, 'the withdrawal page');
  const address = 'T' + 'abcdefghijkmnopqrstuvwxyz12345678';
  await page.fill('#wd-addr', address);
  await page.fill('#wd-pass', WRONG_WITHDRAWAL_PASSWORD);
  await page.click('#wd-save');
  await waitForLine(page, 'wd-addr-err', '登录密码错误', { ok: false });
  await page.fill('#wd-pass', facts.password);
  await page.click('#wd-save');
  await waitForLine(page, 'wd-addr-err', '收款地址已保存', { ok: true });
  await page.fill('#wd-amount', '12');
  page.once('dialog', (d) => d.accept());
  await page.click('#wd-apply');
  await waitForToast(page, '提现申请已提交，等待审核打款', { err: false });

  // ---- connected, the log has the connect's lines, newest last
  await page.click('#sub-back');
  await page.click('#nav-home');
  await waitForPage(page, 'home');
  await openPicker(page);
  await page.click(rowSel(facts.nodes.free.id));
  await waitForPickerClosed(page);
  await page.click('#power-btn');
  await waitForRing(page, 'on', 25000);
  await openSub(page, 'log', '日志');
  await waitForLog(page);
  // Shown as the service keeps them: each line (some span several) with its time, oldest first.
  const { lines } = JSON.parse(await logAnswer(page));
  assert.ok(lines.length >= 3 && lines.length <= 500, `${lines.length} lines`);
  const shownCount = Number(/^共 (\d+) 条$/.exec(await text(page, '#sub-count'))?.[1]);
  assert.equal(await logText(page), lines.slice(0, shownCount).join('\n'), 'the lines shown as kept (and any written since)');
  assert.ok(lines.every((l) => /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /.test(l)), 'each line with its time');
  const times = lines.map((l) => l.slice(0, 19));
  assert.deepEqual([...times].sort(), times, 'oldest first, newest last');
  assert.ok(lines.some((l) => l.includes('dialDirect ok: whatismyip.example:80')), 'the connect\'s probe through the node');
  // The newest line is in view.
  assert.ok(await page.evaluate(() => { const t = document.getElementById('log-text'); return t.scrollTop + t.clientHeight >= t.scrollHeight - 2; }));
  await waitForToastGone(page);
  await shot('light');

  // "复制全文" copies what is shown; "刷新" brings the lines written since.
  await page.click('#log-copy');
  await waitForToast(page, '已复制全文');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await logText(page));
  const before = await logText(page);
  await page.evaluate(() => fetch('/v1/test_ip', { cache: 'no-store' }).then((r) => r.text()));
  await page.click('#log-refresh');
  await waitForToast(page, '已刷新');
  const after = (await logText(page)).split('\n');
  assert.notEqual(after.join('\n'), before);
  assert.match(after.at(-1), /dialDirect ok: whatismyip\.example:80$/);

  // ---- nothing secret: the password, the wrong withdrawal password, the token
  const token = await world.token();
  assert.ok(token.length >= 8, `a token at the service: "${token}"`);
  const answer = await logAnswer(page);
  assert.ok(JSON.parse(answer).lines.length > 0);
  for (const [what, secret] of [['the password', facts.password], ['the withdrawal password', WRONG_WITHDRAWAL_PASSWORD], ['the token', token]]) {
    assert.equal(answer.includes(secret), false, `${what} is in the log`);
  }

  await chooseTheme(page, 'dark');
  await openSub(page, 'log', '日志');
  await waitForLog(page);
  await waitForToastGone(page);
  await shot('dark');
  // Signed out in the dark theme: the sign-in page's footer leads to the log.
  await page.click('#sub-back');
  await waitForPage(page, 'user');
  await page.click('#logout-btn');
  await waitForPage(page, 'login');
  await shot('sign-in-dark');
  await page.click('#login-log');
  await waitForPage(page, 'sub');
  await waitForLog(page);
  await waitForToastGone(page);
  await shot('signed-out-dark');
}

// The sign-in screens and the account's password: registration with an e-mailed code and the
// automatic sign-in, "记住账号" ticked and unticked and where the next start takes the address
// from, the password change, and the reset with an e-mailed code.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, ready, signIn, text, waitUntil, waitForPage, waitForToast, status, failNextRequest, GATEWAY_DOWN,
} from '../lib/page.mjs';
import { openAccountCentre, openSub, waitForLine } from '../lib/account.mjs';

const storedEmail = (page) => page.evaluate(() => localStorage.getItem('dv_email'));
const value = (page, sel) => page.evaluate((s) => document.querySelector(s).value, sel);

async function switchAccount(page) {
  await openAccountCentre(page);
  await page.click('#logout-btn');
  await waitForPage(page, 'login');
}

// Fills the fields of a form ({selector: value}), submits it with `button` and waits for its
// error line to say `err`.
async function refused(page, fields, button, line, err) {
  for (const [sel, v] of Object.entries(fields)) await page.fill(sel, v);
  await page.click(button);
  await waitForLine(page, line, err, { ok: false });
}

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();

  await open(page, url);
  await waitForPage(page, 'login');
  await shot('sign-in');

  // Registration, with the e-mailed code the service demands.
  await world.setVerification(true, false);
  await page.click('#page-login [data-go="register"]');
  await waitForPage(page, 'register');
  await waitUntil(page, () => !document.querySelector('#reg-code-row').classList.contains('hidden'), undefined, 'the code row');
  await page.click('#reg-send');
  await waitForLine(page, 'reg-err', '请输入邮箱', { ok: false });
  const newcomer = { email: 'newcomer@example.com', password: 'first-pass-1' };
  await page.fill('#reg-email', newcomer.email);
  // A request that fails says why, and the button may be used again at once.
  await failNextRequest(page, '/v1/acct/send_register_captcha');
  await page.click('#reg-send');
  await waitForLine(page, 'reg-err', '发送失败：' + GATEWAY_DOWN, { ok: false });
  assert.equal(await text(page, '#reg-send'), '获取验证码');
  await page.click('#reg-send');
  await waitForLine(page, 'reg-err', '验证码已发送至邮箱，10 分钟内有效', { ok: true });
  assert.match(await text(page, '#reg-send'), /^([1-5]?\d|60)s 后重发$/);
  assert.equal(await page.isDisabled('#reg-send'), true, 'the send button during its countdown');
  const code = await world.codeSentTo(newcomer.email);
  assert.match(code, /^\d{6}$/);
  await shot('register');
  const regCases = [
    { code: '12', pass: newcomer.password, again: newcomer.password, err: '请输入邮件中的验证码' },
    { code, pass: '12345', again: '12345', err: '密码至少 6 位' },
    { code, pass: newcomer.password, again: 'something-else', err: '两次输入的密码不一致' },
    { code: '000000', pass: newcomer.password, again: newcomer.password, err: '验证码错误' },  // the service's word
    { code, pass: newcomer.password, again: newcomer.password, unreachable: true, err: '注册失败：' + GATEWAY_DOWN },
  ];
  for (const c of regCases) {
    if (c.unreachable) await failNextRequest(page, '/v1/acct/register');
    await refused(page, { '#reg-code': c.code, '#reg-pass': c.pass, '#reg-pass2': c.again }, '#reg-btn', 'reg-err', c.err);
    assert.equal(await page.evaluate(() => document.body.dataset.page), 'register', c.err);
  }
  await page.fill('#reg-code', code);
  await page.fill('#reg-pass', newcomer.password);
  await page.fill('#reg-pass2', newcomer.password);
  await page.click('#reg-btn');
  await waitForPage(page, 'home');
  await waitForToast(page, '注册成功，已自动登录', { err: false });
  assert.equal(await text(page, '#home-name'), 'newcomer');
  assert.equal(await storedEmail(page), newcomer.email);
  assert.equal(await value(page, '#reg-pass'), '', 'the password left in the registration form');
  assert.equal((await status(page)).api_email, newcomer.email);

  // Switching account: the sign-in form offers the remembered address.
  await switchAccount(page);
  assert.equal(await value(page, '#login-email'), newcomer.email);

  // Signing in with "记住账号" unticked forgets the remembered address.
  await page.uncheck('#login-remember');
  await signIn(page, facts);
  assert.equal(await storedEmail(page), null, 'dv_email kept although "记住账号" was unticked');
  assert.equal(await value(page, '#login-pass'), '', 'the password left in the sign-in form');

  // The next start fills the sign-in address from what is remembered, else from the service.
  const starts = [
    { remembered: 'someone@example.com', filled: 'someone@example.com' },
    { remembered: null, filled: facts.email },
  ];
  for (const s of starts) {
    await page.evaluate((e) => (e === null ? localStorage.removeItem('dv_email') : localStorage.setItem('dv_email', e)), s.remembered);
    await page.reload({ waitUntil: 'load' });
    await ready(page);
    await waitUntil(page, (e) => document.querySelector('#login-email').value === e, s.filled,
      `the sign-in address "${s.filled}" at start (remembered: ${s.remembered})`);
  }
  assert.equal(await storedEmail(page), null);

  // The password change: the page's checks, the service's refusal, then back to signing in.
  await waitForPage(page, 'home');
  await openSub(page, 'password', '修改密码');
  const changed = 'second-pass-2';
  const pwCases = [
    { cur: '', next: changed, again: changed, err: '请输入原密码' },
    { cur: facts.password, next: '12345', again: '12345', err: '新密码至少 6 位' },
    { cur: facts.password, next: facts.password, again: facts.password, err: '新密码不能与原密码相同' },
    { cur: facts.password, next: changed, again: changed + 'x', err: '两次输入的新密码不一致' },
    { cur: 'not-my-password', next: changed, again: changed, err: '原密码错误' },  // the service's word
    { cur: facts.password, next: changed, again: changed, unreachable: true, err: '修改失败：' + GATEWAY_DOWN },
  ];
  for (const c of pwCases) {
    if (c.unreachable) await failNextRequest(page, '/v1/acct/password');
    await refused(page, { '#pw-cur': c.cur, '#pw-new': c.next, '#pw-again': c.again }, '#pw-btn', 'pw-err', c.err);
  }
  await shot('sub-password');
  await page.fill('#pw-cur', facts.password);
  await page.fill('#pw-new', changed);
  await page.fill('#pw-again', changed);
  await page.click('#pw-btn');
  await waitForPage(page, 'login');
  await waitForToast(page, '密码修改成功，请重新登录', { err: false });
  assert.equal(await value(page, '#login-email'), facts.email);
  await page.fill('#login-pass', facts.password);
  await page.click('#login-btn');
  await waitForLine(page, 'login-err', '邮箱或密码错误', { ok: false });
  await signIn(page, { email: facts.email, password: changed });

  // The reset: the address typed for signing in comes along, the code is e-mailed.
  await switchAccount(page);
  await page.fill('#login-email', facts.email);
  await page.click('#page-login [data-go="reset"]');
  await waitForPage(page, 'reset');
  assert.equal(await value(page, '#reset-email'), facts.email);
  const reset = 'third-pass-3';
  await refused(page, { '#reset-code': '', '#reset-pass': reset }, '#reset-btn', 'reset-err', '请输入邮件中的验证码');
  await page.click('#reset-send');
  await waitForLine(page, 'reset-err', '验证码已发送至邮箱，10 分钟内有效', { ok: true });
  const resetCode = await world.codeSentTo(facts.email);
  assert.match(resetCode, /^\d{6}$/);
  await refused(page, { '#reset-code': resetCode, '#reset-pass': '12345' }, '#reset-btn', 'reset-err', '新密码至少 6 位');
  await refused(page, { '#reset-code': resetCode === '111111' ? '222222' : '111111', '#reset-pass': reset },
    '#reset-btn', 'reset-err', '验证码错误');
  await failNextRequest(page, '/v1/acct/reset');
  await refused(page, { '#reset-code': resetCode, '#reset-pass': reset }, '#reset-btn', 'reset-err', '重置失败：' + GATEWAY_DOWN);
  await shot('reset');
  await page.fill('#reset-code', resetCode);
  await page.fill('#reset-pass', reset);
  await page.click('#reset-btn');
  await waitForPage(page, 'login');
  await waitForToast(page, '密码已重置，请用新密码登录', { err: false });
  assert.equal(await value(page, '#login-email'), facts.email);
  assert.equal(await value(page, '#login-pass'), '');
  assert.equal(await value(page, '#reset-code'), '', 'the code left in the reset form');
  // The reset signs nobody in.
  assert.equal((await page.evaluate(() => fetch('/v1/acct/me').then((r) => r.json()))).ok, false);
  await signIn(page, { email: facts.email, password: reset });
  assert.equal(await text(page, '#home-name'), facts.email.split('@')[0]);
  // "记住账号" is ticked again on a fresh page: the address is remembered.
  assert.equal(await page.isChecked('#login-remember'), true);
  assert.equal(await storedEmail(page), facts.email);
}

// The route settings page: each switch changes what the service reports, the SOCKS5 address is
// saved or refused, and global routing without administrator rights asks for them.
// The client runs without administrator rights (page_world.h).
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, signIn, text, hasClass, waitUntil, waitForPage, waitForToast, status, waitForStatus,
} from '../lib/page.mjs';

const checked = (page, sel) => page.evaluate((s) => document.querySelector(s).checked, sel);
const fieldValue = (page, sel) => page.evaluate((s) => document.querySelector(s).value, sel);

async function waitForDialog(page, open) {
  await waitUntil(page, (o) => document.querySelector('#admin-dlg').classList.contains('open') === o, open,
    `the administrator dialog ${open ? 'open' : 'closed'}`);
}

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();

  await open(page, url);
  await signIn(page, facts);
  assert.equal(await text(page, '#route-mode'), '智能路由');
  await page.click('#route-card');
  await waitForPage(page, 'routeset');
  assert.equal(await page.isVisible('#nav'), false, 'the bottom navigation on the route page');

  // The page shows what the service has.
  const switches = [
    { sel: '#sw-lan', of: (s) => s.allow_lan },
    { sel: '#sw-china', of: (s) => s.bypass_china },
    { sel: '#sw-socks5', of: (s) => s.socks5.enabled },
  ];
  const initial = await status(page);
  for (const sw of switches)
    await waitUntil(page, ([sel, v]) => document.querySelector(sel).checked === v, [sw.sel, sw.of(initial)],
      `${sw.sel} showing ${sw.of(initial)}`);
  assert.equal(await fieldValue(page, '#socks5-addr'), initial.socks5.addr);
  assert.equal(await hasClass(page, '#mode-smart', 'checked'), true);
  assert.equal(await hasClass(page, '#mode-global', 'checked'), false);
  await shot('route-page');

  // A switch the service refuses without a reason: "保存失败" alone, and the switch back.
  const lanBefore = await checked(page, '#sw-lan');
  await page.route((u) => u.pathname === '/v1/set_mode',
    (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false}' }), { times: 1 });
  await page.click('#sw-lan');
  await waitUntil(page, () => document.querySelector('#route-err').textContent.trim() !== '', undefined, 'the refusal in the line');
  assert.equal(await text(page, '#route-err'), '保存失败');
  await waitForToast(page, '保存失败', { err: true });
  assert.equal(await checked(page, '#sw-lan'), lanBefore);

  // Each switch, off and on again (or on and off), reaches the service.
  for (const sw of switches) {
    for (const want of [!sw.of(initial), sw.of(initial)]) {
      await page.click(sw.sel);
      await waitForStatus(page, (s) => sw.of(s) === want, `${sw.sel} ${want}`);
      assert.equal(await checked(page, sw.sel), want, sw.sel);
      if (sw.sel === '#sw-socks5') await waitForToast(page, want ? 'SOCKS5 代理已开启' : 'SOCKS5 代理已关闭');
    }
  }

  // The SOCKS5 address: a good one is saved, a bad one is refused with the service's reason and
  // the field shows the saved address again.
  await page.fill('#socks5-addr', facts.spare_addr);
  await page.press('#socks5-addr', 'Tab');
  await waitForStatus(page, (s) => s.socks5.addr === facts.spare_addr, `the address ${facts.spare_addr}`);
  await waitForToast(page, '已保存监听地址');
  assert.equal(await fieldValue(page, '#socks5-addr'), facts.spare_addr);

  const refusal = '只能使用本机地址 127.0.0.1，避免被局域网访问';
  await page.fill('#socks5-addr', '0.0.0.0:1080');
  await page.press('#socks5-addr', 'Tab');
  await waitUntil(
    page,
    (m) => [document.querySelector('#route-err'), document.querySelector('#toast')].some((e) => e && e.textContent.includes(m)),
    refusal,
    'the refusal shown',
  );
  await waitUntil(page, (a) => document.querySelector('#socks5-addr').value === a, facts.spare_addr, 'the saved address back in the field');
  assert.equal((await status(page)).socks5.addr, facts.spare_addr);

  // Global routing without administrator rights: the tick returns to smart, the dialog asks.
  await page.click('#mode-global');
  await waitForDialog(page, true);
  await waitUntil(page, () => document.querySelector('#mode-smart').classList.contains('checked') &&
    !document.querySelector('#mode-global').classList.contains('checked'), undefined, 'the tick back on smart');
  assert.equal((await status(page)).mode, 'socks');
  await shot('admin-dialog');
  await page.click('#admin-cancel');
  await waitForDialog(page, false);

  // Confirming asks the service, which cannot get the rights here: the dialog closes with its answer.
  await page.click('#mode-global');
  await waitForDialog(page, true);
  await page.click('#admin-ok');
  await waitForDialog(page, false);
  await waitForToast(page, '未获得管理员权限（已取消或启动失败），保持智能路由', { err: true });
  assert.equal(await hasClass(page, '#mode-smart', 'checked'), true);
  assert.equal((await status(page)).mode, 'socks');

  await page.click('#route-back');
  await waitForPage(page, 'home');
  assert.equal(await text(page, '#route-mode'), '智能路由');
}

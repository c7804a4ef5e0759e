// The page over the service's life: the update dialog (automatic once a day, by hand always), a
// sign-in elsewhere, and the service going away and coming back (one reload).
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, ready, updateChecked, signIn, text, waitUntil, waitForPage, waitForToast, waitForToastGone, status,
  countRequests,
} from '../lib/page.mjs';

async function waitForUpdateDialog(page, open) {
  await waitUntil(page, (o) => document.querySelector('#update-dlg').classList.contains('open') === o, open,
    `the update dialog ${open ? 'open' : 'closed'}`);
}

// Reloads the page and waits until its automatic update check has been answered and painted.
async function reloadAndCheck(page) {
  const checked = updateChecked(page);
  await page.reload({ waitUntil: 'load' });
  await ready(page);
  await checked;
}

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  let loads = 0;
  page.on('load', () => loads++);

  // The automatic update check, signed out: the dialog once.
  await open(page, url, { keepUpdate: true });
  const check = await page.evaluate(() => fetch('/v1/update/check', { cache: 'no-store' }).then((r) => r.json()));
  assert.equal(check.data.has_update, true, JSON.stringify(check));
  const current = String(check.data.current).replace(/^v/, '');
  await waitForUpdateDialog(page, true);
  assert.equal(await text(page, '#update-line'), `v${facts.latest}（当前 v${current}）`);
  assert.equal(await text(page, '#update-notes'), '修复了若干问题');
  assert.ok(await page.evaluate(() => localStorage.getItem('dv_upd_day')), 'dv_upd_day not stored');
  await shot('update-dialog');
  await page.click('#update-later');
  await waitForUpdateDialog(page, false);

  // Not again the same day; again once the stored day is another.
  await reloadAndCheck(page);
  assert.equal(await page.evaluate(() => document.querySelector('#update-dlg').classList.contains('open')), false,
    'the update dialog again on the same day');
  await page.evaluate(() => localStorage.setItem('dv_upd_day', '2000-01-01'));
  await reloadAndCheck(page);
  await waitForUpdateDialog(page, true);
  assert.notEqual(await page.evaluate(() => localStorage.getItem('dv_upd_day')), '2000-01-01');
  await page.click('#update-later');
  await waitForUpdateDialog(page, false);

  // By hand it always answers.
  await signIn(page, facts);

  // A signed-in start asks for the account and the status once each, before the page is ready.
  const me = countRequests(page, '/v1/acct/me'), statusAsks = countRequests(page, '/v1/status');
  await reloadAndCheck(page);
  await waitForPage(page, 'home');
  const early = await page.evaluate(() => {
    const readyAt = performance.getEntriesByName('dv-first-status')[0].startTime;
    const asked = (path) => performance.getEntriesByType('resource')
      .filter((e) => new URL(e.name).pathname === path && e.startTime < readyAt).length;
    return { me: asked('/v1/acct/me'), status: asked('/v1/status') };
  });
  // The status: the one asked for at the top of the page, and the fresh one the home page asks for
  // when it is shown (a third would be the first one asked for twice).
  assert.equal(early.me, 1, 'account requests before the first status was shown');
  assert.ok(early.status >= 1 && early.status <= 2, `${early.status} status requests before the first status was shown`);
  assert.equal(me.n, 1, 'the account asked for more than once');
  assert.deepEqual(statusAsks.bodies.filter((b) => b !== '{}'), [], 'a status request other than the poll');
  await page.click('#nav-user');
  await waitForPage(page, 'user');
  assert.match(await text(page, '#version-text'), new RegExp(`v${current.replaceAll('.', '\\.')}`));
  await page.click('#row-update');
  await waitForUpdateDialog(page, true);
  await page.keyboard.press('Escape');  // as "稍后再说"
  await waitForUpdateDialog(page, false);
  for (const c of [
    { latest: current, msg: '已是最新版本' },
    { latest: '', msg: '无法获取最新版本信息' },
  ]) {
    await world.setLatest(c.latest);
    await waitForToastGone(page);
    await page.click('#row-update');
    await waitForToast(page, c.msg);
    assert.equal(await page.evaluate(() => document.querySelector('#update-dlg').classList.contains('open')), false, c.msg);
  }

  // Signed in elsewhere: the client notices at its next session check (every 30 s), the page goes
  // to the sign-in page with the service's message.
  await page.click('#nav-home');
  await waitForPage(page, 'home');
  await world.kick();
  await waitForPage(page, 'login', 45000);
  const kicked = (await status(page)).kicked;
  assert.ok(kicked, 'the status has no "kicked" message');
  await waitForToast(page, kicked, { err: true });
  await shot('kicked');

  // The service goes away: polls fail quietly. It comes back: the page reloads, once.
  const loadsBefore = loads;
  await waitForToastGone(page);
  const failed = page.waitForEvent('requestfailed', {
    predicate: (r) => new URL(r.url()).pathname === '/v1/status', timeout: 15000,
  });
  await world.stopClient();
  await failed;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.evaluate(() => document.querySelector('#toast').classList.contains('show')), false,
    `a message while the service is away: ${await text(page, '#toast')}`);
  await world.startClient();
  const end = Date.now() + 20000;
  while (loads === loadsBefore && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.equal(loads, loadsBefore + 1, 'the page did not reload after the service came back');
  await ready(page);
  // Two answered polls after the reload, and still that one reload.
  for (let i = 0; i < 2; i++)
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/status' && r.request().method() === 'POST', { timeout: 10000 });
  assert.equal(loads, loadsBefore + 1, 'the page reloaded more than once');
  await waitForPage(page, 'login');
}

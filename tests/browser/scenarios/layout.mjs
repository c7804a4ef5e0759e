// The layout and look: the zoom for the window's size, every page in the home page's column at
// desk size and at the window's (no scroll bar when the content fits), the light, dark and system
// themes (the system's switch followed without a reload, the scheme declared to the browser for
// its scroll bars), the phone layout from the address, and the diagnostics behind five quick
// clicks on the version.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, ready, updateChecked, signIn, text, waitUntil, waitForPage, countRequests, openPicker, waitForPickerClosed,
} from '../lib/page.mjs';
import { openAccountCentre, openSub, chooseTheme, isOpen, waitForDialog } from '../lib/account.mjs';

const zoom = (page) => page.evaluate(() => document.documentElement.style.zoom);
const dark = (page) => page.evaluate(() => document.documentElement.classList.contains('dark'));
// The page's background as painted: the dark theme's navy gradient, or the light one.
const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundImage);
const NAVY = 'rgb(33, 60, 87)';  // #213c57
// The scheme the page declares to the browser (its meta element, its root's style), from which the
// browser draws scroll bars and form controls.
const scheme = (page) => page.evaluate(() =>
  `${document.querySelector('meta[name="color-scheme"]').content} ${getComputedStyle(document.documentElement).colorScheme}`);
// How far the document scrolls beyond the window, each way.
const scrolls = (page) => page.evaluate(() => {
  const d = document.documentElement;
  return { x: d.scrollWidth - d.clientWidth, y: d.scrollHeight - d.clientHeight };
});
const box = (page, sel) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return { left: Math.round(r.left), right: Math.round(r.right) };
}, sel);
// The boxes under `sel` that reach outside [left, right] (a pixel of rounding allowed).
const outside = (page, sel, { left, right }) => page.$$eval(sel, (els, [l, r]) => els
  .map((e) => ({ e, b: e.getBoundingClientRect() }))
  .filter(({ b }) => b.left < l - 1 || b.right > r + 1)
  .map(({ e, b }) => `${e.dataset.id || e.id || e.className} ${Math.round(b.left)}..${Math.round(b.right)}`), [left, right]);

async function clicks(page, sel, n) {
  for (let i = 0; i < n; i++) await page.click(sel);
}

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  let loads = 0;
  page.on('load', () => loads++);

  await open(page, url);
  await signIn(page, facts);

  // ---- zoom by window size: below 400 px it shrinks (not under 0.85); above, it grows with
  // both sides (at most 1.5), so a window of the design's height stays at 1.
  const sizes = [
    { width: 320, height: 720, zoom: '0.85', vh: '847.1px' },
    { width: 400, height: 720, zoom: '', vh: '720px' },
    { width: 600, height: 720, zoom: '', vh: '720px' },
    { width: 600, height: 1080, zoom: '1.5', vh: '720px' },
    { width: 390, height: 645, zoom: '0.975', vh: '661.5px' },
  ];
  for (const s of sizes) {
    await page.setViewportSize({ width: s.width, height: s.height });
    await waitUntil(page, (z) => document.documentElement.style.zoom === z, s.zoom, `zoom "${s.zoom}" at ${s.width}x${s.height}`);
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--vh')), s.vh, `usable height at ${s.width}x${s.height}`);
    if (s.width !== 390) await shot(`home-${s.width}x${s.height}`);
  }

  // ---- at desk size and at the window's: the home page's column holds the picker's rows and the
  // ticket page's header with its link; nothing scrolls when the content fits.
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 645 }]) {
    const at = `${size.width}x${size.height}`;
    await page.setViewportSize(size);
    await openAccountCentre(page);
    await page.click('#nav-home');
    await waitForPage(page, 'home');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const column = await box(page, '#page-home .acct');
    assert.deepEqual(await scrolls(page), { x: 0, y: 0 }, `the home page scrolls at ${at}`);
    if (size.width === 1280) await shot('desk-home');
    await openPicker(page);
    assert.deepEqual(await outside(page, '#picker .search, #picker-list .node-row', column), [],
      `the picker's rows outside the column ${column.left}..${column.right} at ${at}`);
    assert.deepEqual(await scrolls(page), { x: 0, y: 0 }, `the page under the picker scrolls at ${at}`);
    if (size.width === 1280) await shot('desk-picker');
    await page.click('#picker-back');
    await waitForPickerClosed(page);
    await openSub(page, 'ticket', '提交工单');
    assert.deepEqual(await outside(page, '#sub-head', column), [], `the ticket page's header outside the column at ${at}`);
    const head = await box(page, '#sub-head');
    assert.deepEqual(await outside(page, '#sub-link', head), [], `"工单列表" outside the header at ${at}`);
    assert.deepEqual(await scrolls(page), { x: 0, y: 0 }, `the ticket page scrolls at ${at}`);
    if (size.width === 1280) await shot('desk-ticket');
  }

  // ---- themes
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await scheme(page), 'light light');
  await chooseTheme(page, 'dark');
  assert.equal(await dark(page), true);
  assert.equal(await scheme(page), 'dark dark');
  assert.ok((await background(page)).includes(NAVY), await background(page));
  assert.equal(await page.evaluate(() => localStorage.getItem('dv_theme')), 'dark');
  await shot('user-dark');
  await chooseTheme(page, 'system');
  assert.equal(await dark(page), false, 'the system theme dark while the system is light');
  assert.equal(await page.evaluate(() => localStorage.getItem('dv_theme')), 'system');
  const loadsBefore = loads;
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitUntil(page, () => document.documentElement.classList.contains('dark'), undefined, 'the page dark with the system');
  assert.ok((await background(page)).includes(NAVY), await background(page));
  await page.emulateMedia({ colorScheme: 'light' });
  await waitUntil(page, () => !document.documentElement.classList.contains('dark'), undefined, 'the page light with the system');
  assert.ok(!(await background(page)).includes(NAVY), await background(page));
  assert.equal(loads, loadsBefore, 'the page reloaded to follow the system');
  // Kept over a reload; the selector shows it.
  await page.emulateMedia({ colorScheme: 'dark' });
  const afterReload = updateChecked(page);  // the start-up's own check, before the clicks below
  await page.reload({ waitUntil: 'load' });
  await ready(page);
  await afterReload;
  assert.equal(await dark(page), true);
  await openAccountCentre(page);
  assert.equal(await page.inputValue('#theme-select'), 'system');
  await chooseTheme(page, 'light');
  assert.equal(await dark(page), false, 'the light theme dark on a dark system');
  assert.equal(await page.evaluate(() => localStorage.getItem('dv_theme')), null);
  await page.emulateMedia({ colorScheme: 'light' });

  // Motion off when the system asks for less: pages no longer fade in.
  const fade = () => page.evaluate(() => getComputedStyle(document.querySelector('.page.on')).animationName);
  assert.equal(await fade(), 'fade');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await fade(), 'none');
  await page.emulateMedia({ reducedMotion: 'no-preference' });

  // ---- diagnostics: five clicks, each within 1500 ms of the one before, open them; they are
  // not the version row's update check.
  await page.click('#nav-home');
  await waitForPage(page, 'home');
  await openAccountCentre(page);
  const checks = countRequests(page, '/v1/update/check');
  await clicks(page, '#version-text', 5);
  await waitForDialog(page, '#diag-dlg');
  const report = await text(page, '#diag-text');
  for (const line of ['UA: ', 'viewport: 390×645 dpr 1 zoom 0.975', 'vars: --vh 661.5px', 'classes: ', 'js: abort true, finally true, fetch true',
    'css: clamp true', 'home: ring', 'page: ']) {
    assert.ok(report.includes(line), `the report lacks "${line}":\n${report}`);
  }
  assert.ok(report.includes('current user'), report);
  assert.equal(checks.n, 0, 'the clicks on the version checked for updates');
  await shot('diagnostics');
  await page.click('#diag-close');
  await waitForDialog(page, '#diag-dlg', false);
  // Four clicks, a pause of 2 s, then one more: counting starts again, so nothing opens until
  // four more quick ones.
  await clicks(page, '#version-text', 4);
  await page.waitForTimeout(2000);
  await clicks(page, '#version-text', 1);
  await page.waitForTimeout(300);
  assert.equal(await isOpen(page, '#diag-dlg'), false, 'the diagnostics opened after a pause');
  await clicks(page, '#version-text', 4);
  await waitForDialog(page, '#diag-dlg');
  await page.click('#diag-close');
  // A click on the row itself still checks for updates.
  const checked = updateChecked(page);
  await page.click('#row-update .txt');
  await checked;

  // ---- the phone layout, from the address: no "分流模式" group on the route page.
  for (const phone of [false, true]) {
    const target = url + (phone ? '/?mobile=1' : '/');
    await page.goto(target, { waitUntil: 'load' });
    await ready(page);
    await waitForPage(page, 'home');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('mobile')), phone, target);
    await page.click('#route-card');
    await waitForPage(page, 'routeset');
    assert.equal(await page.isVisible('#mode-group'), !phone, `"分流模式" on the route page of ${target}`);
    assert.equal(await page.isVisible('label.row:has(#sw-lan)'), true, 'the route page without its other groups');
    if (phone) await shot('routes-phone');
  }
}

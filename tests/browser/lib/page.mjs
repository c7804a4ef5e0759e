// What scenarios do with the page, through the ids of its element contract only. Every wait has
// a limit and fails with what the page showed instead.
import assert from 'node:assert/strict';

export const LIMIT = 15000;

// Loads the page and waits until its start-up has finished, including the automatic update
// check; the world announces an update, so its dialog is closed ("稍后再说") unless `keepUpdate`.
export async function open(page, url, { keepUpdate = false } = {}) {
  const checked = updateChecked(page);
  const res = await page.goto(url, { waitUntil: 'load' });
  assert.equal(res.status(), 200);
  await ready(page);
  await checked;
  if (!keepUpdate && (await hasClass(page, '#update-dlg', 'open'))) {
    await page.click('#update-later');
    await waitUntil(page, () => !document.querySelector('#update-dlg').classList.contains('open'), undefined,
      'the update dialog closed');
  }
}

// Resolves once the page's next update check has been answered and the answer painted.
export async function updateChecked(page, timeout = LIMIT) {
  const res = await page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/update/check', { timeout });
  await res.finished();
  // Whatever the answer opens, it opens in the task that reads it: two frames later it is there.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

export async function ready(page, timeout = LIMIT) {
  await waitUntil(page, () => window.__dvReady === true, undefined, 'the page finishes its start-up', timeout);
}

// A snapshot of what a user sees, for failure messages.
export async function seen(page) {
  return page.evaluate(() => {
    const t = (s) => document.querySelector(s)?.textContent?.trim() ?? null;
    const toast = document.querySelector('#toast');
    return {
      page: document.body.dataset.page,
      toast: toast ? { text: t('#toast'), show: toast.classList.contains('show'), err: toast.classList.contains('err') } : null,
      ring: document.querySelector('#ring')?.dataset.state ?? null,
      state: t('#state-text'),
      loginErr: t('#login-err'),
      routeErr: t('#route-err'),
    };
  });
}

// Waits until fn(arg) is true in the page; fails naming `what` and what the page showed.
export async function waitUntil(page, fn, arg, what, timeout = LIMIT) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 100 });
  } catch (e) {
    throw new Error(`waited ${timeout} ms for ${what}; the page shows ${JSON.stringify(await seen(page))}\n${e.message}`);
  }
}

export const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, sel);
export const hasClass = (page, sel, cls) =>
  page.evaluate(([s, c]) => document.querySelector(s)?.classList.contains(c) ?? null, [sel, cls]);

export async function waitForPage(page, name, timeout = LIMIT) {
  await waitUntil(page, (n) => document.body.dataset.page === n, name, `the page "${name}"`, timeout);
}

// Waits for the message line to show `expected` (the whole text); `err` true/false also checks
// its colour.
export async function waitForToast(page, expected, { err, timeout = LIMIT } = {}) {
  await waitUntil(
    page,
    (x) => {
      const t = document.querySelector('#toast');
      return t && t.classList.contains('show') && t.textContent.trim() === x;
    },
    expected,
    `the message "${expected}"`,
    timeout,
  );
  if (err !== undefined) assert.equal(await hasClass(page, '#toast', 'err'), err, `"${expected}" shown as an error: ${!err}`);
}

export async function waitForToastGone(page, timeout = LIMIT) {
  await waitUntil(page, () => !document.querySelector('#toast').classList.contains('show'), undefined, 'no message', timeout);
}

export async function waitForRing(page, state, timeout = LIMIT) {
  await waitUntil(page, (s) => document.querySelector('#ring').dataset.state === s, state, `the ring "${state}"`, timeout);
}

// The service's status, asked by the page's own origin as the page asks it.
export async function status(page) {
  return page.evaluate(async () => {
    const r = await fetch('/v1/status', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}', cache: 'no-store',
    });
    return r.json();
  });
}

// Waits until pred(status) holds; fails with the last status.
export async function waitForStatus(page, pred, what, timeout = LIMIT) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await status(page);
    if (pred(last)) return last;
    if (Date.now() > end) throw new Error(`waited ${timeout} ms for the status to show ${what}; last: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Signs in through the sign-in form and waits for the home page.
export async function signIn(page, { email, password }) {
  await waitForPage(page, 'login');
  await page.fill('#login-email', email);
  await page.fill('#login-pass', password);
  await page.click('#login-btn');
  await waitForPage(page, 'home');
}

export const rowSel = (id) => `#picker-list .node-row[data-id="${id}"]`;

// Opens the node picker and waits until its list shows node rows.
export async function openPicker(page) {
  await page.click('#node-pill');
  await waitUntil(page, () => document.querySelector('#picker').classList.contains('open'), undefined, 'the picker open');
  await waitUntil(
    page,
    () => document.querySelectorAll('#picker-list .node-row[data-id^="api-"]').length > 0,
    undefined,
    'the picker lists nodes',
  );
}

export async function waitForPickerClosed(page) {
  await waitUntil(page, () => !document.querySelector('#picker').classList.contains('open'), undefined, 'the picker closed');
}

// The data-id of each row the picker lists, in order.
export const pickerRows = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#picker-list .node-row')].map((r) => r.dataset.id));

// Counts the page's requests to `path` (for "the page asked nothing" checks).
export function countRequests(page, path) {
  const counter = { n: 0, bodies: [] };
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === path) {
      counter.n++;
      counter.bodies.push(r.postData());
    }
  });
  return counter;
}

// "↓ 12.3 k/s" and "↓ 1.25 m/s" in bytes per second; NaN for anything else.
export function parseSpeed(s, arrow) {
  const m = new RegExp(`^${arrow} (\\d+\\.\\d) k/s$|^${arrow} (\\d+\\.\\d\\d) m/s$`).exec(s ?? '');
  if (!m) return NaN;
  return m[1] !== undefined ? Number(m[1]) * 1024 : Number(m[2]) * 1048576;
}

// "已用 1,234.5K" in KiB; NaN for anything else.
export function parseTotal(s) {
  const m = /^已用 (\d{1,3}(?:,\d{3})*(?:\.\d)?)K$/.exec(s ?? '');
  return m ? Number(m[1].replaceAll(',', '')) : NaN;
}

// What a gateway in front of an unreachable service answers (failNextRequest).
export const GATEWAY_DOWN = '网关连不上服务';

// Makes the page's next request to `path` fail as a request (HTTP 502, the reply saying
// `reason`), as when the service cannot be reached: the action's own failure text must then be
// followed by "：" and the reason.
export async function failNextRequest(page, path, reason = GATEWAY_DOWN) {
  await page.route((u) => u.pathname === path,
    (route) => route.fulfill({ status: 502, contentType: 'text/plain; charset=utf-8', body: reason }), { times: 1 });
}

// The node picker's latency test: "测速" measures every listed node at once, each row shows its
// time beside its load in colour (a node that answers at once, one that answers after 250 ms,
// one after 700 ms, one that never answers: "超时"), the automatic row the fastest usable node's,
// the sort switch orders the rows by time and back, and the results go when the node list
// changes or after 5 minutes. The world's nodes "slow", "slower" and "silent" are the test's own
// (tests/page/page_latency_test.cpp).
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import { chooseTheme } from '../lib/account.mjs';
import {
  open, signIn, waitUntil, waitForPage, openPicker, waitForPickerClosed, rowSel, pickerRows, countRequests,
} from '../lib/page.mjs';

// Each row's time as shown: {text, colour} (null when it shows none), by data-id.
const times = (page) =>
  page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#picker-list .node-row')].map((r) => {
    const lat = r.querySelector('.lat');
    return [r.dataset.id, lat ? { text: lat.textContent.trim(), colour: [...lat.classList].find((c) => c.startsWith('lat-')) } : null];
  })));

const ms = (t) => Number(/^(\d+) ms$/.exec(t?.text ?? '')?.[1] ?? NaN);

// The picker's list scrolled to its top or its end (where the late and silent nodes are).
const scrollList = (page, end) => page.$eval('#picker-list', (l, e) => { l.scrollTop = e ? l.scrollHeight : 0; }, end);

async function measure(page) {
  await page.click('#latency-test');
  await waitUntil(page, () => document.querySelector('#latency-test').disabled, undefined, 'the test running');
  assert.equal(await page.textContent('#latency-test-text'), '测速中…');
  await waitUntil(page, () => !document.querySelector('#latency-test').disabled, undefined, 'the test finished', 15000);
}

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  const n = facts.nodes;
  const asked = countRequests(page, '/v1/node_latency');

  await open(page, url);
  await signIn(page, facts);
  await openPicker(page);
  // Nothing measured yet: no times, the service's order with its country heads.
  assert.deepEqual(Object.values(await times(page)).filter(Boolean), []);
  const serviceOrder = await pickerRows(page);
  assert.equal(serviceOrder.length, 1 + 11);

  await measure(page);
  assert.equal(asked.n, 1, 'one request measures every node');
  const t = await times(page);
  // The nodes on v2ray's port answer at once (green), "slow" after 250 ms (orange), "slower"
  // after 700 ms (red), "silent" never.
  for (const key of ['free', 'load49', 'load80', 'full', 'vip', 'markup']) {
    assert.equal(t[n[key].id]?.colour, 'lat-green', `${key}: ${JSON.stringify(t[n[key].id])}`);
    assert.ok(ms(t[n[key].id]) >= 1 && ms(t[n[key].id]) < 150, `${key}: ${JSON.stringify(t[n[key].id])}`);
  }
  assert.equal(t[n.slow.id]?.colour, 'lat-orange', JSON.stringify(t[n.slow.id]));
  assert.ok(ms(t[n.slow.id]) >= 250 && ms(t[n.slow.id]) < 400, JSON.stringify(t[n.slow.id]));
  assert.equal(t[n.slower.id]?.colour, 'lat-red', JSON.stringify(t[n.slower.id]));
  assert.ok(ms(t[n.slower.id]) >= 700, JSON.stringify(t[n.slower.id]));
  assert.deepEqual(t[n.silent.id], { text: '超时', colour: 'lat-none' });
  // The time sits beside the load, which stays as it was.
  assert.deepEqual(await page.$$eval(`${rowSel(n.load80.id)} > span`, (s) => s.slice(-2).map((e) => e.textContent.trim())),
    [t[n.load80.id].text, '80%']);
  // The automatic row: the fastest node that may be picked ("full" and "vip" may not).
  const usable = ['free', 'load80', 'load50', 'load49', 'markup', 'slow', 'slower'].map((k) => ms(t[n[k].id]));
  assert.equal(ms(t.auto), Math.min(...usable), `auto: ${JSON.stringify(t.auto)}`);
  await shot('light');
  await scrollList(page, true);
  await shot('light-end');
  await scrollList(page, false);

  // Sorted by time: one list, fastest first, the silent node after every time; and back.
  await page.check('#latency-sort');
  const sorted = await pickerRows(page);
  assert.equal(sorted[0], 'auto');
  assert.deepEqual([...sorted].sort(), [...serviceOrder].sort(), 'the same rows');
  assert.equal(await page.$$eval('#picker-list .country-head', (h) => h.length), 0);
  const shown = sorted.slice(1).map((id) => t[id]);
  const numbers = shown.filter((x) => x?.text !== '超时').map(ms);
  assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), `times in order: ${JSON.stringify(shown)}`);
  assert.equal(sorted.at(-1), n.silent.id, 'the node that never answered comes last');
  assert.ok(sorted.indexOf(n.slower.id) > sorted.indexOf(n.slow.id) && sorted.indexOf(n.slow.id) > sorted.indexOf(n.free.id));
  await shot('sorted-light');
  await scrollList(page, true);
  await shot('sorted-light-end');
  await page.uncheck('#latency-sort');
  assert.deepEqual(await pickerRows(page), serviceOrder);

  // The results stay while the picker is closed and opened again.
  await page.click('#picker-back');
  await waitForPickerClosed(page);
  await openPicker(page);
  assert.deepEqual(await times(page), t);

  // The dark theme, sorted.
  await page.click('#picker-back');
  await waitForPickerClosed(page);
  await chooseTheme(page, 'dark');
  await page.click('#nav-home');
  await waitForPage(page, 'home');
  await openPicker(page);
  await page.check('#latency-sort');
  await shot('sorted-dark');
  await scrollList(page, true);
  await shot('sorted-dark-end');
  await page.uncheck('#latency-sort');
  await scrollList(page, true);
  await shot('dark-end');

  // The node list changes (a node moves to another port): the results go at the next refresh.
  await world.moveNode('slow', 444);
  await page.click('#picker-back');
  await waitForPickerClosed(page);
  await openPicker(page);  // loads the nodes again
  await waitUntil(page, () => !document.querySelector('#picker-list .lat'), undefined, 'no times after the list changed');

  // Measured again, then 5 minutes later (the page's clock moved on): gone.
  await measure(page);
  assert.equal(asked.n, 2);
  assert.ok(await page.$('#picker-list .lat'), 'times after the second test');
  await page.evaluate(() => { const real = Date.now; Date.now = () => real() + 5 * 60000 + 1000; });
  await page.fill('#picker-search', '');  // redraws the list
  await page.dispatchEvent('#picker-search', 'input');
  await waitUntil(page, () => !document.querySelector('#picker-list .lat'), undefined, 'no times 5 minutes later');
}

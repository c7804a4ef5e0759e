// What the connected page tells beyond the ring: the exit address in the current-line card
// (asked once per connect, "--" until known, gone when disconnected), the last minute of speeds
// drawn in the traffic card (only while the home page is shown), and the local proxies' addresses
// on the route page, each copied by its button.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import { chooseTheme } from '../lib/account.mjs';
import {
  open, signIn, text, waitUntil, waitForPage, waitForRing, waitForToast, waitForToastGone, openPicker, waitForPickerClosed, rowSel,
  countRequests, status,
} from '../lib/page.mjs';

// The graph's lines as points [[x, y], ...] in its 120 x 36 box (y grows downwards).
const graphLine = (page, id) =>
  page.evaluate((i) => (document.getElementById(i).getAttribute('points') || '').trim().split(/\s+/).filter(Boolean)
    .map((p) => p.split(',').map(Number)), id);
const raised = (points) => points.some(([, y]) => y < 34);

async function goHome(page) {
  await page.click('#nav-home');
  await waitForPage(page, 'home');
}

// The proxies' list in view, no message over it.
async function showProxies(page) {
  await page.$eval('#proxy-list', (e) => e.scrollIntoView({ block: 'end' }));
  await waitForToastGone(page);
}

async function leaveRoutes(page) {
  await page.click('#route-back');
  await waitForPage(page, 'home');
}

async function openRoutes(page) {
  await goHome(page);
  await page.click('#route-card');
  await waitForPage(page, 'routeset');
}

export async function run({ page, context, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  const exitAsks = countRequests(page, '/v1/test_ip');
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });

  await open(page, url);
  await signIn(page, facts);
  // Disconnected: no exit address, flat lines.
  assert.equal(await page.isVisible('#exit-box'), false);
  await waitUntil(page, () => document.getElementById('graph-down').getAttribute('points') === '0,35 120,35', undefined,
    'the flat download line');

  // ---- the exit address: once per connect
  await openPicker(page);
  await page.click(rowSel(facts.nodes.free.id));
  await waitForPickerClosed(page);
  await page.click('#power-btn');
  await waitForRing(page, 'on', 25000);
  assert.equal(await page.isVisible('#exit-box'), true);
  assert.ok(['--', facts.exit_ip].includes(await text(page, '#exit-ip')), `"--" until it is known: ${await text(page, '#exit-ip')}`);
  await waitUntil(page, (ip) => document.getElementById('exit-ip').textContent === ip, facts.exit_ip, `the exit address ${facts.exit_ip}`);
  assert.equal(await text(page, '#exit-box small'), '出口 IP');
  const polls = countRequests(page, '/v1/status');
  await page.waitForTimeout(2500);
  assert.ok(polls.n >= 2, `only ${polls.n} status polls in 2.5 s`);
  assert.equal(exitAsks.n, 1, 'the exit address is asked once per connect, not per poll');

  // ---- the traffic graph: curl through the node, the lines rise; nothing drawn on another page
  const down = await world.traffic({ down: 3 << 20, rate: 384 << 10 });
  const up = await world.traffic({ up: 1 << 20, rate: 128 << 10 });
  await waitUntil(page, () => {
    const pts = (document.getElementById('graph-down').getAttribute('points') || '').trim().split(/\s+/);
    return pts.length >= 3 && pts.some((p) => Number(p.split(',')[1]) < 34);
  }, undefined, 'the download line risen with the traffic', 15000);
  await waitUntil(page, () => (document.getElementById('graph-up').getAttribute('points') || '').trim().split(/\s+/)
    .some((p) => Number(p.split(',')[1]) < 34), undefined, 'the upload line risen with the traffic', 15000);
  const line = await graphLine(page, 'graph-down');
  assert.ok(line.every(([x, y]) => x >= 0 && x <= 120 && y >= 0 && y <= 36), JSON.stringify(line));
  assert.deepEqual(line.map(([x]) => x), [...line.map(([x]) => x)].sort((a, b) => a - b), 'points from left to right');
  await shot('home-light');
  await chooseTheme(page, 'dark');
  await goHome(page);
  await waitUntil(page, () => (document.getElementById('graph-down').getAttribute('points') || '').split(/\s+/).length >= 3,
    undefined, 'the graph drawn again');
  await shot('home-dark');

  // On the route page the polls go on but the graph is not drawn.
  await page.click('#route-card');
  await waitForPage(page, 'routeset');
  const frozen = await graphLine(page, 'graph-down');
  const pollsBefore = polls.n;
  await page.waitForTimeout(2500);
  assert.ok(polls.n > pollsBefore, 'the status polls go on while connected');
  assert.deepEqual(await graphLine(page, 'graph-down'), frozen, 'nothing drawn while the home page is not shown');

  // ---- the local proxies' addresses, each with its copy button (dark theme still)
  await waitUntil(page, () => document.querySelectorAll('#proxy-list [data-proxy]').length === 2, undefined, 'two proxies listed');
  const listed = () => page.$$eval('#proxy-list [data-proxy]', (rows) => rows.map((r) => [r.dataset.proxy, r.querySelector('.proxy-addr').textContent]));
  assert.deepEqual(await listed(), [['socks', facts.socks_addr], ['http', facts.http_addr]]);
  assert.equal((await status(page)).socks_addr, facts.socks_addr);
  // The extra listener switched on: listed too; its own address field stays as it is.
  await page.fill('#socks5-addr', facts.spare_addr);
  await page.press('#socks5-addr', 'Enter');
  await waitForToast(page, '已保存监听地址');
  await page.check('#sw-socks5');
  await waitForToast(page, 'SOCKS5 代理已开启');
  await waitUntil(page, () => document.querySelectorAll('#proxy-list [data-proxy]').length === 3, undefined, 'three proxies listed');
  assert.deepEqual(await listed(), [['socks', facts.socks_addr], ['http', facts.http_addr], ['socks5', facts.spare_addr]]);
  assert.equal(await page.inputValue('#socks5-addr'), facts.spare_addr);
  for (const [kind, addr] of await listed()) {
    await page.click(`#proxy-list [data-proxy="${kind}"] [data-copy]`);
    await waitForToast(page, '地址已复制');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), addr, `${kind} copied`);
  }
  await showProxies(page);
  await shot('routes-dark');
  await leaveRoutes(page);
  await chooseTheme(page, 'light');
  await openRoutes(page);
  await waitUntil(page, () => document.querySelectorAll('#proxy-list [data-proxy]').length === 3, undefined, 'three proxies listed');
  await showProxies(page);
  await shot('routes-light');
  // Off again: two.
  await page.uncheck('#sw-socks5');
  await waitForToast(page, 'SOCKS5 代理已关闭');
  await waitUntil(page, () => document.querySelectorAll('#proxy-list [data-proxy]').length === 2, undefined, 'two proxies listed again');

  // ---- disconnected: the exit address goes; connected again: asked again, once
  for (const id of [down, up]) assert.equal((await world.trafficDone(id)).exit, 0);
  await leaveRoutes(page);
  await page.click('#power-btn');
  await waitForRing(page, 'off', 15000);
  assert.equal(await page.isVisible('#exit-box'), false);
  await page.click('#power-btn');
  await waitForRing(page, 'on', 25000);
  await waitUntil(page, (ip) => document.getElementById('exit-ip').textContent === ip, facts.exit_ip, 'the exit address again');
  assert.equal(exitAsks.n, 2);

  // The phone layout: the card and the graph as they are there.
  await open(page, url + '/?mobile=1');
  await waitForPage(page, 'home');
  await waitForRing(page, 'on');
  await waitUntil(page, (ip) => document.getElementById('exit-ip').textContent === ip, facts.exit_ip, 'the exit address');
  const more = await world.traffic({ down: 2 << 20, rate: 384 << 10 });
  await waitUntil(page, () => (document.getElementById('graph-down').getAttribute('points') || '').trim().split(/\s+/)
    .some((p) => Number(p.split(',')[1]) < 34), undefined, 'the download line risen', 15000);
  await page.waitForTimeout(2000);
  await shot('home-phone');
  assert.equal((await world.trafficDone(more)).exit, 0);
}

// A user's main path: sign in through the form, pick a node, connect, see the connection and its
// traffic, switch nodes while connected, disconnect.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, signIn, text, waitUntil, waitForPage, waitForRing, waitForToast, waitForStatus, openPicker,
  waitForPickerClosed, rowSel, parseSpeed, parseTotal, failNextRequest, GATEWAY_DOWN,
} from '../lib/page.mjs';

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  const first = facts.nodes.free;
  const second = facts.nodes.load49;

  await open(page, url);
  assert.equal(await page.evaluate(() => performance.getEntriesByName('dv-first-status').length), 1);
  await waitForPage(page, 'login');
  assert.equal(await page.isVisible('#nav'), false, 'the bottom navigation on the sign-in page');
  await shot('sign-in');

  // The form's checks, the service's refusal, and a request that failed with its reason, in its
  // error line.
  const refusals = [
    { email: '', password: facts.password, err: '请输入邮箱' },
    { email: 'page-at-example.com', password: facts.password, err: '邮箱格式不正确' },
    { email: facts.email, password: '', err: '请输入密码' },
    { email: facts.email, password: 'not-the-password', err: '邮箱或密码错误' },
    { email: facts.email, password: facts.password, unreachable: true, err: '登录失败：' + GATEWAY_DOWN },
  ];
  for (const r of refusals) {
    if (r.unreachable) await failNextRequest(page, '/v1/acct/login');
    await page.fill('#login-email', r.email);
    await page.fill('#login-pass', r.password);
    await page.click('#login-btn');
    await waitUntil(page, (e) => document.querySelector('#login-err').textContent.trim() === e, r.err, `"${r.err}" under the form`);
    assert.equal(await page.evaluate(() => document.body.dataset.page), 'login');
  }
  await signIn(page, facts);
  assert.equal(await page.isVisible('#nav'), true, 'the bottom navigation on the home page');
  // "记住账号" is ticked at first: the address is kept for the next sign-in.
  assert.equal(await page.evaluate(() => localStorage.getItem('dv_email')), facts.email);
  assert.equal(await text(page, '#home-name'), facts.email.split('@')[0]);
  assert.equal(await text(page, '#home-kind'), '（普通用户）');
  await waitForRing(page, 'off');
  assert.equal(await text(page, '#state-text'), '未连接');
  assert.equal(await text(page, '#conn-timer'), '');
  await shot('home-off');

  // Pick a node: the pill names it, the page says what to do next.
  await openPicker(page);
  await page.click(rowSel(first.id));
  await waitForPickerClosed(page);
  assert.match(await text(page, '#pill-name'), new RegExp(first.name));
  await waitForToast(page, '已选择节点，点击连接', { err: false });

  // Connect: the ring, the state line and a running timer.
  await page.click('#power-btn');
  await waitForRing(page, 'on', 25000);
  assert.equal(await text(page, '#state-text'), '已连接');
  const started = await text(page, '#conn-timer');
  assert.match(started, /^\d{2}:\d{2}:\d{2}$/);
  await waitUntil(page, (t) => document.querySelector('#conn-timer').textContent.trim() !== t, started, 'the timer to run', 5000);
  assert.match(await text(page, '#conn-timer'), /^\d{2}:\d{2}:\d{2}$/);
  const st = await waitForStatus(page, (s) => s.connected.connected, 'connected');
  assert.equal(st.connected.bridge, first.name);

  // Traffic both ways through the node at once: both speeds show it, the total grows by at least
  // what went through.
  const totalBefore = parseTotal(await text(page, '#traffic-total'));
  assert.ok(!Number.isNaN(totalBefore), `total: ${await text(page, '#traffic-total')}`);
  const downBytes = 2 << 20;
  const upBytes = 1 << 20;  // the most the sink takes
  const down = await world.traffic({ down: downBytes, rate: 512 << 10 });
  const up = await world.traffic({ up: upBytes, rate: 256 << 10 });
  await waitUntil(
    page,
    () => {
      const shown = (sel, arrow) => {
        const m = new RegExp(`^${arrow} (\\d+\\.\\d+) [km]/s$`).exec(document.querySelector(sel).textContent.trim());
        return m ? Number(m[1]) : 0;
      };
      return shown('#speed-down', '↓') > 0 && shown('#speed-up', '↑') > 0;
    },
    undefined,
    'both speeds above zero while curl sends and receives',
    15000,
  );
  const downSpeed = parseSpeed(await text(page, '#speed-down'), '↓');
  const upSpeed = parseSpeed(await text(page, '#speed-up'), '↑');
  assert.ok(downSpeed > 0 && upSpeed > 0, `speeds: ${await text(page, '#speed-down')} ${await text(page, '#speed-up')}`);
  await shot('home-connected');
  for (const id of [down, up]) {
    const t = await world.trafficDone(id);
    assert.equal(t.exit, 0, `curl: ${t.output}`);
  }
  const wanted = totalBefore + (downBytes + upBytes) / 1024;
  await waitUntil(
    page,
    (w) => {
      const m = /^已用 ([\d,]+(?:\.\d)?)K$/.exec(document.querySelector('#traffic-total').textContent.trim());
      return m && Number(m[1].replaceAll(',', '')) >= w;
    },
    wanted,
    `a total of at least ${wanted}K`,
  );
  await waitUntil(page, () => /^↓ 0\.0 k\/s$/.test(document.querySelector('#speed-down').textContent.trim()),
    undefined, 'the download speed back at 0.0 k/s once the traffic stopped', 10000);

  // Another node while connected: the page disconnects and connects through the new one.
  await openPicker(page);
  await page.click(rowSel(second.id));
  await waitForPickerClosed(page);
  await waitForToast(page, '正在切换节点…');
  await waitForStatus(page, (s) => s.connected.connected && s.connected.bridge === second.name, `connected through ${second.name}`, 25000);
  await waitForRing(page, 'on', 25000);
  assert.match(await text(page, '#pill-name'), new RegExp(second.name));

  // Disconnect: "断开中…" until the ring's arc has swept back, then "未连接". Each frame is
  // recorded: the state line and where the arc is.
  await page.evaluate(() => {
    const frames = window.__ringFrames = [];
    const record = () => {
      frames.push([document.querySelector('#state-text').textContent.trim(),
        parseFloat(getComputedStyle(document.querySelector('#ring-arc')).strokeDashoffset)]);
      if (document.querySelector('#ring').dataset.state !== 'off' || frames.length < 2) requestAnimationFrame(record);
    };
    requestAnimationFrame(record);
  });
  await page.click('#power-btn');
  await waitForRing(page, 'off', 15000);
  assert.equal(await text(page, '#state-text'), '未连接');
  const frames = await page.evaluate(() => window.__ringFrames);
  assert.ok(frames.some(([t]) => t === '断开中…'), `"断开中…" never shown: ${JSON.stringify(frames.slice(0, 5))}`);
  const early = frames.filter(([t, at]) => t === '未连接' && at < 527);
  assert.deepEqual(early, [], '"未连接" while the arc still moved (offsets of those frames; it rests at 527.8)');
  assert.equal(await text(page, '#conn-timer'), '');
  await waitForStatus(page, (s) => !s.connected.connected, 'disconnected');
}

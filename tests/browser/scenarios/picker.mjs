// The node picker's cases: the order and state of every kind of row, loads in colour, rows that
// cannot be picked, search, markup in a node's name, "auto", and a load that changes.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, signIn, text, waitUntil, waitForToast, waitForToastGone, openPicker, waitForPickerClosed, rowSel,
  pickerRows, countRequests,
} from '../lib/page.mjs';

// What a row shows: its classes, its state line and whether it carries the VIP tag.
const rowView = (page, id) =>
  page.evaluate((sel) => {
    const r = document.querySelector(sel);
    if (!r) return null;
    const state = r.querySelector('.node-state');
    return {
      dim: r.classList.contains('dim'),
      state: state?.textContent.trim() ?? null,
      colour: ['load-red', 'load-orange', 'load-green'].filter((c) => state?.classList.contains(c)),
      vip: !!r.querySelector('.vip-tag'),
      name: r.querySelector('.node-name')?.textContent ?? null,
    };
  }, rowSel(id));

export async function run({ page, url, control, shot }) {
  const world = worldControl(control);
  const facts = await world.facts();
  const n = facts.nodes;
  const selects = countRequests(page, '/v1/select_node');

  await open(page, url);
  await signIn(page, facts);
  await openPicker(page);
  await shot('picker');

  // Countries by weight, each with its nodes; the automatic row first.
  assert.deepEqual(await pickerRows(page), ['auto', ...['free', 'vip', 'nocred', 'full', 'load80', 'load50', 'load49', 'markup'].map((k) => n[k].id)]);
  assert.deepEqual(
    await page.$$eval('#picker-list .country-head', (hs) => hs.map((h) => h.textContent.trim())),
    ['香港 · 3 个节点', '日本 · 3 个节点', '新加坡 · 2 个节点'],
  );
  // A new account's selection is "auto".
  assert.equal((await rowView(page, 'auto')).state, '已选');

  // Each row's state.
  const cases = [
    { key: 'free', dim: false, state: '选择', colour: [] },
    { key: 'vip', dim: true, state: '需 VIP', colour: [], vip: true },
    { key: 'nocred', dim: true, state: '无时长', colour: [] },   // "available" 1 without a credential
    { key: 'full', dim: true },
    { key: 'load80', dim: false, state: '80%', colour: ['load-red'] },
    { key: 'load50', dim: false, state: '50%', colour: ['load-orange'] },
    { key: 'load49', dim: false, state: '49%', colour: ['load-green'] },
  ];
  for (const c of cases) {
    const v = await rowView(page, n[c.key].id);
    assert.ok(v, `no row for ${c.key}`);
    assert.equal(v.dim, c.dim, `${c.key} greyed: ${JSON.stringify(v)}`);
    if (c.state !== undefined) assert.equal(v.state, c.state, `${c.key} state: ${JSON.stringify(v)}`);
    if (c.colour !== undefined) assert.deepEqual(v.colour, c.colour, `${c.key} colour: ${JSON.stringify(v)}`);
    assert.equal(v.vip, !!c.vip, `${c.key} VIP tag: ${JSON.stringify(v)}`);
  }

  // A name that is markup is shown as text and runs nothing.
  const markup = await rowView(page, n.markup.id);
  assert.match(markup.name, /<img src=x onerror="window.__pwned=1">/);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Rows that cannot be picked say why and ask the service nothing.
  const refused = [
    { key: 'full', msg: '该节点已满载，请选择其他节点' },
    { key: 'vip', msg: '该节点仅限 VIP 会员使用，请购买VIP会员' },
    { key: 'nocred', msg: '您已经没有时长，请购买VIP会员' },
  ];
  for (const c of refused) {
    await page.click(rowSel(n[c.key].id));
    await waitForToast(page, c.msg, { err: true });
  }
  assert.equal(selects.n, 0, `select_node asked: ${selects.bodies}`);
  assert.ok(await page.evaluate(() => document.querySelector('#picker').classList.contains('open')));

  // Search: country code, English name, node name (trimmed, any case); nothing found.
  const searches = [
    { q: 'jp', rows: ['full', 'load80', 'load50'], heads: ['日本 · 3 个节点'] },
    { q: ' Singapore ', rows: ['load49', 'markup'], heads: ['新加坡 · 2 个节点'] },
    { q: '东京', rows: ['full', 'load80'], heads: ['日本 · 2 个节点'] },
    { q: 'zzz', rows: [], heads: [] },
  ];
  for (const s of searches) {
    await page.fill('#picker-search', s.q);
    const want = s.rows.map((k) => n[k].id);
    await waitUntil(
      page,
      (w) => JSON.stringify([...document.querySelectorAll('#picker-list .node-row')].map((r) => r.dataset.id)) === w,
      JSON.stringify(want),
      `the rows ${JSON.stringify(want)} for "${s.q}"`,
    );
    assert.deepEqual(await page.$$eval('#picker-list .country-head', (hs) => hs.map((h) => h.textContent.trim())), s.heads);
    if (!s.rows.length) assert.equal(await text(page, '#picker-list .picker-empty'), '没有匹配的节点');
  }
  await page.fill('#picker-search', '');
  await waitUntil(page, () => !!document.querySelector('#picker-list .node-row[data-id="auto"]'), undefined, 'the automatic row back');

  // A node picked while disconnected: the page says what to do next; the list marks it.
  await page.click(rowSel(n.load50.id));
  await waitForPickerClosed(page);
  await waitForToast(page, '已选择节点，点击连接', { err: false });
  assert.match(await text(page, '#pill-name'), new RegExp(n.load50.name));
  await openPicker(page);
  assert.equal((await rowView(page, 'auto')).state, '负载+延迟');
  assert.equal((await rowView(page, n.load50.id)).state, '50% 已选');
  // Picking it again only closes the picker.
  await page.click(rowSel(n.load50.id));
  await waitForPickerClosed(page);
  assert.equal(selects.n, 1);
  await openPicker(page);

  // "auto" while disconnected: picked quietly.
  await waitForToastGone(page);
  await page.click(rowSel('auto'));
  await waitForPickerClosed(page);
  assert.equal(await text(page, '#pill-name'), '智能线路');
  assert.deepEqual(selects.bodies.map((b) => JSON.parse(b)), [{ id: n.load50.id }, { id: 'auto' }]);
  assert.equal(await page.evaluate(() => document.querySelector('#toast').classList.contains('show')), false,
    `a message after picking auto: ${await text(page, '#toast')}`);

  // A node that filled up since is shown full when the picker opens again; Escape closes it.
  await world.setLoad('load49', 100);
  await openPicker(page);
  await waitUntil(page, (sel) => document.querySelector(sel)?.classList.contains('dim'), rowSel(n.load49.id),
    'the node now full greyed');
  assert.equal((await rowView(page, 'auto')).state, '已选');
  await page.keyboard.press('Escape');
  await waitForPickerClosed(page);

  // Flags as the service may send them: one without the SVG namespace is still drawn as its
  // picture; one that does not load as a picture shows the country's coloured badge instead.
  await page.route((u) => u.pathname === '/v1/acct/nodes', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    for (const c of body.data.countries) {
      if (c.code === 'HK') c.flag_svg = c.flag_svg.replace(/\sxmlns="[^"]*"/, '');
      if (c.code === 'SG') c.flag_svg = '<svg xmlns="http://www.w3.org/2000/svg"><rect width="30" height="20" fill="#ef3340"></svg>';
    }
    await route.fulfill({ response: res, json: body });
  });
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/v1/acct/nodes');
  await openPicker(page);
  await answered;
  // (The list is drawn from that answer once the badge shows.)
  await waitUntil(page, (sel) => document.querySelector(sel + ' .flag').textContent === 'SG', rowSel(n.load49.id),
    'the badge "SG" in place of a flag that does not load', 5000);
  await waitUntil(page, (sel) => {
    const img = document.querySelector(sel + ' .flag img');
    return !!img && img.complete && img.naturalWidth > 0;
  }, rowSel(n.free.id), 'the flag without its namespace drawn as its picture', 5000);
  const sg = await page.evaluate((sel) => {
    const f = document.querySelector(sel + ' .flag');
    return { pictures: f.querySelectorAll('img').length, background: f.style.background };
  }, rowSel(n.load49.id));
  assert.deepEqual(sg, { pictures: 0, background: 'rgb(48, 164, 108)' }, 'the badge and its colour');  // SG: green
  await page.unroute((u) => u.pathname === '/v1/acct/nodes');
  await page.keyboard.press('Escape');
  await waitForPickerClosed(page);
}

// The account centre's member pages: the daily check-in and its mark over reloads, binding an
// invitation code (a click only arms the button), the referral page and its invitees, a ticket
// submitted and answered, help articles whose HTML tries to run code or to reach the control
// API, and the profile.
import assert from 'node:assert/strict';
import { worldControl } from '../lib/world.mjs';
import {
  open, ready, signIn, status, text, waitUntil, waitForPage, waitForToast, waitForToastGone, countRequests,
  failNextRequest, GATEWAY_DOWN,
} from '../lib/page.mjs';
import { openAccountCentre, openSub, waitForLine, leafTexts } from '../lib/account.mjs';

async function reloadPage(page) {
  await page.reload({ waitUntil: 'load' });
  await ready(page);
}

const checkinText = (page) => text(page, '#checkin-btn');
// "YYYY-MM-DD HH:MM:SS" as milliseconds (local time, as the service writes it).
const parseLocal = (t) => { const [d, h] = t.split(' '); return new Date(`${d}T${h}`).getTime(); };
const subTitle = (page) => text(page, '#sub-title');

export async function run({ page, context, url, control, shot, refused }) {
  const world = worldControl(control);
  const facts = await world.facts();
  const checkins = countRequests(page, '/v1/acct/checkin');
  const binds = countRequests(page, '/v1/acct/bind_invite');

  await open(page, url);
  await signIn(page, facts);
  const me = await world.account();

  // ---- the check-in
  assert.equal(await page.isVisible('#checkin-btn'), true, 'no check-in button for a user who is not VIP');
  assert.equal(await checkinText(page), '签到领时长');
  // A request that fails says why, and checks nobody in.
  await failNextRequest(page, '/v1/acct/checkin');
  await page.click('#checkin-btn');
  await waitForToast(page, '签到失败：' + GATEWAY_DOWN, { err: true });
  assert.equal(await checkinText(page), '签到领时长');
  await waitForToastGone(page);
  await page.click('#checkin-btn');
  await waitForToast(page, '签到成功，获得 1 小时时长', { err: false });
  assert.equal(await checkinText(page), '今日已签到 ✓');
  // One hour, as the page says (the user's time runs into the future here).
  const extended = (await world.account()).expire_time;
  assert.ok(parseLocal(me.expire_time) > Date.now(), `the world's user has no time left: ${me.expire_time}`);
  assert.equal(parseLocal(extended) - parseLocal(me.expire_time), 3600 * 1000, `${me.expire_time} became ${extended}`);
  await waitUntil(page, (e) => document.querySelector('#home-expire').textContent.trim() === e, extended, `the expiry ${extended}`);
  await shot('home-checked-in');
  // The same day, after a reload: checked in, whether or not the service still says so.
  for (const serviceSays of [true, false]) {
    if (!serviceSays) await world.newDay();
    await reloadPage(page);
    await waitForPage(page, 'home');
    assert.equal(await checkinText(page), '今日已签到 ✓', `after a reload (the service reports it: ${serviceSays})`);
  }
  await waitForToastGone(page);
  const before = checkins.n;
  await page.click('#checkin-btn');
  await waitForToast(page, '今日已签到');
  assert.equal(checkins.n, before, 'checked in twice on one day');
  // The page's next day: the button offers the check-in again, and it works.
  await page.evaluate((id) => localStorage.setItem('dv_checkin_' + id, '2000-01-01'), me.id);
  await reloadPage(page);
  await waitUntil(page, () => document.querySelector('#checkin-btn').textContent.trim() === '签到领时长', undefined, 'the check-in offered again');
  await page.click('#checkin-btn');
  await waitForToast(page, '签到成功，获得 1 小时时长', { err: false });
  assert.equal(await checkinText(page), '今日已签到 ✓');

  // ---- binding an invitation code
  const friendCode = await world.addAccount('friend@example.com', 'friend-pass-1');
  await openSub(page, 'bind', '绑定邀请码');
  await waitUntil(page, () => !!document.querySelector('#bind-code'), undefined, 'the binding form');
  assert.match(await text(page, '#sub-panel'), /绑定邀请码后，双方各得 1 天 VIP 时长/);
  const bindButton = () => text(page, '#bind-btn');
  for (const c of [
    { code: '', err: '请输入邀请码' },
    { code: ` ${me.invite_code.toLowerCase()} `, err: '不能绑定自己的邀请码' },
  ]) {
    await page.fill('#bind-code', c.code);
    await page.click('#bind-btn');
    await waitForLine(page, 'bind-err', c.err, { ok: false });
    assert.equal(await bindButton(), '绑定');
  }
  // An unknown code: armed by the first click, sent by the second, refused by the service.
  await page.fill('#bind-code', 'nosuch 1');
  await page.click('#bind-btn');
  assert.equal(await bindButton(), '确认绑定 NOSUCH1（不可更改）');
  await page.click('#bind-btn');
  await waitForLine(page, 'bind-err', '邀请码不存在', { ok: false });
  assert.equal(binds.bodies.at(-1), JSON.stringify({ code: 'NOSUCH1' }));
  // A request that fails says why.
  await page.click('#bind-btn');
  await failNextRequest(page, '/v1/acct/bind_invite');
  await page.click('#bind-btn');
  await waitForLine(page, 'bind-err', '绑定失败：' + GATEWAY_DOWN, { ok: false });
  // The friend's code: a click arms the button for 5 s; once it has fallen back, a click only
  // arms it again; a second click while armed binds.
  await page.fill('#bind-code', ` ${friendCode.toLowerCase()}`);
  const sent = binds.n;
  const armed = `确认绑定 ${friendCode}（不可更改）`;
  await page.click('#bind-btn');
  assert.equal(await bindButton(), armed);
  await shot('sub-bind');
  await waitUntil(page, () => document.querySelector('#bind-btn').textContent.trim() === '绑定', undefined,
    'the armed button to fall back to "绑定"', 15000);
  await page.click('#bind-btn');
  assert.equal(await bindButton(), armed);
  assert.equal(binds.n, sent, 'a click after the armed time ran out bound the code');
  await page.click('#bind-btn');
  await waitForToast(page, '绑定成功，双方各得 1 天 VIP 时长', { err: false });
  assert.equal(binds.bodies.at(-1), JSON.stringify({ code: friendCode }));
  await waitForPage(page, 'user');  // back to the account centre a moment later
  const bound = await world.account();
  assert.equal(bound.invite_bound, 1);
  await waitUntil(page, () => document.querySelector('#user-kind').textContent.trim() === 'VIP会员', undefined, 'the account shown as VIP');
  assert.equal(await page.isVisible('#row-bind'), false, '"绑定邀请码" offered once a code is bound');
  await reloadPage(page);
  await openAccountCentre(page);
  assert.equal(await page.isVisible('#row-bind'), false, '"绑定邀请码" offered after a reload once a code is bound');

  // ---- the referral page and its invitees
  const invitees = Array.from({ length: 12 }, (_, i) => ({
    name: `friend${String(i + 1).padStart(2, '0')}`, invited_at: `2026-11-${String(i + 1).padStart(2, '0')} 10:00:00`, reward: '3.00',
  }));
  await world.addRecords('invitees', invitees);
  await world.addRecords('rewards', [{ amount: '9.00' }, { amount: '6.50' }]);
  await openSub(page, 'invite', '邀请用户返利');
  await waitUntil(page, (c) => document.querySelector('#invite-code')?.textContent.trim() === c, me.invite_code, 'my code');
  const panelText = await text(page, '#sub-panel');
  for (const part of ['查看邀请记录（12）', '累计成功邀请：12 人 ›', '累计返利：¥15.50', '返利余额 ¥0.00',
    '邀请好友注册并绑定推荐码，双方各得 1 天 VIP 时长；', '好友每次充值，您将获得充值金额 30% 的返利金额；',
    '返利金额可直接购买 VIP 会员；', '返利余额长期有效，永不过期。']) {
    assert.ok(panelText.includes(part), `the referral page lacks "${part}": ${panelText}`);
  }
  const share = await text(page, '#share-text');
  assert.match(share, new RegExp(`^我正在使用Dorvinet，官网 http://127\\.0\\.0\\.1:\\d+/r/${me.invite_code}\\?code=${me.invite_code}，绑定我的推荐码 ${me.invite_code}，双方各得 1 天 VIP 时长，畅连专线，解锁全球网络。$`));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  await page.click('#sub-panel button.primary');  // "点击复制"
  await waitForToast(page, '推荐码已复制', { err: false });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), me.invite_code);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot('sub-invite');
  await page.click('#sub-panel button.link');  // "查看邀请记录（12）"
  await waitUntil(page, () => document.querySelector('#sub-title').textContent.trim() === '邀请记录', undefined, 'the invitees');
  const rows = () => leafTexts(page, '#sub-panel .list-row');
  const pager = () => page.evaluate(() => document.querySelector('#sub-panel .pager span')?.textContent.trim() ?? null);
  await waitUntil(page, () => document.querySelectorAll('#sub-panel .list-row').length === 10, undefined, 'ten invitees');
  assert.equal(await text(page, '#sub-count'), '共邀请 12 人');
  assert.equal(await pager(), '1 / 2');
  // Newest first: the last record added is listed first.
  assert.deepEqual((await rows())[0], ['F', 'friend12', '2026-11-12 10:00:00', '+¥3.00']);
  await shot('sub-invitees');
  await page.click('#sub-panel .pager button:last-child');
  await waitUntil(page, () => document.querySelectorAll('#sub-panel .list-row').length === 2, undefined, 'the second page of invitees');
  assert.equal(await pager(), '2 / 2');
  assert.deepEqual(await rows(), [['F', 'friend02', '2026-11-02 10:00:00', '+¥3.00'], ['F', 'friend01', '2026-11-01 10:00:00', '+¥3.00']]);
  await page.click('#sub-back');
  await waitUntil(page, () => document.querySelector('#sub-title').textContent.trim() === '邀请用户返利', undefined, 'back to the referral page');

  // ---- a ticket, submitted and answered
  await openSub(page, 'ticket', '提交工单');
  assert.equal(await page.isVisible('#sub-link'), true, 'no "工单列表" link on the ticket form');
  for (const c of [
    { title: '连', content: '节点一直连接超时。', err: '标题请写 2 个字以上' },
    { title: '无法连接东京节点', content: '  超时 ', err: '内容请写 5 个字以上' },
  ]) {
    await page.fill('#tk-title', c.title);
    await page.fill('#tk-content', c.content);
    await page.click('#tk-btn');
    await waitForLine(page, 'tk-err', c.err, { ok: false });
  }
  await shot('sub-ticket');
  const ticket = { title: '无法连接东京节点', content: '昨晚十点起东京 02 一直连接超时。' };
  await page.fill('#tk-title', ticket.title);
  await page.fill('#tk-content', ticket.content);
  // A request that fails says why and keeps what was written.
  await failNextRequest(page, '/v1/acct/ticket');
  await page.click('#tk-btn');
  await waitForLine(page, 'tk-err', '提交失败：' + GATEWAY_DOWN, { ok: false });
  assert.equal(await page.inputValue('#tk-title'), ticket.title);
  await page.click('#tk-btn');
  await waitForToast(page, '工单已提交，客服会尽快处理', { err: false });
  await waitUntil(page, () => document.querySelector('#sub-title').textContent.trim() === '工单列表', undefined, 'the ticket list');
  await waitUntil(page, () => document.querySelectorAll('#sub-panel .panel-card').length === 1, undefined, 'one ticket listed');
  assert.equal(await text(page, '#sub-count'), '共 1 条');
  assert.equal(await text(page, '#sub-panel .group-title'), '我的工单', 'the list without its name');
  const card = () => page.$eval('#sub-panel .panel-card', (c) => [...c.children].map((e) => e.textContent.trim()));
  let shown = await card();
  assert.equal(shown[0], ticket.title + '待处理');
  assert.equal(shown[1], ticket.content);
  assert.equal(shown.length, 3, `a reply before there is one: ${shown}`);
  await world.replyTicket(1, '已为您调整线路，请重新连接试试。');
  await page.click('#sub-refresh');
  await waitForToast(page, '已刷新', { err: false });
  shown = await card();
  assert.equal(shown[0], ticket.title + '已回复');
  assert.match(shown[3], /^客服回复 · \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}已为您调整线路，请重新连接试试。$/);
  await shot('sub-tickets');
  await page.click('#sub-back');
  await waitUntil(page, () => document.querySelector('#sub-title').textContent.trim() === '提交工单', undefined, 'back to the ticket form');

  // ---- help articles: pictures and links that lead back to this machine are shown without them,
  // and the client keeps running (a picture of the control API's quit once stopped it)
  const self = new URL(url);
  const port = self.port;
  const homeward = [
    `${self.origin}/v1/quit`, 'http:/v1/quit', `http://localhost:${port}/v1/quit`, `http://2130706433:${port}/v1/quit`,
    `http://0x7f.1:${port}/v1/quit`, `http://[::1]:${port}/v1/quit`, `http://[::ffff:127.0.0.1]:${port}/v1/quit`,
    `http://0.0.0.0:${port}/v1/quit`,
  ];
  // One picture from the web (answered here, as the world has no web of pictures) and one inline:
  // both must still show under the page's security policy.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  await page.route('http://pictures.dorvinet.example/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: png }));
  const homewardArticle = homeward.map((u, i) => `<img src="${u}" alt="回环${i}"><a href="${u}">本机链接${i}</a>`).join('') +
    '<img src="http://pictures.dorvinet.example/dot.png" alt="网图">' +
    `<img src="data:image/png;base64,${png.toString('base64')}" alt="内嵌图">`;
  await world.setArticles([
    { id: 1, title: '如何连接节点', content: '<p>正文</p>', created_at: '2026-11-01 10:00:00', updated_at: '' },
    { id: 3, title: '图片指向本机', content: homewardArticle, created_at: '2026-11-06 08:00:00', updated_at: '' },
  ]);
  const quits = countRequests(page, '/v1/quit');
  await openSub(page, 'help', '常见问题');
  await waitUntil(page, () => !!document.querySelector('#sub-panel [data-article="3"]'), undefined, 'the new article listed');
  await page.click('#sub-panel [data-article="3"]');
  await waitUntil(page, () => !!document.querySelector('#article-body'), undefined, 'the article with pictures');
  await waitUntil(page, () => [...document.querySelectorAll('#article-body img')].every((i) => i.complete), undefined, 'the pictures settled');
  const pictures = await page.$$eval('#article-body img', (is) => is.map((i) => ({ alt: i.alt, shown: i.naturalWidth > 0 })));
  assert.deepEqual(pictures, [{ alt: '网图', shown: true }, { alt: '内嵌图', shown: true }]);
  assert.deepEqual(await page.$$eval('#article-body a', (as) => as.map((a) => a.getAttribute('href'))), []);
  assert.equal(await page.$eval('#article-body', (b) => b.textContent), homeward.map((u, i) => `本机链接${i}`).join(''));
  // A quit answers and stops the client 200 ms later: well past that, it still answers.
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(quits.n, 0, 'the article made requests to /v1/quit');
  assert.equal((await status(page)).mode, 'socks', 'the client no longer answers');
  assert.deepEqual(refused, [], 'the page\'s policy refused something of this article or the page');
  await page.click('#sub-panel > button.link');
  await waitUntil(page, () => document.querySelectorAll('#sub-panel [data-article]').length === 2, undefined, 'the list again');

  // ---- and the service's HTML shown without anything in it that runs
  const hostile = [
    '<p id="intro">正文<b onclick="window.__articleRan=\'onclick\'">加粗</b></p>',
    '<script>window.__articleRan = \'script\'</script>',
    // An address that refuses: the picture fails to load, so a handler left on it would run.
    '<img src="http://127.0.0.1:9/none.png" onerror="window.__articleRan=\'onerror\'" alt="图">',
    '<a href="javascript:window.__articleRan=\'link\'">坏链接</a>',
    '<a href="https://www.dorvinet.example/help" onmouseover="window.__articleRan=\'hover\'">好链接</a>',
    '<svg onload="window.__articleRan=\'svg\'"><circle r="4"/></svg>',
    '<iframe srcdoc="<script>parent.__articleRan=\'iframe\'</script>"></iframe>',
    '<div style="position:fixed;inset:0" onfocus="window.__articleRan=\'focus\'" tabindex="0" autofocus>遮罩</div>',
  ].join('');
  await world.setArticles([
    { id: 1, title: '如何连接节点', content: '<h2>连接</h2><p>登录后在首页选择节点，点击<b>连接</b>即可。</p>', created_at: '2026-11-01 10:00:00', updated_at: '2026-12-01 09:30:00' },
    { id: 2, title: '一篇带脚本的文章', content: hostile, created_at: '2026-11-05 08:00:00', updated_at: '' },
  ]);
  await openSub(page, 'help', '常见问题');
  await waitUntil(page, () => document.querySelectorAll('#sub-panel [data-article]').length === 2, undefined, 'two articles listed');
  assert.deepEqual(await page.$$eval('#sub-panel [data-article]', (rs) => rs.map((r) => r.textContent.trim())),
    ['?如何连接节点', '?一篇带脚本的文章']);
  await shot('sub-help');
  // The article's own headings stay below its title; the header's back button, like "‹ 返回列表",
  // leads to the list.
  await page.click('#sub-panel [data-article="1"]');
  await waitUntil(page, () => !!document.querySelector('#article-body h2'), undefined, 'the first article');
  const sizes = await page.evaluate(() => ({
    title: parseFloat(getComputedStyle(document.querySelector('#article-body').parentElement.querySelector('h4')).fontSize),
    heading: parseFloat(getComputedStyle(document.querySelector('#article-body h2')).fontSize),
  }));
  assert.ok(sizes.heading < sizes.title, `the article's heading (${sizes.heading}px) not below its title (${sizes.title}px)`);
  await page.click('#sub-back');
  await waitUntil(page, () => document.querySelectorAll('#sub-panel [data-article]').length === 2, undefined, 'the list after the back button');
  assert.equal(await subTitle(page), '常见问题');
  await page.click('#sub-panel [data-article="2"]');
  await waitUntil(page, () => !!document.querySelector('#article-body'), undefined, 'the article');
  // The picture has failed to load (or was dropped) before anything is judged.
  await waitUntil(page, () => [...document.querySelectorAll('#article-body img')].every((i) => i.complete), undefined, 'the pictures settled');
  await page.hover('#article-body a[href]');
  await page.click('#article-body b');
  await page.getByText('坏链接').click();  // the javascript: link, kept as its text only
  const article = await page.evaluate(() => {
    const body = document.querySelector('#article-body');
    const withHandlers = [...body.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => /^on/i.test(a.name)));
    return {
      ran: window.__articleRan ?? null,
      dropped: ['script', 'iframe', 'svg', 'style'].filter((t) => body.querySelector(t)),
      handlers: withHandlers.map((e) => e.outerHTML),
      links: [...body.querySelectorAll('a')].map((a) => a.getAttribute('href')),
      styled: [...body.querySelectorAll('[style]')].length,
      text: body.textContent,
      date: body.parentElement.querySelector('.muted').textContent.trim(),
      title: body.parentElement.querySelector('h4').textContent.trim(),
    };
  });
  assert.equal(article.ran, null, `something in the article ran: ${article.ran}`);
  assert.deepEqual(article.dropped, [], `elements that should be gone: ${article.dropped}`);
  assert.deepEqual(article.handlers, []);
  assert.deepEqual(article.links, ['https://www.dorvinet.example/help']);
  assert.equal(article.styled, 0, 'a style attribute kept (it could cover the page)');
  assert.ok(article.text.includes('正文加粗') && article.text.includes('坏链接') && article.text.includes('好链接'), article.text);
  assert.equal(article.title, '一篇带脚本的文章');
  assert.equal(article.date, '2026-11-05');
  // Reading the article's markup met its event handlers, which the page's policy refused as well;
  // nothing else was refused.
  assert.ok(refused.length > 0 && refused.every((r) => r.startsWith('script-src-attr refused ')), refused.join('\n'));
  refused.length = 0;
  await shot('sub-article');
  await page.click('#sub-panel > button.link');  // "‹ 返回列表"
  await waitUntil(page, () => document.querySelectorAll('#sub-panel [data-article]').length === 2, undefined, 'the list again');

  // ---- the profile
  await openAccountCentre(page);
  await page.click('#user-card');
  await waitForPage(page, 'sub');
  assert.equal(await subTitle(page), '用户信息');
  const profile = await page.$$eval('#sub-panel .kv', (rows) => rows.map((r) => [...r.children].map((c) => c.textContent.trim())));
  assert.deepEqual(profile, [['类　型', 'VIP会员'], ['用户名', 'page'], ['邮　箱', facts.email], ['VIP到期', bound.expire_time_vip]]);
  await shot('sub-profile');
}

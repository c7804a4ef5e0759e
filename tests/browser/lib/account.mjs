// What the scenarios of the account screens, the shop and the languages do with the page,
// through the ids of its element contract.
import assert from 'node:assert/strict';
import { text, waitUntil, waitForPage } from './page.mjs';

const current = (page) => page.evaluate(() => document.body.dataset.page);

// Goes to the account centre: back out of sub-pages (each back button leads one level up), else
// through the bottom navigation.
export async function openAccountCentre(page) {
  for (let i = 0; i < 3 && (await current(page)) === 'sub'; i++) {
    const title = await text(page, '#sub-title');
    await page.click('#sub-back');
    await waitUntil(page, (t) => document.body.dataset.page !== 'sub' || document.querySelector('#sub-title').textContent.trim() !== t,
      title, `back from "${title}"`);
  }
  if ((await current(page)) !== 'user') await page.click('#nav-user');
  await waitForPage(page, 'user');
}

// Opens the account centre's sub-page `kind` (its data-sub row) and waits for its title.
export async function openSub(page, kind, title) {
  await openAccountCentre(page);
  await page.click(`[data-sub="${kind}"]`);
  await waitForPage(page, 'sub');
  await waitUntil(page, (t) => document.querySelector('#sub-title').textContent.trim() === t, title, `the sub-page "${title}"`);
}

// Waits until the form line `id` says `expected`; `ok` true: a confirmation (green), false: an
// error.
export async function waitForLine(page, id, expected, { ok } = {}) {
  await waitUntil(page, ([i, x]) => document.getElementById(i)?.textContent.trim() === x, [id, expected],
    `"${expected}" in #${id} (it says "${await text(page, '#' + id)}")`);
  if (ok !== undefined) {
    assert.equal(await page.evaluate((i) => document.getElementById(i).classList.contains('ok'), id), ok,
      `#${id} "${expected}" shown as ${ok ? 'an error' : 'a confirmation'}`);
  }
}

export const isOpen = (page, sel) => page.evaluate((s) => document.querySelector(s).classList.contains('open'), sel);

export async function waitForDialog(page, sel, open = true) {
  await waitUntil(page, ([s, o]) => document.querySelector(s).classList.contains('open') === o, [sel, open],
    `${sel} ${open ? 'open' : 'closed'}`);
}

// Chooses a language or theme in the account centre's selectors, as a user does.
export async function chooseLanguage(page, lang) {
  await openAccountCentre(page);
  await page.selectOption('#lang-select', lang);
  await waitUntil(page, (l) => document.documentElement.lang === (l === 'en' ? 'en' : l), lang, `the page in ${lang}`);
}
export async function chooseTheme(page, theme) {
  await openAccountCentre(page);
  await page.selectOption('#theme-select', theme);
}

// Every text of the document as a user or a screen reader gets it, in document order: each text
// node under the body (scripts and styles aside) and the placeholder, title and aria-label
// attributes, plus the document's title. Local times down to the minute are masked, since a
// page redrawn a minute later shows another estimate.
export function textSnapshot(page) {
  return page.evaluate(() => {
    const mask = (s) => s.replace(/\d{4}-\d{2}-\d{2} \d{2}:\d{2}/g, '<time>');
    const out = ['title ' + document.title];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
      acceptNode: (n) => (n.nodeType === 1 && (n.tagName === 'SCRIPT' || n.tagName === 'STYLE') ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
    });
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeType === 3) {
        if (n.nodeValue.trim()) out.push('text ' + mask(n.nodeValue));
        continue;
      }
      for (const a of ['placeholder', 'title', 'aria-label']) {
        if (n.hasAttribute(a)) out.push(`${a} ${mask(n.getAttribute(a))}`);
      }
    }
    return out;
  });
}

// The texts under `root` that still hold Chinese: text nodes and the attributes above, outside
// the parts marked as not translatable (the language selector, the site's address); only those
// shown unless `hidden`.
export function chineseLeft(page, root = 'body', { hidden = false } = {}) {
  return page.evaluate(([sel, all]) => {
    const han = /[\u3400-\u9fff\uff08\uff09]/;
    const skipped = (n) => !!n.closest('[translate="no"]');
    const visible = (e) => all || !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
    const left = [];
    const top = document.querySelector(sel);
    const walker = document.createTreeWalker(top, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let n = walker.currentNode; n; n = walker.nextNode()) {
      if (n.nodeType === 3) {
        const e = n.parentElement;
        if (e && han.test(n.nodeValue) && !skipped(e) && visible(e) && e.tagName !== 'SCRIPT' && e.tagName !== 'STYLE') {
          left.push(`#${e.id || e.className || e.tagName}: ${n.nodeValue.trim()}`);
        }
      } else if (n.nodeType === 1 && !skipped(n) && visible(n)) {
        for (const a of ['placeholder', 'title', 'aria-label']) {
          const v = n.getAttribute(a);
          if (v && han.test(v)) left.push(`#${n.id || n.tagName}[${a}]: ${v}`);
        }
      }
    }
    return left;
  }, [root, hidden]);
}

// The body's width beyond the window (0 when nothing sticks out sideways).
export const overflowX = (page) =>
  page.evaluate(() => Math.max(0, document.documentElement.scrollWidth - document.documentElement.clientWidth));

// The order cards the orders sub-page shows now: [{no, name, amount, rows: {label: value}}].
export const orderCards = (page) =>
  page.$$eval('#sub-panel .order', (cards) => cards.map((c) => {
    const top = c.querySelector('.top').children;
    const rows = {};
    for (const kv of c.querySelectorAll('.kv')) rows[kv.children[0].textContent.trim()] = kv.children[1].textContent.trim();
    return { no: rows['订单号'], name: top[0].textContent.trim(), amount: top[1].textContent.trim(), rows };
  }));

// The orders pager: {text: "2 / 5+", prev, next} (prev and next: enabled).
export const ordersPager = (page) =>
  page.evaluate(() => {
    const p = document.querySelector('#sub-panel .pager');
    if (!p) return null;
    return { text: p.children[1].textContent.trim(), prev: !p.firstChild.disabled, next: !p.lastChild.disabled };
  });

// The texts of the innermost elements of each element matching `sel`, in order:
// [["F", "friend12", "2026-11-12 10:00:00", "+¥3.00"], ...].
export const leafTexts = (page, sel) =>
  page.$$eval(sel, (els) => els.map((e) => [...e.querySelectorAll('*')].filter((c) => !c.children.length)
    .map((c) => c.textContent.trim()).filter((t) => t)));

// The page loads from the client as a user's browser gets it: its language, and Chinese text
// that renders in a CJK font rather than as empty boxes.
import assert from 'node:assert/strict';

export async function run({ page, url, shot }) {
  const response = await page.goto(url, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  // Chinese text renders in a real font: a character drawn in the page's font differs from the
  // empty box drawn for a code point no font has (U+E000, private use).
  const sameAsMissing = await page.evaluate(async () => {
    await document.fonts.ready;
    const pixels = (text) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const c = canvas.getContext('2d');
      c.font = `48px ${getComputedStyle(document.body).fontFamily}`;
      c.fillText(text, 4, 52);
      return Array.from(c.getImageData(0, 0, 64, 64).data).join(',');
    };
    return pixels('加') === pixels('\uE000');
  });
  assert.equal(sameAsMissing, false, 'Chinese characters render as empty boxes: no CJK font');
  await shot('loaded');
}

// Runs one browser scenario against the client's page in Debian's Chromium, headless, in a
// window of the native window's size. The C++ test that calls this has started the client and
// its stand-ins; a scenario only drives the page and checks what a user would see.
//
//   node run.mjs <scenario> <page URL> <folder for screenshots> [<test control URL>]
//
// A scenario exports run({ page, context, url, control, shot, refused }): `control` is the URL of
// the test's own control server through which the scenario changes the world (empty when the
// test has none); shot(name) saves a screenshot as <scenario>-<name>.png; `refused` lists what
// the page's security policy has refused so far ("<directive> refused <what>"): a scenario that
// shows hostile content may check and empty it, anything left in it at the end fails the run.
// Exit status 0 when the scenario passed; otherwise 1 with the failure on standard error.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { runWithChromium } from './lib/chromium.mjs';

const [scenarioName, url, shots, control = ''] = process.argv.slice(2);
if (!scenarioName || !url || !shots) {
  console.error('usage: node run.mjs <scenario> <page URL> <folder for screenshots> [<test control URL>]');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const scenario = await import(pathToFileURL(path.join(here, 'scenarios', `${scenarioName}.mjs`)).href);
mkdirSync(shots, { recursive: true });

await runWithChromium(async (browser) => {
  // The window's size unless DV_SHOT_VIEWPORT says another ("1280x800": to look at the desk layout).
  const [vw, vh] = (process.env.DV_SHOT_VIEWPORT || '390x645').split('x').map(Number);
  const context = await browser.newContext({ viewport: { width: vw, height: vh }, locale: 'zh-CN' });
  // Unless a scenario expected it, whatever the page's Content-Security-Policy refuses is a fault
  // of the page or its policy: the page does only what its policy allows.
  const refused = [];
  await context.exposeBinding('__dvPolicyRefused', (source, what) => refused.push(what));
  await context.addInitScript(() => document.addEventListener('securitypolicyviolation', (e) =>
    window.__dvPolicyRefused(`${e.effectiveDirective} refused ${e.blockedURI || 'inline'} ${e.sample || ''}`.trim())));
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // A screenshot of the state, not of a transition towards it: finite animations and
  // transitions end first (endless ones, such as a busy pulse, are left running).
  const shot = async (name) => {
    await page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
      .map((a) => a.finished.catch(() => {}))));
    await page.screenshot({ path: path.join(shots, `${scenarioName}-${name}.png`) });
  };
  await scenario.run({ page, context, url, control, shot, refused });
  if (pageErrors.length) throw new Error(`script errors on the page:\n${pageErrors.join('\n')}`);
  if (refused.length) throw new Error(`the page's security policy refused:\n${refused.join('\n')}`);
});

// Debian's Chromium as every script here drives it (the tests and the page benchmarks).
import { chromium } from 'playwright-core';

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // The tests run as root in a container: Chromium's own sandbox needs user namespaces it may
    // not get there.
    // Every new browser context opens a window, and each window starts the browser's own address
    // bar pop-up as a web page in a renderer of its own, loading some 170 scripts. On two cores
    // that renderer takes the CPU from the page being loaded beside it (a cold load's ready time
    // went from ~270 to ~200 ms without it); a user's browser has it running long before they
    // open our page, so it is left out here.
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-features=WebUIOmniboxPopup,WebUIOmniboxFullPopup,WebUIOmniboxAimPopup,PreloadTopChromeWebUI',
    ],
  });
}

// Runs `work` with a browser, closes the browser whatever happened and ends the script: status 0,
// or 1 with the reason on standard error.
export async function runWithChromium(work) {
  const browser = await launchChromium();
  let status = 0;
  try {
    await work(browser);
  } catch (e) {
    status = 1;
    console.error(e && e.stack ? e.stack : String(e));
  } finally {
    await browser.close();
  }
  process.exit(status);
}

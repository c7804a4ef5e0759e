// Debian's Chromium as every script here drives it (the tests and the page benchmarks).
import { chromium } from 'playwright-core';

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // The tests run as root in a container: Chromium's own sandbox needs user namespaces it may
    // not get there.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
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

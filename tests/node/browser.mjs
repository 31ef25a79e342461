// What the browser tests share: Debian's Chromium started headless with nothing reaching out
// to the network, and the server stopped by its process id.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

// The environment without libfaketime: a moved wall clock is for the program under test, not
// for Chromium, whose many processes with the library preloaded once let a page load run past
// its 30 s limit on a loaded machine.
function environmentWithoutFakeClock() {
  return Object.fromEntries(
    Object.entries(process.env).filter(
      ([name, value]) => !name.startsWith('FAKETIME') && !(name === 'LD_PRELOAD' && value.includes('faketime')),
    ),
  );
}

// A persistent context in a fresh profile folder; close it with closeBrowser.
export async function launchBrowser(profilePrefix, options = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: environmentWithoutFakeClock(),
    ...options,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-proxy-server',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return { context, page, userDataDir };
}

export async function closeBrowser(browser) {
  await browser?.context.close();
  if (browser?.userDataDir) fs.rmSync(browser.userDataDir, { recursive: true, force: true });
}

// Lets `page` reach only the server on `port`: it is meant to be self-contained, so anything
// it asks of another host is aborted and noted in `errors`, with the page's uncaught errors.
export async function keepPageOnServer(page, port, errors) {
  page.on('pageerror', (error) => errors.push(error.message));
  await page.route(
    (url) => url.host !== `127.0.0.1:${port}`,
    (route) => {
      errors.push(`fetched ${route.request().url()}`);
      return route.abort();
    },
  );
}

// Ends a server the test started, by its process id, and waits for it: SIGTERM, then SIGKILL
// if it has not ended within ten seconds (a stuck server must not keep the test run waiting).
export async function stopServer(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  const killer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(killer);
}

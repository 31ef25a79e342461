// The dashboard as a merchant runs it for a real store: any free port (--port 0) and a webhook
// signing secret. The page shows the port really bound, and its tester gets in with the page
// token, while a client that only writes the page's Origin is refused. The server is stopped
// by its process id when the tests end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { closeBrowser, launchBrowser, stopServer } from './browser.mjs';
import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;

let server;
let port;
let browser;
let page;

// Starts `ui --port 0` with a signing secret and resolves with the port it bound.
async function startHud() {
  const { child, started } = startHudOnFreePort(binary, ['ui', '--port', '0'], {
    env: { ...process.env, SHOPIFY_WEBHOOK_SECRET: 'browser-test-secret' },
  });
  server = child;
  return (await started).port;
}

function request(method, urlPath, headers = {}, body = '') {
  return httpRequest(port, method, urlPath, { headers, body });
}

before(async () => {
  assert.ok(binary, 'VANTORELL_BINARY names the built program');
  port = await startHud();
  browser = await launchBrowser('vantorell-hud-port0-');
  page = browser.page;
});

after(async () => {
  await closeBrowser(browser);
  await stopServer(server);
});

test('on port 0 the page shows the port bound and its tester is scored with a secret set', async () => {
  assert.ok(port > 0);
  await page.goto(`http://127.0.0.1:${port}/`);
  assert.equal(await page.locator('.port').innerText(), `Port: ${port}`);

  const reloaded = page.waitForEvent('load', { timeout: 15000 });
  await page.getByRole('button', { name: 'Evaluate COD RTO Risk' }).click();
  await page.locator('#webhookOutput', { hasText: 'HIGH_RISK_FRAUD' }).waitFor({ timeout: 10000 });
  await reloaded;
  const status = JSON.parse((await request('GET', '/api/status')).body);
  assert.equal(status.total_abandoned_carts_intercepted, 1);
});

test('a client writing the page origin without its token is refused and nothing is counted', async () => {
  const forged = await request(
    'POST',
    '/api/webhooks/cart-abandoned',
    { Origin: `http://127.0.0.1:${port}`, Host: `localhost:${port}`, 'Content-Type': 'application/json' },
    '',
  );
  assert.equal(forged.status, 401);
  const status = JSON.parse((await request('GET', '/api/status')).body);
  assert.equal(status.total_abandoned_carts_intercepted, 1);
});

// The dashboard as a merchant runs it for a real store: any free port (--port 0) and a webhook
// signing secret. The page shows the port really bound, and its tester gets in with the page
// token, while a client that only writes the page's Origin is refused. The server is stopped
// by its process id when the tests end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';

import { closeBrowser, launchBrowser, stopServer } from './browser.mjs';

const binary = process.env.VANTORELL_BINARY;
const onlinePrefix = 'online at: \x1b[1;36mhttp://127.0.0.1:';

let server;
let port;
let browser;
let page;

// Starts `ui --port 0` and resolves with the port named on its online line.
function startHud() {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['ui', '--port', '0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, SHOPIFY_WEBHOOK_SECRET: 'browser-test-secret' },
    });
    server = child;
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`no online line; stderr: ${err}`)), 10000);
    child.stdout.on('data', (data) => {
      out += data;
      const at = out.indexOf(onlinePrefix);
      const end = out.indexOf('\x1b[0m\n', at);
      if (at >= 0 && end > at) {
        clearTimeout(timer);
        resolve(Number(out.slice(at + onlinePrefix.length, end)));
      }
    });
    child.stderr.on('data', (data) => {
      err += data;
    });
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the HUD exited (${code}): ${err}`));
    });
  });
}

function request(method, urlPath, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: urlPath, headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          text += chunk;
        });
        res.on('end', () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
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

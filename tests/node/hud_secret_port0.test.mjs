// The dashboard as a merchant runs it for a real store: any free port (--port 0) and a webhook
// signing secret. The page shows the port really bound, and its tester gets in with the page
// token, while a client that only writes the page's Origin is refused. The server is stopped
// by its process id when the tests end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

const binary = process.env.VANTORELL_BINARY;
const onlinePrefix = 'online at: \x1b[1;36mhttp://127.0.0.1:';

let server;
let port;
let userDataDir;
let context;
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
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-hud-port0-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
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
  page = context.pages()[0] ?? (await context.newPage());
});

after(async () => {
  await context?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    process.kill(server.pid, 'SIGTERM');
    await exited;
  }
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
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

// A real browser against `vantorell-shopify ui`: Debian's Chromium, driven by playwright-core,
// opens the dashboard on a free loopback port, uses both testers and reads the table back.
// The server is stopped by its process id when the tests end.
import { createHmac } from 'node:crypto';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';

import { closeBrowser, keepPageOnServer, launchBrowser, stopServer } from './browser.mjs';
import { httpRequest } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const screenshotPath =
  process.env.VANTORELL_SCREENSHOT ?? path.join(path.dirname(binary ?? '.'), 'hud-dashboard.png');

// The colours of the page's palette, as the browser computes them.
const RED = 'rgb(239, 68, 68)';
const GOLD = 'rgb(229, 169, 60)';
const EMERALD = 'rgb(16, 185, 129)';

let server;
let port;
let browser;
let page;
const pageErrors = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
}

// Starts the HUD (kept in `server` at once, so after() stops it whatever happens) and
// resolves once its online line is out.
function startHud(onPort) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['ui', '--port', String(onPort)], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    server = child;
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`no online line; stderr: ${err}`)), 10000);
    child.stdout.on('data', (data) => {
      out += data;
      if (out.includes(`online at: http://127.0.0.1:${onPort}\n`)) {
        clearTimeout(timer);
        resolve(child);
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

// A request from outside the browser, with no Origin header, as a store's webhook sends it:
// signed, as a store signs it, when the server was given a signing secret.
function request(method, urlPath, body = '') {
  const secret = process.env.SHOPIFY_WEBHOOK_SECRET;
  const signature = secret
    ? { 'X-Shopify-Hmac-Sha256': createHmac('sha256', secret).update(body).digest('base64') }
    : {};
  return httpRequest(port, method, urlPath, {
    headers: { 'Content-Type': 'application/json', ...signature },
    body,
  });
}

async function status() {
  const answer = await request('GET', '/api/status');
  assert.equal(answer.status, 200);
  return JSON.parse(answer.body);
}

function cart(checkoutId, { gateway = 'cod', total = 1000, phone = '+919876543210' } = {}) {
  return JSON.stringify({
    checkout_id: checkoutId,
    customer_name: 'Browser Test',
    phone,
    email: 'shopper@example.com',
    shipping_pincode: '110001',
    shipping_city: 'Delhi',
    items: [{ product_id: 'p1', title: 'Lamp', price: total, quantity: 1 }],
    total_price: total,
    payment_gateway: gateway,
    abandoned_epoch: 1700000000,
  });
}

// The text of the metric card with this label.
async function metric(label) {
  return page
    .locator('.metric-card', { has: page.locator('.metric-label', { hasText: label }) })
    .locator('.metric-value')
    .innerText();
}

// Every table row as its four cell texts plus the score cell's colour.
async function tableRows() {
  return page.locator('#evalsTableBody tr').evaluateAll((rows) =>
    rows.map((row) => {
      const cells = [...row.querySelectorAll('td')];
      return {
        cells: cells.map((cell) => cell.textContent),
        scoreColour: cells.length > 1 ? getComputedStyle(cells[1]).color : null,
      };
    }),
  );
}

before(async () => {
  assert.ok(binary, 'VANTORELL_BINARY names the built program');
  port = await freePort();
  await startHud(port);
  browser = await launchBrowser('vantorell-hud-chromium-', {
    viewport: { width: 1360, height: 900 },
  });
  page = browser.page;
  await keepPageOnServer(page, port, pageErrors);
});

after(async () => {
  await closeBrowser(browser);
  await stopServer(server);
});

test('a fresh dashboard shows 3 products, no carts and the placeholder row', async () => {
  await page.goto(`http://127.0.0.1:${port}/`);
  assert.equal(await page.title(), 'Vantorell Shopify Commerce Suite \u2014 Operations Console');
  assert.equal(await metric('Products In Index'), '3');
  assert.equal(await metric('Intercepted Carts'), '0');
  assert.equal(await metric('High-Risk COD Blocked'), '0');
  assert.equal(await metric('Search Latency'), '< 2.0 ms');
  assert.equal(await page.locator('header .port').innerText(), `Port: ${port}`);
  assert.deepEqual(await tableRows(), [
    {
      cells: ['No evaluations in buffer yet. Click "Evaluate COD RTO Risk" to test.'],
      scoreColour: null,
    },
  ]);
  assert.deepEqual(pageErrors, []);
});

test('typing a query shows the hits as cards, the last word matched as it is typed', async () => {
  const query = 'headphon';
  const expected = JSON.parse((await request('GET', `/api/search?q=${query}&prefix=1&limit=10`)).body);
  assert.ok(expected.hits.length > 0);
  assert.match(expected.hits[0].product.title, /Headphones/);

  // The product images come from the store's CDN: answered here, never fetched.
  const imagesAsked = [];
  const imageHosts = new Set(expected.hits.map((hit) => new URL(hit.product.image_url).host));
  await page.route(
    (url) => imageHosts.has(url.host),
    (route) => {
      imagesAsked.push(route.request().url());
      return route.fulfill({ status: 404, body: '' });
    },
  );
  await page.locator('#searchInput').pressSequentially(query, { delay: 40 });
  const titles = expected.hits.map((hit) => hit.product.title);
  await page.waitForFunction(
    (want) =>
      JSON.stringify([...document.querySelectorAll('#searchOutput .hit-title')].map((e) => e.textContent)) ===
      want,
    JSON.stringify(titles),
    { timeout: 10000 },
  );
  const cards = await page.locator('#searchOutput .hit-card').evaluateAll((nodes) =>
    nodes.map((node) => ({
      price: node.querySelector('.hit-price').textContent,
      image: node.querySelector('img')?.getAttribute('src') ?? null,
    })),
  );
  assert.deepEqual(
    cards,
    expected.hits.map((hit) => ({
      price: hit.product.price.toFixed(2) + (hit.is_typo_match ? '  \u00b7 near match' : ''),
      image: /^https?:\/\//.test(hit.product.image_url) ? hit.product.image_url : null,
    })),
  );
  assert.equal(
    await page.locator('#searchOutput .hit-count').innerText(),
    `${expected.total} ${expected.total === 1 ? 'product' : 'products'} (showing 1\u2013${expected.hits.length})`,
  );
  await page.waitForFunction(() => document.querySelector('#searchOutput img')?.complete === true);
  assert.ok(imagesAsked.includes(expected.hits[0].product.image_url), imagesAsked.join(' '));

  // One request per input event from the second character on, plus the one above.
  const expectedSearches = query.length - 1 + 1;
  let searches = 0;
  for (let i = 0; i < 50 && searches < expectedSearches; ++i) {
    searches = (await status()).total_searches_executed;
    if (searches < expectedSearches) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(searches, expectedSearches);
});

test('evaluating the form reloads the page with the high-risk assessment', async () => {
  const reloaded = page.waitForEvent('load', { timeout: 15000 });
  await page.getByRole('button', { name: 'Evaluate COD RTO Risk' }).click();
  await page.locator('#webhookOutput', { hasText: 'HIGH_RISK_FRAUD' }).waitFor({ timeout: 10000 });
  await reloaded;

  assert.equal(await metric('Intercepted Carts'), '1');
  assert.equal(await metric('High-Risk COD Blocked'), '1');
  const rows = await tableRows();
  assert.equal(rows.length, 1);
  const [id, score, category, action] = rows[0].cells;
  assert.match(id, /^chk_[0-9a-z]{1,7}$/);
  assert.equal(score, '75.0%');
  assert.equal(rows[0].scoreColour, RED);
  assert.equal(category, 'HIGH_RISK_FRAUD');
  assert.equal(action, 'CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK');
  assert.deepEqual(pageErrors, []);
});

test('values with markup show as text, the script stays intact and scores take their colours', async () => {
  const carts = [
    { id: 'chk_bad_phone', options: { phone: '98765' }, score: '70.0%', colour: RED },
    { id: 'chk_cod_small', options: {}, score: '40.0%', colour: GOLD },
    { id: 'chk_prepaid', options: { gateway: 'prepaid' }, score: '15.0%', colour: EMERALD },
    { id: '<img src=x onerror="window.__pwned = 1">', options: {}, score: '40.0%', colour: GOLD },
    {
      id: '</script><script>window.__pwned = 2</script>',
      options: {},
      score: '40.0%',
      colour: GOLD,
    },
  ];
  for (const { id, options } of carts) {
    const answer = await request('POST', '/api/webhooks/cart-abandoned', cart(id, options));
    assert.equal(answer.status, 200, answer.body);
    assert.equal(JSON.parse(answer.body).checkout_id, id);
  }

  await page.reload();
  assert.equal(await metric('Intercepted Carts'), String(1 + carts.length));
  const rows = await tableRows();
  assert.equal(rows.length, 1 + carts.length);
  // Newest first: the posted carts in reverse, then the form's cart.
  const posted = rows.slice(0, carts.length);
  assert.deepEqual(
    posted.map((row) => [row.cells[0], row.cells[1], row.scoreColour]),
    [...carts].reverse().map((c) => [c.id, c.score, c.colour]),
  );
  assert.equal(await page.locator('#evalsTableBody img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The page's own functions were defined, so its script ran to the end.
  assert.equal(
    await page.evaluate(() =>
      [typeof renderEvals, typeof runSearch, typeof testWebhook].join(),
    ),
    'function,function,function',
  );
  assert.deepEqual(pageErrors, []);

  await page.screenshot({ path: screenshotPath, fullPage: true });
});

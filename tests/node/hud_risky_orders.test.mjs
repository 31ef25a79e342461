// The dashboard's COD orders at risk and its model card in a real browser: a store file with
// a year of imported history (which trains the learned score), new COD orders delivered as
// Shopify's orders/create, and the same page on an empty store. Servers bind 127.0.0.1 on a
// port the kernel picks and are stopped by their process ids.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { closeBrowser, launchBrowser, stopServer } from './browser.mjs';
import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const checkoutFixture = JSON.parse(
  fs.readFileSync(
    path.join(path.dirname(fileURLToPath(import.meta.url)), '../shopify/fixtures/checkout_cod.json'),
    'utf8',
  ),
);

let dir;
let browser;
let page;
const pageErrors = [];
// The HUD on the store with history, and the one on an empty store.
const hud = { server: null, port: 0 };
const empty = { server: null, port: 0 };

// A year of delivered COD orders in which pincode 110094 returns four in five and the rest
// one in twenty: enough for the learned score to win and to flag 110094.
function plantedExport() {
  let csv =
    'Name,Id,Created at,Currency,Total,Payment Method,Shipping Zip,Shipping Province,' +
    'Shipping Phone,Fulfillment Status,Tags,Lineitem quantity\n';
  let seed = 20261217;
  const next = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return (seed >>> 8) % 1000;
  };
  for (let i = 0; i < 900; ++i) {
    const riskyPlace = i % 4 === 0;
    const returned = next() < (riskyPlace ? 800 : 50);
    const day = String(1 + (i % 28)).padStart(2, '0');
    const month = String(1 + (Math.floor(i / 28) % 9)).padStart(2, '0');
    csv +=
      `#${1000 + i},${50000 + i},2025-${month}-${day} 1${i % 10}:00:00 +0530,INR,` +
      `${500 + next()}.00,Cash on Delivery (COD),` +
      `${riskyPlace ? '110094' : String(560001 + (i % 50))},` +
      `${riskyPlace ? 'Delhi' : 'Karnataka'},98765${10000 + i},fulfilled,` +
      `${returned ? 'RTO' : ''},1\n`;
  }
  return csv;
}

// The latest 00:35 in India (19:05 UTC) up to now: an hour the history never saw, at a time
// the test states rather than whatever the clock says.
function latest0035InIndia() {
  const day = 24 * 3600 * 1000;
  const offset = (19 * 60 + 5) * 60 * 1000;
  return new Date(Math.floor((Date.now() - offset) / day) * day + offset);
}

// A COD order placed at 00:35 in India at the risky pincode; the name and phone as the shopper
// typed them.
function codOrder(id, name, phone, total) {
  const address = {
    name,
    first_name: name,
    last_name: '',
    address1: '12 Shastri Nagar',
    city: 'Delhi',
    zip: '110094',
    province: 'Delhi',
    country_code: 'IN',
    phone,
  };
  const placed = latest0035InIndia().toISOString();
  return {
    id,
    name: `#${id}`,
    created_at: placed,
    updated_at: placed,
    currency: 'INR',
    total_price: total,
    total_discounts: '0.00',
    payment_gateway_names: ['Cash on Delivery (COD)'],
    line_items: [{ id: id * 10, title: 'Brass Diya', quantity: 1, price: total }],
    shipping_address: address,
    billing_address: address,
    customer: { first_name: name, last_name: '' },
  };
}

const newOrders = [
  { body: codOrder(7001, 'Asha Verma', '+91 98765 43210', '4999.00'), linked: true },
  {
    body: codOrder(7002, '<img src=x onerror="window.__pwned = 1">', null, '125000.50'),
    linked: false,
  },
];

async function getJson(port, urlPath) {
  const answer = await httpRequest(port, 'GET', urlPath);
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body);
}

// Every row of the section's table: its cell texts and its link, if it has one.
async function riskyRows() {
  return page.locator('#riskyOrdersTableBody tr').evaluateAll((rows) =>
    rows.map((row) => {
      const link = row.querySelector('a');
      return {
        cells: [...row.querySelectorAll('td')].map((cell) => cell.textContent),
        link: link && {
          text: link.textContent,
          href: link.getAttribute('href'),
          target: link.target,
          rel: link.rel,
        },
      };
    }),
  );
}

async function modelCard() {
  const text = (id) => page.locator(`#${id}`).innerText();
  const metrics = await page
    .locator('#modelMetricsBody tr')
    .evaluateAll((rows) =>
      rows.map((row) => [...row.querySelectorAll('th, td')].map((cell) => cell.textContent)),
    );
  return {
    active: await text('modelActive'),
    why: await page.locator('#modelWhy').textContent(),
    trained: await text('modelTrainedAt'),
    labelled: await text('modelLabelled'),
    rto: await text('modelRto'),
    holdout: await text('modelHoldout'),
    metrics,
  };
}

// The card's figures as the page should write them from GET /api/rto/model.
function expectedMetrics(label, m) {
  if (m === null) return [label, '—', '—', '—', '—', '—'];
  return [
    label,
    m.auc.toFixed(3),
    m.pr_auc.toFixed(3),
    `${(m.precision_at_20 * 100).toFixed(1)}%`,
    `${(m.recall_at_20 * 100).toFixed(1)}%`,
    m.brier.toFixed(4),
  ];
}

function expectedCard(model) {
  return {
    active:
      model.active === 'learned'
        ? "Active score: learned from this store's own deliveries."
        : 'Active score: the fixed rules.',
    why:
      model.why ||
      (model.active !== 'learned' && model.trained_at === null
        ? 'No model has been trained on this store yet.'
        : ''),
    trained: model.trained_at ?? 'Never',
    labelled: String(model.labelled),
    rto: String(model.rto),
    holdout: String(model.holdout.orders),
    metrics: [
      expectedMetrics('Learned', model.holdout.learned),
      expectedMetrics('Rules', model.holdout.rules),
    ],
  };
}

async function startHud(into, store) {
  const env = { ...process.env };
  delete env.SHOPIFY_WEBHOOK_SECRET;
  const { child, started } = startHudOnFreePort(binary, ['ui', '--port', '0', '--data', store], {
    env,
  });
  into.server = child;
  ({ port: into.port } = await started);
}

before(async () => {
  assert.ok(binary, 'VANTORELL_BINARY names the built program');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-hud-orders-'));
  const history = path.join(dir, 'orders_export.csv');
  fs.writeFileSync(history, plantedExport());
  const store = path.join(dir, 'store.db');
  const imported = spawnSync(binary, ['import-orders', history, '--data', store], {
    encoding: 'utf8',
    env: { ...process.env, NO_COLOR: '1' },
  });
  assert.equal(imported.status, 0, imported.stderr);
  await startHud(hud, store);
  await startHud(empty, path.join(dir, 'empty.db'));
  browser = await launchBrowser('vantorell-hud-orders-');
  page = browser.page;
  // Both servers are the page's own; anything else it asks for is a fault.
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.route(
    (url) => url.host !== `127.0.0.1:${hud.port}` && url.host !== `127.0.0.1:${empty.port}`,
    (route) => {
      pageErrors.push(`fetched ${route.request().url()}`);
      return route.abort();
    },
  );
});

after(async () => {
  await closeBrowser(browser);
  await stopServer(hud.server);
  await stopServer(empty.server);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('an empty store: no order at risk, and the rules active with the reason why', async () => {
  await page.goto(`http://127.0.0.1:${empty.port}/`);
  assert.equal(await page.locator('#riskyOrdersSection h2').innerText(), 'COD orders at risk');
  assert.deepEqual(await riskyRows(), [
    { cells: ['No COD orders in the high risk band.'], link: null },
  ]);
  const model = await getJson(empty.port, '/api/rto/model');
  assert.equal(model.active, 'rules');
  assert.equal(model.trained_at, null);
  const card = await modelCard();
  assert.deepEqual(card, expectedCard(model));
  assert.equal(card.why, 'No model has been trained on this store yet.');
  assert.equal(card.trained, 'Never');
  assert.deepEqual(pageErrors, []);
});

test('new COD orders at a risky pincode show as text, with a WhatsApp link when reachable', async () => {
  for (const { body } of newOrders) {
    const answer = await httpRequest(hud.port, 'POST', '/api/webhooks/shopify', {
      headers: { 'Content-Type': 'application/json', 'X-Shopify-Topic': 'orders/create' },
      body: JSON.stringify(body),
    });
    assert.equal(answer.status, 200, answer.body);
  }
  const { items } = await getJson(hud.port, '/api/orders?band=high&cod=true&limit=50');
  const byName = new Map(items.map((item) => [item.name, item]));
  for (const { body, linked } of newOrders) {
    const item = byName.get(body.name);
    assert.ok(item, `${body.name} is in the high band`);
    assert.equal(item.whatsapp_link !== null, linked, body.name);
  }

  await page.goto(`http://127.0.0.1:${hud.port}/`);
  const shown = await riskyRows();
  // The page keeps the API's rows and order.
  assert.equal(shown.length, items.length);
  items.forEach((item, i) => {
    const [order, placed, total, pincode, risk, why, outcome, confirm] = shown[i].cells;
    assert.equal(order, item.name + item.customer_name, item.name);
    assert.equal(placed, item.created_at ?? '—', item.name);
    assert.equal(pincode, item.pincode, item.name);
    assert.equal(risk, `${(item.rto_risk * 100).toFixed(1)}%`, item.name);
    assert.equal(why, item.reasons.join(''), item.name);
    assert.equal(outcome, item.outcome, item.name);
    if (item.whatsapp_link) {
      assert.match(item.whatsapp_link, /^https:\/\/wa\.me\//);
      assert.deepEqual(shown[i].link, {
        text: 'Confirm on WhatsApp',
        href: item.whatsapp_link,
        target: '_blank',
        rel: 'noopener noreferrer',
      });
      assert.equal(confirm, 'Confirm on WhatsApp');
    } else {
      assert.equal(shown[i].link, null, item.name);
      assert.equal(confirm, '', item.name);
    }
    if (item.currency === 'INR') assert.match(total, /^₹/, item.name);
  });
  // The two new orders, by what the merchant reads.
  const rowOf = (name) => shown[items.findIndex((item) => item.name === name)];
  assert.equal(rowOf('#7001').cells[2], '₹4,999');
  assert.equal(rowOf('#7002').cells[2], '₹1,25,000.50');
  assert.equal(rowOf('#7002').cells[0], '#7002<img src=x onerror="window.__pwned = 1">');
  assert.notEqual(rowOf('#7001').cells[5], '', 'the reasons are shown');
  assert.equal(await page.locator('#riskyOrdersTableBody img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(pageErrors, []);
});

// A checkout as Shopify sends it before the shopper chose how to pay or typed a phone.
function unpaidCheckout(token, zip) {
  const body = structuredClone(checkoutFixture);
  body.token = token;
  body.gateway = null;
  body.phone = null;
  for (const address of [body.shipping_address, body.billing_address]) {
    address.phone = null;
    address.zip = zip;
  }
  return body;
}

test('checkouts show the learned score as if paid COD beside the rules, on a store where it is active', async () => {
  for (const [token, zip] of [['chk_risky_pin', '110094'], ['chk_safe_pin', '560001']]) {
    const answer = await httpRequest(hud.port, 'POST', '/api/webhooks/shopify', {
      headers: { 'Content-Type': 'application/json', 'X-Shopify-Topic': 'checkouts/create' },
      body: JSON.stringify(unpaidCheckout(token, zip)),
    });
    assert.equal(answer.status, 200, answer.body);
    // No phone typed yet is not a wrong phone, and no gateway is not COD: the rules' floor.
    assert.equal(JSON.parse(answer.body).risk_score_pct, 15, answer.body);
    assert.ok(!answer.body.includes('Invalid or truncated'), answer.body);
  }
  const { items } = await getJson(hud.port, '/api/checkouts?limit=50');
  const byToken = new Map(items.map((item) => [item.token, item]));
  const risky = byToken.get('chk_risky_pin');
  const safe = byToken.get('chk_safe_pin');
  for (const row of [risky, safe]) {
    assert.equal(row.payment, 'unknown');
    assert.equal(row.gateway, '');
    assert.equal(row.risk_score_pct, 15);
    assert.ok(row.learned.rto_risk > 0 && row.learned.rto_risk < 1, JSON.stringify(row.learned));
  }
  // The pincode that returned four in five is far riskier as COD than one that returned few.
  assert.ok(risky.learned.rto_risk > safe.learned.rto_risk + 0.2, JSON.stringify([risky, safe]));
  assert.equal(risky.learned.band, 'high');

  // Where the rules are active, nothing learned is claimed.
  const answer = await httpRequest(empty.port, 'POST', '/api/webhooks/shopify', {
    headers: { 'Content-Type': 'application/json', 'X-Shopify-Topic': 'checkouts/create' },
    body: JSON.stringify(unpaidCheckout('chk_no_model', '110094')),
  });
  assert.equal(answer.status, 200, answer.body);
  const none = await getJson(empty.port, '/api/checkouts?limit=50');
  assert.equal(none.items.length, 1);
  assert.equal(none.items[0].learned, null);
});

test('only a wa.me link becomes an order row\'s href', async () => {
  const links = [
    ['https://wa.me/919876543210?text=Confirm', true],
    ['javascript:alert(1)', false],
    ['https://wa.me.example.com/919876543210', false],
    ['//wa.me/919876543210', false],
    [null, false],
  ];
  for (const [link, linked] of links) {
    const href = await page.evaluate(
      (whatsapp_link) =>
        confirmCell({ whatsapp_link }).querySelector('a')?.getAttribute('href') ?? null,
      link,
    );
    assert.equal(href, linked ? link : null, String(link));
  }
});

test('the model card shows the learned score beside the rules, and Train now trains', async () => {
  await page.goto(`http://127.0.0.1:${hud.port}/`);
  const before = await getJson(hud.port, '/api/rto/model');
  assert.equal(before.active, 'learned');
  assert.equal(before.labelled, 900);
  assert.deepEqual(await modelCard(), expectedCard(before));

  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/rto/train') && r.method() === 'POST'),
    page.waitForNavigation(),
    page.locator('#trainNow').click(),
  ]);
  assert.ok(request.headers()['x-vantorell-page-token'], 'the page token goes with the POST');
  const after = await getJson(hud.port, '/api/rto/model');
  // Trained on the same history the card reads the same figures, now from this training.
  assert.deepEqual(after.holdout, before.holdout);
  assert.deepEqual(await modelCard(), expectedCard(after));
  assert.equal(await page.locator('#trainOutput').textContent(), '');
  assert.deepEqual(pageErrors, []);
});

test('a training the server refuses is reported on the card and the page stays', async () => {
  await page.goto(`http://127.0.0.1:${hud.port}/`);
  const refuse = (route) =>
    route.fulfill({
      status: 503,
      contentType: 'application/json',
      body: JSON.stringify({ error: 'the store file is busy' }),
    });
  await page.route(`http://127.0.0.1:${hud.port}/api/rto/train`, refuse);
  try {
    // Gone if the page reloads.
    await page.evaluate(() => {
      window.__stayed = true;
    });
    await page.locator('#trainNow').click();
    await page.waitForFunction(
      () => document.getElementById('trainOutput').textContent !== 'Training…',
    );
    assert.equal(
      await page.locator('#trainOutput').textContent(),
      'Training failed: the store file is busy',
    );
    assert.equal(await page.evaluate(() => window.__stayed), true);
  } finally {
    await page.unroute(`http://127.0.0.1:${hud.port}/api/rto/train`, refuse);
  }
  assert.deepEqual(pageErrors, []);
});

// The dashboard's abandoned checkouts in a real browser: Shopify checkouts posted to a HUD that
// abandons them after a second, then shown with their WhatsApp links and the recovery
// figures, before and after an order recovers one. The server binds 127.0.0.1 on a port the
// kernel picks and is stopped by its process id when the tests end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { closeBrowser, keepPageOnServer, launchBrowser, stopServer } from './browser.mjs';
import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const fixturePath = path.join(
  path.dirname(fileURLToPath(import.meta.url)),
  '../shopify/fixtures/checkout_cod.json',
);
const fixture = JSON.parse(fs.readFileSync(fixturePath, 'utf8'));

let server;
let port;
let browser;
let page;
const pageErrors = [];

// The fixture's checkout under another token, with the customer's details replaced.
function checkout(token, { name, phone, email, city, zip, total, gateway }) {
  const body = structuredClone(fixture);
  body.token = token;
  if (gateway !== undefined) body.gateway = gateway;
  body.email = email;
  body.total_price = total;
  body.customer.first_name = name;
  body.customer.last_name = '';
  for (const address of [body.shipping_address, body.billing_address]) {
    address.phone = phone;
    address.city = city;
    address.zip = zip;
  }
  return body;
}

// What shoppers typed, markup included, and who can be reached how.
const checkouts = [
  {
    token: 'tok_whatsapp',
    details: {
      name: 'Asha Verma',
      phone: '+91 98765 43210',
      email: 'asha.verma@example.com',
      city: 'Bengaluru',
      zip: '560001',
      total: '4999.00',
    },
    shown: {
      customer: 'Asha Verma',
      place: 'Bengaluru560001',
      total: '₹4,999COD',
      link: true,
      note: '',
    },
  },
  {
    token: 'tok_email_only',
    details: {
      name: '</td><td>Ravi',
      phone: null,
      email: 'ravi@example.com',
      city: 'Pune',
      zip: '411001',
      total: '125000.50',
      gateway: null,
    },
    shown: {
      customer: '</td><td>Ravi',
      place: 'Pune411001',
      total: '₹1,25,000.50Payment not chosen',
      link: false,
      note: '',
    },
  },
  {
    token: 'tok_unreachable',
    details: {
      name: '<img src=x onerror="window.__pwned = 1">',
      phone: '12',
      email: '',
      city: '<b>Delhi</b>',
      zip: '110001',
      total: '999.00',
    },
    shown: {
      customer: '<img src=x onerror="window.__pwned = 1">',
      place: '<b>Delhi</b>110001',
      total: '₹999COD',
      link: false,
      note: 'Unreachable',
    },
  },
];

// A store's delivery from outside any browser: loopback, no Origin header, no secret set.
async function deliver(topic, body) {
  const answer = await httpRequest(port, 'POST', '/api/webhooks/shopify', {
    headers: { 'Content-Type': 'application/json', 'X-Shopify-Topic': topic },
    body: JSON.stringify(body),
  });
  assert.equal(answer.status, 200, answer.body);
}

async function getJson(urlPath) {
  const answer = await httpRequest(port, 'GET', urlPath);
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body);
}

function shownOf(token) {
  return checkouts.find((c) => c.token === token).shown;
}

// The API's abandoned rows once there are `count` of them.
async function abandonedRows(count) {
  for (let i = 0; i < 100; ++i) {
    const { items } = await getJson('/api/checkouts?state=abandoned&limit=50');
    if (items.length === count) return items;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`never ${count} abandoned checkouts`);
}

// Every row of the section's table: its cell texts and what its link says, if it has one.
async function sectionRows() {
  return page.locator('#abandonedTableBody tr').evaluateAll((rows) =>
    rows.map((row) => {
      const cells = [...row.querySelectorAll('td')].map((cell) => cell.textContent);
      const link = row.querySelector('a');
      return {
        cells,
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

async function figures() {
  const figure = (id) => page.locator(`#${id}`).innerText();
  return {
    abandoned: await figure('figureAbandoned'),
    recovered: await figure('figureRecovered'),
    rate: await figure('figureRecoveryRate'),
    revenue: await figure('figureRecoveredRevenue'),
  };
}

before(async () => {
  assert.ok(binary, 'VANTORELL_BINARY names the built program');
  const env = { ...process.env };
  delete env.SHOPIFY_WEBHOOK_SECRET;
  const { child, started } = startHudOnFreePort(
    binary,
    ['ui', '--port', '0', '--abandon-after', '1s', '--discount-code', 'SAVE10'],
    { env },
  );
  server = child;
  ({ port } = await started);
  browser = await launchBrowser('vantorell-hud-checkouts-');
  page = browser.page;
  // The figures are computed here: nothing goes to a third party.
  await keepPageOnServer(page, port, pageErrors);
});

after(async () => {
  await closeBrowser(browser);
  await stopServer(server);
});

test('before any checkout the section says so and the figures are zero', async () => {
  await page.goto(`http://127.0.0.1:${port}/`);
  assert.equal(await page.locator('#abandonedSection h2').innerText(), 'Abandoned checkouts');
  assert.deepEqual(await sectionRows(), [{ cells: ['No abandoned checkouts.'], link: null }]);
  assert.deepEqual(await figures(), {
    abandoned: '0',
    recovered: '0',
    rate: '0.0%',
    revenue: '₹0',
  });
  assert.deepEqual(pageErrors, []);
});

test('abandoned checkouts show as text with their WhatsApp links, and an order recovers one', async () => {
  for (const { token, details } of checkouts) {
    await deliver('checkouts/create', checkout(token, details));
  }
  const rows = await abandonedRows(checkouts.length);
  const byToken = new Map(rows.map((row) => [row.token, row]));
  assert.match(
    byToken.get('tok_whatsapp').whatsapp_link,
    /^https:\/\/wa\.me\/919876543210\?text=.*SAVE10/,
  );
  assert.equal(byToken.get('tok_unreachable').unreachable, true);

  await page.goto(`http://127.0.0.1:${port}/`);
  // The page keeps the API's order, newest change first.
  const shown = await sectionRows();
  assert.equal(shown.length, rows.length);
  rows.forEach((row, i) => {
    const expected = shownOf(row.token);
    const [customer, place, total, risk, recovery] = shown[i].cells;
    // The name as the shopper typed it, over the phone or, without one, the email.
    assert.equal(row.customer_name, expected.customer, row.token);
    assert.equal(customer, expected.customer + (row.phone || row.email), row.token);
    assert.equal(place, expected.place, row.token);
    // A shopper who has not chosen how to pay is not shown as prepaid.
    assert.equal(total, expected.total, row.token);
    assert.equal(risk, `${row.risk_score_pct.toFixed(1)}%${row.risk_category}`, row.token);
    if (expected.link) {
      assert.deepEqual(shown[i].link, {
        text: 'Send on WhatsApp',
        href: row.whatsapp_link,
        target: '_blank',
        rel: 'noopener noreferrer',
      });
      assert.equal(recovery, 'Send on WhatsApp');
    } else {
      assert.equal(shown[i].link, null, row.token);
      assert.equal(recovery, expected.note, row.token);
    }
  });
  assert.equal(await page.locator('#abandonedTableBody img, #abandonedTableBody b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await figures(), {
    abandoned: '3',
    recovered: '0',
    rate: '0.0%',
    revenue: '₹0',
  });

  await deliver('orders/create', {
    checkout_token: 'tok_whatsapp',
    total_price: '4999.00',
    payment_gateway_names: ['Cash on Delivery (COD)'],
    line_items: [],
  });
  await page.reload();
  // One of the three abandoned was recovered.
  assert.deepEqual(await figures(), {
    abandoned: '2',
    recovered: '1',
    rate: '33.3%',
    revenue: '₹4,999',
  });
  // The recovered checkout has left the list; the others stay in their order.
  const left = rows.filter((row) => row.token !== 'tok_whatsapp');
  assert.deepEqual(
    (await sectionRows()).map((row) => row.cells[2]),
    left.map((row) => shownOf(row.token).total),
  );
  assert.deepEqual(pageErrors, []);
});

test('only a wa.me link becomes an href, and rupees are grouped the Indian way', async () => {
  const links = [
    ['https://wa.me/919876543210?text=Hi', true],
    ['javascript:alert(1)', false],
    ['http://wa.me/919876543210', false],
    ['https://wa.me.example.com/919876543210', false],
    [' https://wa.me/919876543210', false],
    [null, false],
  ];
  for (const [link, linked] of links) {
    const href = await page.evaluate((whatsapp_link) => {
      const anchor = recoveryCell({ whatsapp_link, unreachable: false }).querySelector('a');
      return anchor?.getAttribute('href') ?? null;
    }, link);
    assert.equal(href, linked ? link : null, String(link));
  }

  const amounts = [
    ['0.00', '₹0'],
    ['999.00', '₹999'],
    ['1000.00', '₹1,000'],
    ['99999.99', '₹99,999.99'],
    ['100000.00', '₹1,00,000'],
    ['12345678.50', '₹1,23,45,678.50'],
    ['1000000000000.00', '₹10,00,00,00,00,000'],
    ['0.125', '₹0.125'],
    ['-3.50', '-₹3.50'],
  ];
  for (const [amount, shown] of amounts) {
    assert.equal(await page.evaluate((text) => formatRupees(text), amount), shown, amount);
  }
});

// Who may be messaged, against the real program and the fakes of whatsapp_fakes.mjs: a consent
// belongs to the phone it was given for, Meta's "Stop promotions" button stops a phone as STOP
// does, a stop written in any form of the number stops the phone the steps go to, and a phone
// that stopped is offered no click-to-chat link anywhere (API, dashboard, MCP). The program runs
// with a one-second abandonment, steps seconds apart, no quiet hours (no test here depends on
// the hour) and a 50 ms sender tick; everything binds 127.0.0.1 and is stopped by its process id.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';

import { closeBrowser, keepPageOnServer, launchBrowser, stopServer } from './browser.mjs';
import {
  APP_SECRET, PHONE_ID, binary, checkout as fixtureCheckout, deliver, environment, getJson,
  reportFromMeta, startFakes, startHud, stopEverything, store, until,
} from './whatsapp_fakes.mjs';

after(stopEverything);

// The fixture's checkout under `token` with no phone and no consent but what `change` puts in;
// stamped at a fixed instant (the abandonment runs from when it is received).
function checkout(token, change) {
  const body = fixtureCheckout(token, { consent: false, at: Date.parse('2027-01-04T10:00:00Z') });
  for (const holder of [body, body.shipping_address, body.billing_address, body.customer]) {
    holder.phone = null;
  }
  body.sms_marketing_phone = null;
  change(body);
  return body;
}

// An inbound message from `from`, as the messages webhook carries it: `message` holds its type
// and content ({ type: 'text', text: { body } } or { type: 'button', button: { payload, text } }).
function inbound(from, timestamp, message) {
  return {
    contacts: [{ profile: { name: 'Buyer' }, wa_id: from.replace(/^\+/, '') }],
    messages: [{ from, id: `wamid.in${timestamp}`, timestamp: String(timestamp), ...message }],
  };
}

function startProgram(args) {
  return startHud(['ui', '--port', '0', '--abandon-after', '1s', ...args],
    environment({ VANTORELL_WHATSAPP_APP_SECRET: APP_SECRET, NO_COLOR: '1' }));
}

const stopButton = { type: 'button', button: { payload: 'Stop promotions', text: 'Stop promotions' } };
const stopText = { type: 'text', text: { body: 'STOP' } };
const steps = async (hud, token) =>
  (await getJson(hud, `/api/checkouts/${token}`)).messages.map((m) => [m.state, m.error]);

test('only the phone that consented is messaged, and a stop in any form ends its steps', async () => {
  const fake = await startFakes({ message: () => 'ok', discount: () => 'ok' });
  const hud = await startProgram([
    '--sequence', '1s:cart_reminder,4s:cart_last_call', '--quiet-hours', 'none',
    '--whatsapp-phone-id', PHONE_ID, '--whatsapp-api', `http://127.0.0.1:${fake.port}/graph`,
    '--data', store(),
  ]);
  const cases = {
    // As in a real store's payload: the parcel goes to another phone than the one subscribed.
    subscribed: checkout('tok_subscribed', (c) => {
      c.shipping_address.phone = '919090909090';
      c.billing_address.phone = '919090909090';
      c.customer.phone = '09845012346';
      c.customer.sms_marketing_consent = { state: 'subscribed', opt_in_level: 'single_opt_in' };
    }),
    // Subscribed, but for no phone of the buyer's own: the address's phone is not messaged.
    address_only: checkout('tok_address_only', (c) => {
      c.shipping_address.phone = '+91 90909 09091';
      c.customer.sms_marketing_consent = { state: 'subscribed', opt_in_level: 'single_opt_in' };
    }),
    button: checkout('tok_button', (c) => {
      c.buyer_accepts_marketing = true;
      c.phone = '+91 98765 30001';
    }),
    after_zero: checkout('tok_after_zero', (c) => {
      c.buyer_accepts_marketing = true;
      c.phone = '+91 98765 30002';
    }),
    ten_digits: checkout('tok_ten_digits', (c) => {
      c.buyer_accepts_marketing = true;
      c.phone = '+91 98765 30003';
    }),
  };

  // Stops written as a person would type the number, before the checkouts come: each is kept
  // under the digits the outbox sends to. A sender that is no phone is counted ignored.
  const stops = [
    ['09876530002', { opt_outs: 1, ignored: 0, changed: 1 }],
    ['9876530003', { opt_outs: 1, ignored: 0, changed: 1 }],
    ['+919876530003', { opt_outs: 1, ignored: 0, changed: 0 }],
    ['12345', { opt_outs: 0, ignored: 1, changed: 0 }],
  ];
  for (const [from, counts] of stops) {
    assert.deepEqual(await reportFromMeta(hud, inbound(from, 1767520000, stopText)),
      { status: 'ok', statuses: 0, ...counts }, from);
  }

  for (const body of Object.values(cases)) await deliver(hud, 'checkouts/create', body);
  await until('five abandoned checkouts', async () =>
    (await getJson(hud, '/api/checkouts?state=abandoned')).items.length === 5);

  // The buyer taps the opt-out button of the first message: the second never goes.
  const to = (digits) => fake.messages.filter((m) => m.body.to === digits).map((m) => m.body.template.name);
  await until('the first step to the buyer who taps the button', () => to('919876530001').length === 1);
  assert.deepEqual(
    await reportFromMeta(hud, inbound('919876530001', 1767520100, stopButton)),
    { status: 'ok', statuses: 0, opt_outs: 1, ignored: 0, changed: 1 });

  await until('both steps to the phone that subscribed', () => to('919845012346').length === 2);
  await until('the button\'s later step ended', async () => (await steps(hud, 'tok_button'))[1][0] !== 'pending');
  assert.deepEqual(to('919845012346'), ['cart_reminder', 'cart_last_call']);
  assert.deepEqual(to('919876530001'), ['cart_reminder']);
  assert.deepEqual(fake.messages.map((m) => m.body.to).sort(), ['919845012346', '919845012346', '919876530001']);
  assert.deepEqual(fake.problems, []);

  assert.deepEqual(await steps(hud, 'tok_button'), [['sent', null], ['cancelled', 'the buyer opted out']]);
  // Their later steps came due with the subscribed phone's, and may be read in a later round.
  for (const token of ['tok_after_zero', 'tok_ten_digits']) {
    const ended = await until(`the steps of ${token} ended`, async () => {
      const all = await steps(hud, token);
      return all.every(([state]) => state !== 'pending') && all;
    });
    assert.ok(ended.every(([state]) => state === 'cancelled'), `${token}: ${JSON.stringify(ended)}`);
  }
  assert.deepEqual(await steps(hud, 'tok_address_only'), []);
  const subscribed = await getJson(hud, '/api/checkouts/tok_subscribed');
  assert.equal(subscribed.checkout.phone, '09845012346');
  assert.deepEqual(subscribed.messages.map((m) => m.state), ['sent', 'sent']);
});

test('a phone that stopped is offered no click-to-chat link in the API, on the page or in MCP', async () => {
  const file = store();
  // Drafts only: no sequence, so nothing is sent whatever the consent.
  const hud = await startProgram(['--data', file]);
  const stoppedBody = checkout('tok_stopped', (c) => {
    c.phone = '098765 30011';
  });
  const openBody = checkout('tok_open', (c) => {
    c.phone = '+91 98765 30012';
  });
  for (const body of [stoppedBody, openBody]) await deliver(hud, 'checkouts/create', body);
  await until('two abandoned checkouts', async () =>
    (await getJson(hud, '/api/checkouts?state=abandoned')).items.length === 2);
  const linkOf = (items, token) => items.find((row) => row.token === token);
  const before = (await getJson(hud, '/api/checkouts')).items;
  assert.match(linkOf(before, 'tok_stopped').whatsapp_link, /^https:\/\/wa\.me\/919876530011\?text=/);
  assert.equal(linkOf(before, 'tok_stopped').opted_out, false);

  assert.deepEqual(
    await reportFromMeta(hud, inbound('919876530011', 1767520200, stopButton)),
    { status: 'ok', statuses: 0, opt_outs: 1, ignored: 0, changed: 1 });

  const rowsSaid = (items) => Object.fromEntries(['tok_stopped', 'tok_open'].map((token) => {
    const row = linkOf(items, token);
    return [token, [row.opted_out, row.whatsapp_link === null ? null : row.whatsapp_link.slice(0, 27)]];
  }));
  const expected = {
    tok_stopped: [true, null],
    tok_open: [false, 'https://wa.me/919876530012?'],
  };
  assert.deepEqual(rowsSaid((await getJson(hud, '/api/checkouts')).items), expected);
  assert.deepEqual(rowsSaid((await getJson(hud, '/api/checkouts?state=abandoned')).items), expected);
  const one = (await getJson(hud, '/api/checkouts/tok_stopped')).checkout;
  assert.deepEqual([one.opted_out, one.whatsapp_link, one.unreachable], [true, null, false]);

  const browser = await launchBrowser('vantorell-consent-');
  try {
    const pageErrors = [];
    await keepPageOnServer(browser.page, hud.port, pageErrors);
    await browser.page.goto(`http://127.0.0.1:${hud.port}/`);
    const cells = await browser.page.locator('#abandonedTableBody tr').evaluateAll((rows) =>
      rows.map((row) => {
        const last = row.cells[row.cells.length - 1];
        return [row.cells[0].textContent, last.textContent, last.querySelector('a')?.href ?? null];
      }));
    const byPhone = Object.fromEntries(cells.map(([customer, action, href]) =>
      [customer.includes('30011') ? 'stopped' : 'open', [action, href && href.slice(0, 27)]]));
    assert.deepEqual(byPhone, {
      stopped: ['Opted out', null],
      open: ['Send on WhatsApp', 'https://wa.me/919876530012?'],
    });
    assert.deepEqual(pageErrors, []);
  } finally {
    await closeBrowser(browser);
  }
  await stopServer(hud.child);

  // The checkouts tool is offered from the revision that brought structured tool output.
  const lines = [
    { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 't', version: '1' } } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'shopify_list_abandoned_checkouts', arguments: {} } },
  ];
  const mcp = await new Promise((resolve) => {
    const child = execFile(binary, ['mcp', '--data', file], { env: { PATH: process.env.PATH, NO_COLOR: '1' } },
      (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stdout, stderr }));
    child.stdin.end(lines.map((line) => `${JSON.stringify(line)}\n`).join(''));
  });
  assert.equal(mcp.status, 0, mcp.stderr);
  const reply = mcp.stdout.trim().split('\n').map((line) => JSON.parse(line)).find((r) => r.id === 2);
  assert.ok(reply?.result && !reply.result.isError, mcp.stdout);
  assert.deepEqual(rowsSaid(reply.result.structuredContent.items), expected);
  assert.deepEqual(rowsSaid(JSON.parse(reply.result.content[0].text).items), expected);
});

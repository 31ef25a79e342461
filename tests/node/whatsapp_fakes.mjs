// What the WhatsApp tests share: a local fake of Meta's Graph API that takes template messages
// as Meta documents them and records them, Meta's webhook deliveries signed as Meta signs them,
// and Shopify's deliveries to the dashboard. Every server binds 127.0.0.1 on a port the kernel
// picks; the caller closes it.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import http from 'node:http';

import { httpRequest } from './hud_process.mjs';

export const PHONE_ID = '106540352242922';
export const WHATSAPP_TOKEN = 'EAAG-test-whatsapp-token';

function readBody(req) {
  return new Promise((resolve) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      text += chunk;
    });
    req.on('end', () => resolve(text));
  });
}

// Meta's Graph API under /graph: every template message to `/graph/{PHONE_ID}/messages` with
// the bearer token is recorded ({ to, template, at }) and answered with a message id; anything
// else is a problem, recorded and answered 400.
export async function startGraphFake() {
  const fake = { messages: [], problems: [] };
  let wamid = 0;
  fake.server = http.createServer(async (req, res) => {
    const text = await readBody(req);
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {
      // Recorded below.
    }
    const shaped =
      req.method === 'POST' && req.url === `/graph/${PHONE_ID}/messages` &&
      req.headers.authorization === `Bearer ${WHATSAPP_TOKEN}` && body?.type === 'template' &&
      body?.messaging_product === 'whatsapp' && /^\d{8,15}$/.test(body?.to ?? '');
    if (!shaped) {
      fake.problems.push(`${req.method} ${req.url}: ${text.slice(0, 200)}`);
      res.writeHead(400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: '(#100) Invalid parameter', code: 100 } }));
      return;
    }
    fake.messages.push({ to: body.to, template: body.template.name, at: Date.now() });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({
      messaging_product: 'whatsapp',
      contacts: [{ input: body.to, wa_id: body.to }],
      messages: [{ id: `wamid.HBgLOTE5ODc2NTQzMjEwFQIAERgS${++wamid}` }],
    }));
  });
  await new Promise((resolve) => fake.server.listen(0, '127.0.0.1', resolve));
  fake.port = fake.server.address().port;
  fake.close = () => new Promise((resolve) => fake.server.close(resolve));
  return fake;
}

// One change of Meta's webhook, `value` under `field`, signed with `appSecret`; resolves with
// the answer's status and parsed body.
export async function deliverFromMeta(port, appSecret, value, field = 'messages') {
  const body = JSON.stringify({
    object: 'whatsapp_business_account',
    entry: [{ id: '102290129340398', changes: [{ field, value: { messaging_product: 'whatsapp', ...value } }] }],
  });
  const signature = `sha256=${createHmac('sha256', appSecret).update(body).digest('hex')}`;
  const answer = await httpRequest(port, 'POST', '/api/webhooks/whatsapp', {
    headers: { 'Content-Type': 'application/json', 'X-Hub-Signature-256': signature },
    body,
  });
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body);
}

// An inbound message from `from`, as the messages webhook carries it: `message` holds its type
// and content ({ type: 'text', text: { body } } or { type: 'button', button: { payload, text } }).
export function inboundMessage(from, timestamp, message) {
  return {
    contacts: [{ profile: { name: 'Buyer' }, wa_id: from.replace(/^\+/, '') }],
    messages: [{ from, id: `wamid.in${timestamp}`, timestamp: String(timestamp), ...message }],
  };
}

// A Shopify delivery to the dashboard port (unsigned: the tests run without the store's secret).
export async function deliverFromShopify(port, topic, body) {
  const answer = await httpRequest(port, 'POST', '/api/webhooks/shopify', {
    headers: { 'Content-Type': 'application/json', 'X-Shopify-Topic': topic },
    body: JSON.stringify(body),
  });
  assert.equal(answer.status, 200, answer.body);
}

export async function getJson(port, urlPath) {
  const answer = await httpRequest(port, 'GET', urlPath);
  assert.equal(answer.status, 200, `${urlPath}: ${answer.body}`);
  return JSON.parse(answer.body);
}

// What the WhatsApp sending tests share: local fakes of Meta's Graph API and Shopify's Admin
// GraphQL endpoint that check every request's shape as the two services document it and answer
// as they do (success, userErrors, throttling, 429, 131056, a dropped connection, no answer, a
// slow answer), the program started against them, and the checkouts and orders they deliver.
// Everything binds 127.0.0.1; `stopEverything` (each file's `after`) stops what was started, by
// process id, and removes the folders made.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { stopServer } from './browser.mjs';
import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

export const binary = process.env.VANTORELL_BINARY;
const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = JSON.parse(
  fs.readFileSync(path.join(here, '../shopify/fixtures/checkout_cod.json'), 'utf8'),
);
const orderFixture = JSON.parse(
  fs.readFileSync(path.join(here, '../shopify/fixtures/stream/order_create.json'), 'utf8'),
);

export const WHATSAPP_TOKEN = 'EAAG-test-whatsapp-token';
export const ADMIN_TOKEN = 'shpat_test_admin_token';
export const PHONE_ID = '106540352242922';
const started = [];
const folders = [];

export async function stopEverything() {
  for (const item of started.reverse()) {
    if (item.child) await stopServer(item.child);
    if (item.server) await new Promise((resolve) => item.server.close(resolve));
  }
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(what, check, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`never ${what}`);
    await sleep(50);
  }
}

export function readBody(req) {
  return new Promise((resolve) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      text += chunk;
    });
    req.on('end', () => resolve(text));
  });
}

// What Meta documents for a template message, checked member by member; the problems found.
export function messageShapeProblems(req, body) {
  const problems = [];
  if (req.method !== 'POST') problems.push(`method ${req.method}`);
  if (req.headers.authorization !== `Bearer ${WHATSAPP_TOKEN}`) problems.push('no bearer token');
  if (!String(req.headers['content-type']).startsWith('application/json')) {
    problems.push('not JSON');
  }
  const keys = Object.keys(body).sort().join(',');
  if (keys !== 'messaging_product,template,to,type') problems.push(`members ${keys}`);
  if (body.messaging_product !== 'whatsapp') problems.push('messaging_product');
  if (!/^\d{8,15}$/.test(body.to)) problems.push(`to ${body.to}`);
  if (body.type !== 'template') problems.push('type');
  const template = body.template ?? {};
  if (!/^[a-z0-9_]+$/.test(template.name)) problems.push('template.name');
  if (template.language?.code !== 'en') problems.push('template.language.code');
  const components = template.components ?? [];
  if (components.length !== 1 || components[0].type !== 'body') problems.push('components');
  const parameters = components[0]?.parameters ?? [];
  if (parameters.length < 2 || parameters.length > 3) problems.push('parameter count');
  for (const p of parameters) {
    if (p.type !== 'text' || typeof p.text !== 'string' || p.text === '') {
      problems.push('parameter');
    }
  }
  return problems;
}

// What Shopify documents for discountCodeBasicCreate's input.
export function discountShapeProblems(req, body, now = Date.now) {
  const problems = [];
  if (req.headers['x-shopify-access-token'] !== ADMIN_TOKEN) problems.push('no access token');
  if (!/mutation\b[\s\S]*discountCodeBasicCreate\(basicCodeDiscount: \$basicCodeDiscount\)/.test(
    body.query ?? '',
  )) {
    problems.push('query');
  }
  const input = body.variables?.basicCodeDiscount ?? {};
  if (!/^RCV-[2-9A-HJKMNP-Z]{6}$/.test(input.code)) problems.push(`code ${input.code}`);
  if (typeof input.title !== 'string' || input.title === '') problems.push('title');
  if (input.usageLimit !== 1) problems.push('usageLimit');
  if (input.appliesOncePerCustomer !== true) problems.push('appliesOncePerCustomer');
  if (input.customerSelection?.all !== true) problems.push('customerSelection');
  if (input.customerGets?.value?.percentage !== 0.1) problems.push('percentage');
  if (input.customerGets?.items?.all !== true) problems.push('items');
  const starts = Date.parse(input.startsAt);
  const ends = Date.parse(input.endsAt);
  if (!(Math.abs(starts - now()) < 60000)) problems.push('startsAt');
  if (ends - starts !== 72 * 3600 * 1000) problems.push('endsAt');
  return problems;
}

export function metaError(res, status, code, message, details) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({
    error: {
      message: `(#${code}) ${message}`,
      type: 'OAuthException',
      code,
      error_data: { messaging_product: 'whatsapp', details },
      fbtrace_id: 'Az8or2yhqkZfEZ-_4Qn_Bam',
    },
  }));
}

// The two services on one port: Graph under /graph, the Admin API under /admin. `answers.message`
// (the request's body) and `answers.discount` (the input) name the answer to give: 'slow' is a
// success after `answers.slowMs`; 'hold' answers nothing until `fake.answerHeld()` answers
// each held one with a success. `answers.now` is the program's clock when it is not the wall
// clock (a discount starts at the program's now).
export async function startFakes(answers) {
  const fake = { messages: [], discounts: [], problems: [], held: [] };
  let wamid = 0;
  const succeed = (res, body) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({
      messaging_product: 'whatsapp',
      contacts: [{ input: body.to, wa_id: body.to }],
      messages: [{ id: `wamid.HBgLOTE5ODc2NTQzMjEwFQIAERgS${++wamid}` }],
    }));
  };
  const heldBodies = new Map();
  fake.answerHeld = () => {
    for (const res of fake.held.splice(0)) succeed(res, heldBodies.get(res));
  };
  let discountId = 0;
  fake.server = http.createServer(async (req, res) => {
    const text = await readBody(req);
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      fake.problems.push(`${req.url}: not JSON`);
      res.writeHead(400).end();
      return;
    }
    if (req.url === `/graph/${PHONE_ID}/messages`) {
      const problems = messageShapeProblems(req, body);
      fake.problems.push(...problems);
      fake.messages.push({ body, at: Date.now() });
      const answer = problems.length > 0 ? 'invalid' : answers.message(body, fake);
      if (answer === 'ok') {
        succeed(res, body);
      } else if (answer === 'slow') {
        setTimeout(() => succeed(res, body), answers.slowMs);
      } else if (answer === 'drop') {
        req.socket.destroy();
      } else if (answer === 'hold') {
        heldBodies.set(res, body);
        fake.held.push(res);
      } else if (answer === '429') {
        metaError(res, 429, 80007, 'Rate limit issues', 'The WhatsApp Business Account has reached its rate limit');
      } else if (answer === '130429') {
        metaError(res, 400, 130429, 'Rate limit hit', 'Cloud API message throughput has been reached.');
      } else if (answer === '131056') {
        metaError(res, 400, 131056, '(Business Account, Consumer Account) pair rate limit hit',
          'Message failed to send because there were too many messages sent from this phone number to the same phone number in a short period of time.');
      } else if (answer === 'no_template') {
        metaError(res, 404, 132001, 'Template name does not exist in the translation',
          'template name (cart_reminder) does not exist in en');
      } else {
        metaError(res, 400, 100, 'Invalid parameter', problems.join('; '));
      }
      return;
    }
    if (req.url === '/admin/api/2026-10/graphql.json') {
      const problems = discountShapeProblems(req, body, answers.now);
      fake.problems.push(...problems);
      const input = body.variables?.basicCodeDiscount ?? {};
      fake.discounts.push(input);
      const answer = problems.length > 0 ? 'invalid' : answers.discount(input, fake);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      if (answer === 'ok') {
        res.end(JSON.stringify({
          data: {
            discountCodeBasicCreate: {
              codeDiscountNode: { id: `gid://shopify/DiscountCodeNode/${++discountId}` },
              userErrors: [],
            },
          },
        }));
      } else if (answer === 'throttled') {
        res.end(JSON.stringify({
          errors: [{ message: 'Throttled', extensions: { code: 'THROTTLED' } }],
        }));
      } else {
        res.end(JSON.stringify({
          data: {
            discountCodeBasicCreate: {
              codeDiscountNode: null,
              userErrors: [{
                field: ['basicCodeDiscount', 'code'],
                message: 'Code must be unique. Please try a different code.',
                code: 'TAKEN',
              }],
            },
          },
        }));
      }
      return;
    }
    fake.problems.push(`unexpected ${req.method} ${req.url}`);
    res.writeHead(404).end();
  });
  await new Promise((resolve) => fake.server.listen(0, '127.0.0.1', resolve));
  fake.port = fake.server.address().port;
  started.push({ server: fake.server });
  return fake;
}

// libfaketime's variables, when the tests run under it: the program then reads the clock the
// test reads.
const inheritedFakeClock = Object.fromEntries(
  Object.entries(process.env).filter(
    ([name, value]) => name.startsWith('FAKETIME') || (name === 'LD_PRELOAD' && value.includes('faketime')),
  ),
);

export function environment(extra = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: process.env.HOME,
    ...inheritedFakeClock,
    VANTORELL_WHATSAPP_TOKEN: WHATSAPP_TOKEN,
    VANTORELL_SEND_TICK_MS: '50',
    VANTORELL_SEND_RETRY_MS: '0',
    ...extra,
  };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
  return env;
}

export function sendingArgs(fake, sequence, extra = []) {
  return ['ui', '--port', '0', '--abandon-after', '1s', '--sequence', sequence,
    '--quiet-hours', 'none', '--whatsapp-phone-id', PHONE_ID,
    '--whatsapp-api', `http://127.0.0.1:${fake.port}/graph`,
    '--shopify-admin-api', `http://127.0.0.1:${fake.port}/admin/api/2026-10/graphql.json`,
    ...extra];
}

export async function startHud(args, env) {
  const run = startHudOnFreePort(binary, args, { env });
  const hud = await run.started;
  const item = { child: hud.child };
  started.push(item);
  hud.item = item;
  hud.output = '';
  hud.child.stdout.on('data', (d) => { hud.output += d; });
  hud.child.stderr.on('data', (d) => { hud.output += d; });
  return hud;
}

export function store() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-wa-'));
  folders.push(dir);
  return path.join(dir, 'store.db');
}

let nextPhone = 0;
// A checkout of the fixture under `token`; a phone WhatsApp can reach unless `phone` is given.
export function checkout(token, { consent = true, phone, name = 'Asha Verma', at = Date.now() } = {}) {
  const body = structuredClone(fixture);
  body.token = token;
  body.id = 9007199254740000 + ++nextPhone;
  body.buyer_accepts_marketing = consent;
  const number = phone ?? `+91 98765 ${String(43210 + nextPhone).padStart(5, '0')}`;
  body.phone = number;
  body.shipping_address.phone = number;
  body.billing_address.phone = number;
  body.customer.first_name = name;
  body.customer.last_name = '';
  body.updated_at = new Date(at).toISOString().replace(/\.\d+Z$/, '+00:00');
  body.abandoned_checkout_url = `https://demo-store.myshopify.com/checkouts/${token}/recover`;
  return body;
}
export const digitsOf = (body) => body.phone.replace(/\D/g, '').replace(/^(?=\d{10}$)/, '91');

export function order(token, { codes = [], total = '4999.00' } = {}) {
  const body = structuredClone(orderFixture);
  body.id = 9007199254750000 + ++nextPhone;
  body.name = `#${2000 + nextPhone}`;
  body.checkout_token = token;
  body.cart_token = '';
  body.total_price = total;
  body.created_at = new Date().toISOString().replace(/\.\d+Z$/, '+00:00');
  body.discount_codes = codes.map((code) => ({ code, amount: '499.90', type: 'percentage' }));
  return body;
}

export async function deliver(hud, topic, body) {
  const answer = await httpRequest(hud.port, 'POST', '/api/webhooks/shopify', {
    headers: { 'Content-Type': 'application/json', 'X-Shopify-Topic': topic },
    body: JSON.stringify(body),
  });
  assert.equal(answer.status, 200, answer.body);
}

export async function getJson(hud, urlPath) {
  const answer = await httpRequest(hud.port, 'GET', urlPath);
  assert.equal(answer.status, 200, `${urlPath}: ${answer.body}`);
  return JSON.parse(answer.body);
}

export const messagesTo = (fake, digits) => fake.messages.filter((m) => m.body.to === digits);
export const parameters = (message) => message.body.template.components[0].parameters.map((p) => p.text);

export const APP_SECRET = 'wa-app-secret-node-test';

// What Meta's webhook would send, signed as Meta signs it; resolves with the parsed answer.
export async function reportFromMeta(hud, value) {
  const body = JSON.stringify({
    object: 'whatsapp_business_account',
    entry: [{ id: '102290129340398', changes: [{ field: 'messages', value: { messaging_product: 'whatsapp', ...value } }] }],
  });
  const signature = `sha256=${createHmac('sha256', APP_SECRET).update(body).digest('hex')}`;
  const answer = await httpRequest(hud.port, 'POST', '/api/webhooks/whatsapp', {
    headers: { 'Content-Type': 'application/json', 'X-Hub-Signature-256': signature },
    body,
  });
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body);
}

export function sql(file, statement) {
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', file, statement]);
}

// The environment that starts the program's wall clock at `instant` (UTC, "YYYY-MM-DD
// HH:MM:SS") and lets it run from there (libfaketime, the wall clock only: the program's waits
// keep the real monotonic clock), and `program(real)`: the program's time in ms at a real
// `Date.now()`, counted from this call (start the program right after it).
const libfaketime = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1';
// libfaketime preloaded into a sanitized build stalls it before main (both wrap the clock
// calls), so the tests that start the program at an instant are skipped there: they run in
// the plain build's suites.
export const fakeClockSkip = process.env.VANTORELL_SANITIZED
  ? `libfaketime cannot be preloaded into the ${process.env.VANTORELL_SANITIZED} build`
  : false;
export function fakeClock(instant) {
  assert.ok(fs.existsSync(libfaketime), `libfaketime is needed: ${libfaketime}`);
  const startReal = Date.now();
  const startFake = Date.parse(`${instant.replace(' ', 'T')}Z`);
  return {
    env: {
      LD_PRELOAD: libfaketime,
      FAKETIME: `@${instant}`,
      FAKETIME_DONT_FAKE_MONOTONIC: '1',
      // Not the start shared with a faketime run around the tests: this clock starts now.
      FAKETIME_SHARED: undefined,
      TZ: 'UTC',
    },
    program: (real = Date.now()) => startFake + (real - startReal),
  };
}

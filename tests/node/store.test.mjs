// The store file as a merchant's service lives with it: killed right after answering, run out
// of disk, shared with console commands and the MCP server, handed a bad file. Every server
// started here is stopped by its process id when its test ends.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'shopify', 'fixtures');
const started = new Set();
const folders = [];

after(() => {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
  }
  for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
});

function tempFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-store-'));
  folders.push(folder);
  return folder;
}

// Starts `ui --port 0 --data FILE` and any `extra` arguments, with the file size limited (in
// KiB) when asked.
function startHud(file, { fileSizeKiB, extra = [] } = {}) {
  const { child, started: ready } = startHudOnFreePort(binary, ['ui', '--port', '0', '--data', file, ...extra], {
    fileSizeKiB,
  });
  started.add(child);
  return ready;
}

// Runs a command to its end without blocking the event loop (the servers' clients go on).
function runCommand(args, input = '') {
  return new Promise((resolve) => {
    const child = execFile(binary, args, { env: { ...process.env, NO_COLOR: '1' } }, (error, stdout, stderr) =>
      resolve({ status: error ? error.code : 0, stdout, stderr }),
    );
    child.stdin.end(input);
  });
}

async function kill(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, signal);
  await exited;
}

const agent = new http.Agent({ keepAlive: false, maxSockets: 64 });

function request(port, method, urlPath, options = {}) {
  return httpRequest(port, method, urlPath, { ...options, agent });
}

const shopifyCheckout = JSON.parse(fs.readFileSync(path.join(fixtures, 'checkout_cod.json'), 'utf8'));

// Delivery n: a suite payload for even n, a Shopify checkout for odd n; a checkout id and a
// delivery id of its own.
function delivery(n) {
  const body =
    n % 2 === 0
      ? JSON.stringify({
          checkout_id: `chk_crash_${n}`,
          customer_name: 'Asha',
          phone: '+919876543210',
          email: 'asha@example.com',
          shipping_pincode: '400001',
          shipping_city: 'Mumbai',
          items: [{ product_id: 'p1', title: 'Kettle', price: 1200.0, quantity: 1 }],
          total_price: 1200.0 + n,
          payment_gateway: n % 4 === 0 ? 'cod' : 'prepaid',
          abandoned_epoch: 1700000000,
        })
      : JSON.stringify({ ...shopifyCheckout, token: `tok_crash_${n}` });
  return { body, id: `delivery-${n}-${'x'.repeat(8)}` };
}

function postDelivery(port, n) {
  const { body, id } = delivery(n);
  return request(port, 'POST', '/api/webhooks/cart-abandoned', {
    headers: { 'Content-Type': 'application/json', 'X-Shopify-Webhook-Id': id },
    body,
  });
}

async function status(port) {
  const answer = await request(port, 'GET', '/api/status');
  assert.equal(answer.status, 200);
  return JSON.parse(answer.body);
}

// Every stored assessment's checkout id, paged newest first.
async function allAssessmentIds(port) {
  const ids = [];
  let cursor = null;
  do {
    const query = cursor === null ? '?limit=200' : `?limit=200&before=${cursor}`;
    const page = await request(port, 'GET', `/api/assessments${query}`);
    assert.equal(page.status, 200, page.body);
    const parsed = JSON.parse(page.body);
    ids.push(...parsed.items.map((item) => item.checkout_id));
    cursor = parsed.next;
  } while (cursor !== null);
  return ids;
}

// The Shopify checkouts kept, one row each (they count as carts only once abandoned).
async function checkoutTokens(port) {
  const listed = await request(port, 'GET', '/api/checkouts?limit=500');
  assert.equal(listed.status, 200, listed.body);
  return JSON.parse(listed.body).items.map((item) => item.token);
}

// Every delivery kept: the suite's carts as assessments, Shopify's checkouts as rows.
async function keptIds(port) {
  return [...(await allAssessmentIds(port)), ...(await checkoutTokens(port))];
}

async function keptCount(port) {
  return (await status(port)).total_abandoned_carts_intercepted + (await checkoutTokens(port)).length;
}

// Runs `count` calls of `send(n)` from `clients` concurrent senders.
async function fromClients(clients, count, send) {
  const answers = new Array(count);
  let next = 0;
  await Promise.all(
    Array.from({ length: clients }, async () => {
      while (next < count) {
        const n = next++;
        answers[n] = await send(n);
      }
    }),
  );
  return answers;
}

test('every answered webhook survives a SIGKILL, counted once, and its retry is recognised', async () => {
  assert.ok(binary, 'VANTORELL_BINARY names the built program');
  const file = path.join(tempFolder(), 'shop', 'store.db');
  const first = await startHud(file);
  const answers = await fromClients(32, 500, (n) => postDelivery(first.port, n));
  await kill(first.child, 'SIGKILL');
  for (const answer of answers) assert.equal(answer.status, 200, answer.body);

  const second = await startHud(file);
  try {
    assert.equal(await keptCount(second.port), 500);
    const ids = await keptIds(second.port);
    assert.equal(ids.length, 500);
    assert.equal(new Set(ids).size, 500);
    for (const n of [0, 1, 2, 3, 250, 251, 498, 499]) {
      const retry = await postDelivery(second.port, n);
      assert.equal(retry.status, 200);
      assert.equal(retry.body, answers[n].body, `retry of delivery ${n}`);
    }
    assert.equal(await keptCount(second.port), 500);
  } finally {
    await kill(second.child, 'SIGTERM');
  }
});

test('on a full disk webhooks get 503, reads go on, and nothing half-written is counted', async () => {
  const file = path.join(tempFolder(), 'store.db');
  // A fresh store is 192 KiB (48 pages, written once to the log too): room for a few more.
  const limited = await startHud(file, { fileSizeKiB: 224 });
  let stored = 0;
  let refused = null;
  for (let n = 0; n < 400 && refused === null; n++) {
    const answer = await postDelivery(limited.port, n);
    if (answer.status === 200) stored++;
    else refused = answer;
  }
  assert.ok(refused, 'some webhook was refused under the file size limit');
  assert.equal(refused.status, 503);
  assert.match(JSON.parse(refused.body).error, /^not stored, try again later: /);
  assert.equal(await keptCount(limited.port), stored);
  assert.equal((await request(limited.port, 'GET', '/api/search?q=mat')).status, 200);
  await kill(limited.child, 'SIGTERM');

  // Restarting checks the whole file (PRAGMA quick_check) before it serves.
  const lifted = await startHud(file);
  try {
    assert.equal(await keptCount(lifted.port), stored);
    assert.equal((await keptIds(lifted.port)).length, stored);
    assert.equal((await postDelivery(lifted.port, 1000)).status, 200);
  } finally {
    await kill(lifted.child, 'SIGTERM');
  }
});

test('console commands and the MCP server share the file with a serving dashboard', async () => {
  const file = path.join(tempFolder(), 'store.db');
  const hud = await startHud(file);
  try {
    // Webhooks keep arriving while the other processes read and write.
    const stream = fromClients(4, 40, (n) => postDelivery(hud.port, n));
    const cartTest = await runCommand(['cart-test', '--data', file]);
    assert.equal(cartTest.status, 0, cartTest.stderr);
    const mcpInput =
      [
        { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'shopify_inspect_cart_abandonment', arguments: { customer_name: 'Ravi', total_price: 4800, payment_gateway: 'cod' } } },
        { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'shopify_backup_store', arguments: { domain: 'shared.myshopify.com' } } },
      ]
        .map((m) => JSON.stringify(m))
        .join('\n') + '\n';
    const mcp = await runCommand(['mcp', '--data', file], mcpInput);
    assert.equal(mcp.status, 0, mcp.stderr);
    const replies = mcp.stdout.trim().split('\n').map((line) => JSON.parse(line));
    assert.equal(replies.length, 2);
    for (const reply of replies) assert.ok(reply.result && !reply.result.isError, JSON.stringify(reply));
    for (const answer of await stream) assert.equal(answer.status, 200);

    // 20 of the suite's carts and the cart test are counted (the MCP tool's cart is an
    // agent's what-if on the merchant's store); the 20 Shopify checkouts are kept, open.
    const figures = await status(hud.port);
    assert.equal(figures.total_abandoned_carts_intercepted, 21);
    assert.equal((await checkoutTokens(hud.port)).length, 20);
    assert.equal(figures.store_snapshots_count, 1);
    const glance = await runCommand(['status', '--data', file]);
    assert.equal(glance.status, 0, glance.stderr);
    assert.match(glance.stdout, /Carts Intercepted: 21 \|/);
    assert.match(glance.stdout, /\(1 Snaps\)/);
  } finally {
    await kill(hud.child, 'SIGTERM');
  }
});

async function checkoutStates(port) {
  const listed = await request(port, 'GET', '/api/checkouts');
  assert.equal(listed.status, 200, listed.body);
  return JSON.parse(listed.body).items.map((item) => `${item.token} ${item.state}`);
}

test('a checkout left open across a crash is abandoned after the restart, and counted once', async () => {
  const file = path.join(tempFolder(), 'store.db');
  const delay = ['--abandon-after', '2s'];
  const first = await startHud(file, { extra: delay });
  const created = await request(first.port, 'POST', '/api/webhooks/shopify', {
    headers: { 'Content-Type': 'application/json', 'X-Shopify-Topic': 'checkouts/create', 'X-Shopify-Event-Id': 'ev-1' },
    body: JSON.stringify(shopifyCheckout),
  });
  assert.equal(created.status, 200, created.body);
  await kill(first.child, 'SIGKILL');

  const token = `${shopifyCheckout.token}`;
  const second = await startHud(file, { extra: delay });
  try {
    // Still within its delay when the program came back, if it came back quickly; abandoned
    // within a round of the timer once the delay is over.
    const deadline = Date.now() + 10000;
    while ((await checkoutStates(second.port))[0] !== `${token} abandoned` && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.deepEqual(await checkoutStates(second.port), [`${token} abandoned`]);
    assert.equal((await status(second.port)).total_abandoned_carts_intercepted, 1);
  } finally {
    await kill(second.child, 'SIGTERM');
  }
  const third = await startHud(file, { extra: delay });
  try {
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.deepEqual(await checkoutStates(third.port), [`${token} abandoned`]);
    assert.equal((await status(third.port)).total_abandoned_carts_intercepted, 1);
  } finally {
    await kill(third.child, 'SIGTERM');
  }
});

// The titles a search for the vendor finds (a store this small is indexed before it listens).
async function titlesFound(port) {
  const answer = await request(port, 'GET', '/api/search?q=looms');
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body).map((hit) => hit.product.title);
}

test("a product's retried, late and older changes never undo a newer one, nor a deletion, across a restart", async () => {
  const file = path.join(tempFolder(), 'store.db');
  const minutes = (n) => new Date(Date.now() + n * 60000).toISOString();
  const product = (title, updatedAt) =>
    JSON.stringify({ id: 7, title, vendor: 'Looms', updated_at: updatedAt, variants: [{ price: '100.00' }] });
  const deliver = async (port, topic, eventId, body) => {
    const answer = await request(port, 'POST', '/api/webhooks/shopify', {
      headers: {
        'Content-Type': 'application/json',
        'X-Shopify-Topic': topic,
        'X-Shopify-Event-Id': eventId,
        'X-Shopify-Webhook-Id': `${eventId}-${Math.random()}`,
      },
      body,
    });
    // Applied or not, each is acknowledged: the store has nothing to deliver again.
    assert.equal(answer.status, 200, answer.body);
    assert.equal(answer.body, '{"status":"ok"}');
  };
  const created = product('Silk Stole', minutes(-60));
  const first = await startHud(file);
  try {
    await deliver(first.port, 'products/create', 'p1', created);
    await deliver(first.port, 'products/update', 'p2', product('Cotton Stole', minutes(-55)));
    await deliver(first.port, 'products/create', 'p1', created);
    assert.deepEqual(await titlesFound(first.port), ['Cotton Stole']);
    await deliver(first.port, 'products/update', 'p3', product('Wool Stole', minutes(-58)));
    assert.deepEqual(await titlesFound(first.port), ['Cotton Stole']);
    await deliver(first.port, 'products/delete', 'p4', '{"id":7}');
    assert.deepEqual(await titlesFound(first.port), []);
  } finally {
    await kill(first.child, 'SIGKILL');
  }
  const second = await startHud(file);
  try {
    await deliver(second.port, 'products/update', 'p5', product('Linen Stole', minutes(-50)));
    await deliver(second.port, 'products/update', 'p2', product('Cotton Stole', minutes(-55)));
    assert.deepEqual(await titlesFound(second.port), []);
    // Made again later than the deletion: it is back.
    await deliver(second.port, 'products/create', 'p6', product('Khadi Stole', minutes(1)));
    await deliver(second.port, 'products/delete', 'p4', '{"id":7}');
    assert.deepEqual(await titlesFound(second.port), ['Khadi Stole']);
    assert.equal((await status(second.port)).total_products_indexed, 4);
  } finally {
    await kill(second.child, 'SIGTERM');
  }
});

test('a bad store file gets one error line, exit status 1, and stays byte for byte', () => {
  const folder = tempFolder();
  const good = path.join(folder, 'good.db');
  assert.equal(spawnSync(binary, ['status', '--data', good]).status, 0);
  const bytes = fs.readFileSync(good);
  // The schema version sits at byte 60 of the header, big-endian.
  const newer = path.join(folder, 'newer.db');
  const current = bytes.readUInt32BE(60);
  const newerBytes = Buffer.from(bytes);
  newerBytes.writeUInt32BE(current + 1, 60);
  fs.writeFileSync(newer, newerBytes);
  const text = path.join(folder, 'orders.csv');
  fs.writeFileSync(text, 'id,total\n1,499.00\n');

  const rows = [
    { file: folder, reason: 'it is a directory' },
    { file: text, reason: 'it is not an SQLite database' },
    {
      file: newer,
      reason: `its schema version ${current + 1} is newer than this program's (${current})`,
    },
  ];
  const sha = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  for (const row of rows) {
    for (const command of ['status', 'run', 'mcp', 'backup']) {
      const before = fs.statSync(row.file).isFile() ? sha(row.file) : null;
      const result = spawnSync(binary, [command, '--data', row.file], { encoding: 'utf8', input: '' });
      assert.equal(result.status, 1, `${command} ${row.file}`);
      assert.equal(result.stdout, '', `${command} ${row.file}`);
      assert.equal(result.stderr, `error: the store "${row.file}" cannot be used: ${row.reason}\n`);
      if (before) assert.equal(sha(row.file), before);
    }
  }
  // The environment names the store when the option does not; the option wins.
  const fromEnvironment = spawnSync(binary, ['status'], {
    encoding: 'utf8',
    env: { ...process.env, VANTORELL_DATA: text },
  });
  assert.equal(fromEnvironment.status, 1);
  const optionWins = spawnSync(binary, ['status', '--data', good], {
    encoding: 'utf8',
    env: { ...process.env, VANTORELL_DATA: text },
  });
  assert.equal(optionWins.status, 0, optionWins.stderr);
});

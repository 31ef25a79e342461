// The HUD under a hostile network and a busy store: framing a lenient proxy would read
// otherwise, a store file locked by another program, a flood of idle connections on the
// webhook port, a port already taken, the demo body with a store file, and stopping by
// signal. Every server binds 127.0.0.1 on a port the kernel picks (or one a test holds) and is
// stopped by its process id; the locking sqlite3 shell too.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const started = [];
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-hostile-'));

after(() => {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
  }
  fs.rmSync(folder, { recursive: true, force: true });
});

async function startHud(args, env = {}) {
  const { child, started: online } = startHudOnFreePort(binary, args, {
    env: { ...process.env, ...env },
  });
  started.push(child);
  let out = '';
  child.stdout.on('data', (data) => {
    out += data;
  });
  const { port } = await online;
  const webhookPort = async () => {
    for (let i = 0; i < 100 && !/signed deliveries only\) at: /.test(out); i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return Number(/signed deliveries only\) at: \S*127\.0\.0\.1:(\d+)/.exec(out)[1]);
  };
  return { child, port, webhookPort };
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
}

// Bytes as written, on a connection of their own; resolves with the status line and all that
// came back once the server closes.
function rawExchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    socket.setEncoding('latin1');
    socket.on('connect', () => socket.end(bytes));
    socket.on('data', (chunk) => {
      text += chunk;
    });
    socket.on('end', () => resolve({ status: text.split('\r\n')[0], text }));
    socket.on('error', reject);
  });
}

async function status(port) {
  const answer = await httpRequest(port, 'GET', '/api/status');
  assert.equal(answer.status, 200);
  return JSON.parse(answer.body);
}

const cartBody = JSON.stringify({
  checkout_id: 'chk_framing',
  customer_name: 'Asha',
  phone: '+919876543210',
  email: 'asha@example.com',
  shipping_pincode: '110001',
  shipping_city: 'Delhi',
  items: [{ product_id: 'p1', title: 'Lamp', price: 4999, quantity: 1 }],
  total_price: 4999,
  payment_gateway: 'cod',
  abandoned_epoch: 1700000000,
});

test('lax framing is refused 400 and nothing is scored', async () => {
  const { port } = await startHud(['ui', '--port', '0']);
  const post = (lines, body) =>
    `POST /api/webhooks/cart-abandoned HTTP/1.1\r\nHost: 127.0.0.1\r\n${lines}\r\n${body}`;
  const n = Buffer.byteLength(cartBody);
  const cases = [
    ['two lengths that differ', `Content-Length: ${n}\r\nContent-Length: ${n + 1}\r\n`],
    ['a list that differs', `Content-Length: ${n}, ${n + 1}\r\n`],
    ['a plus sign', `Content-Length: +${n}\r\n`],
    ['a negative length', `Content-Length: -${n}\r\n`],
    ['not digits', `Content-Length: ${n}x\r\n`],
    ['a blank before the colon', `Content-Length : ${n}\r\n`],
    ['a folded line', `X-Shopify-Topic: checkouts/create\r\n folded\r\nContent-Length: ${n}\r\n`],
  ];
  for (const [what, lines] of cases) {
    const answer = await rawExchange(port, post(lines, cartBody));
    assert.equal(answer.status, 'HTTP/1.1 400 Bad Request', what);
  }
  assert.equal((await status(port)).total_abandoned_carts_intercepted, 0);
  // The same length twice, or as a list of one value, is one length.
  const same = await rawExchange(port, post(`Content-Length: ${n}, ${n}\r\n`, cartBody));
  assert.equal(same.status, 'HTTP/1.1 200 OK');
  assert.equal((await status(port)).total_abandoned_carts_intercepted, 1);
});

// A store's checkout, as its webhook sends it.
function checkoutBody(token) {
  return JSON.stringify({
    token,
    email: 'asha@example.com',
    total_price: '4999.00',
    currency: 'INR',
    gateway: 'Cash on Delivery (COD)',
    abandoned_checkout_url: `https://shop.example/checkouts/${token}/recover`,
    line_items: [{ product_id: 1, title: 'Kurta', price: '4999.00', quantity: 1 }],
    shipping_address: { phone: '+91 98765 43210', city: 'Pune', zip: '411001' },
    customer: { first_name: 'Asha', last_name: 'Verma' },
  });
}

test('a webhook waits at most its answer limit for a locked store, and its retry is stored once', async () => {
  const store = path.join(folder, 'locked.vantorell');
  const { child, port } = await startHud(['ui', '--port', '0', '--data', store], {
    VANTORELL_WEBHOOK_ANSWER_MS: '300',
  });
  // Another program holds the write lock until told to let go.
  const locker = spawn('sqlite3', [store], { stdio: ['pipe', 'pipe', 'pipe'] });
  started.push(locker);
  let lockerOut = '';
  locker.stdout.on('data', (data) => {
    lockerOut += data;
  });
  locker.stdin.write('BEGIN EXCLUSIVE;\nSELECT \'locked\';\n');
  while (!lockerOut.includes('locked')) await new Promise((resolve) => setTimeout(resolve, 10));

  const deliver = () =>
    httpRequest(port, 'POST', '/api/webhooks/shopify', {
      headers: {
        'Content-Type': 'application/json',
        'X-Shopify-Topic': 'checkouts/create',
        'X-Shopify-Event-Id': 'evt-locked-1',
        'X-Shopify-Webhook-Id': 'wh-locked-1',
      },
      body: checkoutBody('chk-locked'),
    });
  // The limit is 300 ms; the store's own wait for a lock is 5 s. A generous margin tells the
  // two apart on a loaded machine.
  let waited;
  const refused = await Promise.race([
    deliver(),
    new Promise((resolve) => {
      waited = setTimeout(() => resolve({ status: 'no answer within 3 s' }), 3000);
    }),
  ]);
  clearTimeout(waited);
  assert.equal(refused.status, 503);
  assert.match(JSON.parse(refused.body).error, /^not stored, try again later: /);

  // The lock goes; the commit that was waiting for it may land late, and the store's retry
  // (same event id) is answered 200 either way, without a second row.
  locker.stdin.end('COMMIT;\n.quit\n');
  await exited(locker);
  const retried = await deliver();
  assert.equal(retried.status, 200);
  const listed = JSON.parse((await httpRequest(port, 'GET', '/api/checkouts')).body);
  const rows = listed.items.filter((row) => row.token === 'chk-locked');
  assert.equal(rows.length, 1);
  process.kill(child.pid, 'SIGTERM');
  assert.deepEqual(await exited(child), { code: 0, signal: null });
});

test('SIGTERM and SIGINT stop the server cleanly, with the search count written', async () => {
  const store = path.join(folder, 'stopped.vantorell');
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const { child, port } = await startHud(['ui', '--port', '0', '--data', store]);
    const before = (await status(port)).total_searches_executed;
    for (let i = 0; i < 3; i += 1) {
      assert.equal((await httpRequest(port, 'GET', '/api/search?q=kurta')).status, 200);
    }
    process.kill(child.pid, signal);
    assert.deepEqual(await exited(child), { code: 0, signal: null }, signal);
    const report = spawnSync(binary, ['status', '--data', store], { encoding: 'utf8' });
    assert.equal(report.status, 0, report.stderr);
    const again = await startHud(['ui', '--port', '0', '--data', store]);
    assert.equal((await status(again.port)).total_searches_executed, before + 3, signal);
    process.kill(again.child.pid, 'SIGTERM');
    assert.deepEqual(await exited(again.child), { code: 0, signal: null });
  }
});

test('a port that cannot be bound stops the start with one error line and exit 1', async () => {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const taken = holder.address().port;
  try {
    for (const args of [
      ['ui', '--port', String(taken)],
      ['ui', '--port', '0', '--webhook-port', String(taken)],
    ]) {
      const run = spawnSync(binary, args, {
        encoding: 'utf8',
        timeout: 10000,
        env: { ...process.env, SHOPIFY_WEBHOOK_SECRET: 'bind-test-secret' },
      });
      assert.equal(run.status, 1, args.join(' '));
      const lines = run.stderr.split('\n').filter((line) => line !== '');
      assert.equal(lines.length, 1, run.stderr);
      assert.match(lines[0], new RegExp(`Failed to bind .*127\\.0\\.0\\.1:${taken}`));
    }
  } finally {
    holder.close();
  }
});

test('idle connections flooding the webhook port leave the dashboard and /mcp serving', async () => {
  const secret = 'flood-test-secret';
  const budget = 8;
  const { port, webhookPort } = await startHud(['ui', '--port', '0', '--webhook-port', '0'], {
    SHOPIFY_WEBHOOK_SECRET: secret,
    VANTORELL_LISTENER_CONNECTIONS: String(budget),
    VANTORELL_HEADER_TIMEOUT_MS: '200',
  });
  const hooks = await webhookPort();
  // Connections that send half a head and then nothing, more than the port's places.
  const idle = [];
  let closed = 0;
  for (let i = 0; i < budget * 3; i += 1) {
    const socket = net.connect(hooks, '127.0.0.1');
    socket.on('error', () => {});
    // Read, so that a refusal's answer and close are seen.
    socket.resume();
    socket.write('POST /api/webhooks/shopify HTTP/1.1\r\nHost: x\r\n');
    socket.on('close', () => {
      closed += 1;
    });
    idle.push(socket);
  }
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal((await httpRequest(port, 'GET', '/api/status')).status, 200);
  const initialize = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 't', version: '1' } },
  });
  const mcp = await httpRequest(port, 'POST', '/mcp', {
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: initialize,
  });
  assert.equal(mcp.status, 200);
  // Past the budget they are refused at once; of those let in, idle ones are dropped after the
  // header time limit while the port is pressed, and a signed delivery gets a place.
  while (closed <= budget * 2) await new Promise((resolve) => setTimeout(resolve, 20));
  const body = checkoutBody('chk-after-flood');
  const signature = crypto.createHmac('sha256', secret).update(body).digest('base64');
  const delivered = await httpRequest(hooks, 'POST', '/api/webhooks/shopify', {
    headers: {
      'Content-Type': 'application/json',
      'X-Shopify-Topic': 'checkouts/create',
      'X-Shopify-Hmac-Sha256': signature,
      'X-Shopify-Event-Id': 'evt-after-flood',
    },
    body,
  });
  assert.equal(delivered.status, 200);
  for (const socket of idle) socket.destroy();
});

test('with a store file the demo body is answered but neither kept nor counted', async () => {
  const store = path.join(folder, 'demo.vantorell');
  for (const [args, counted] of [
    [['ui', '--port', '0', '--data', store], 0],
    [['ui', '--port', '0'], 1],
  ]) {
    const { child, port } = await startHud(args);
    const answer = await httpRequest(port, 'POST', '/api/webhooks/cart-abandoned');
    assert.equal(answer.status, 200);
    assert.equal(JSON.parse(answer.body).checkout_id, 'chk_sample_demo');
    const figures = await status(port);
    assert.equal(figures.total_abandoned_carts_intercepted, counted, args.join(' '));
    assert.equal(figures.recent_assessments.length, counted, args.join(' '));
    process.kill(child.pid, 'SIGTERM');
    await exited(child);
  }
});

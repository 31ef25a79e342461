// Meta's side of the WhatsApp webhook against the real program: the subscription check and
// signed deliveries on the dashboard port and the webhook port alike, refusals that keep
// nothing, deliveries applied once however often Meta retries them (across a restart too),
// and a 503 that Meta retries when the store file cannot grow. Every server binds 127.0.0.1 on
// a port the kernel picks and is stopped by its process id.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-whatsapp-'));
const started = new Set();
// Test keys only.
const appSecret = 'meta-app-secret-node-test';
const verifyToken = 'node verify token';

after(() => {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
  }
  fs.rmSync(folder, { recursive: true, force: true });
});

async function startHud(file, { fileSizeKiB } = {}) {
  const env = {
    ...process.env,
    NO_COLOR: '1',
    SHOPIFY_WEBHOOK_SECRET: 'shopify-secret-node-test',
    VANTORELL_WHATSAPP_APP_SECRET: appSecret,
    VANTORELL_WHATSAPP_VERIFY_TOKEN: verifyToken,
  };
  const { child, started: online } = startHudOnFreePort(
    binary,
    ['ui', '--port', '0', '--webhook-port', '0', '--data', file],
    { env, fileSizeKiB },
  );
  started.add(child);
  let out = '';
  child.stdout.on('data', (data) => {
    out += data;
  });
  const { port } = await online;
  for (let i = 0; i < 200 && !/only\) at: \S*:(\d+)\//.test(out); i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const webhookPort = Number(/only\) at: \S*:(\d+)\//.exec(out)[1]);
  return { child, port, webhookPort };
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  await exited;
}

// As Meta signs a delivery: the hex HMAC-SHA256 of the raw body with the app secret.
function deliver(port, body, { secret = appSecret, signature } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  const value =
    signature === undefined ? `sha256=${createHmac('sha256', secret).update(body).digest('hex')}` : signature;
  if (value !== null) headers['X-Hub-Signature-256'] = value;
  return httpRequest(port, 'POST', '/api/webhooks/whatsapp', { headers, body });
}

function notification(value, field = 'messages') {
  return JSON.stringify({
    object: 'whatsapp_business_account',
    entry: [{ id: '102290129340398', changes: [{ value: { messaging_product: 'whatsapp', ...value }, field }] }],
  });
}

function inbound(text, timestamp) {
  return notification({
    contacts: [{ profile: { name: 'Sheena' }, wa_id: '919876543210' }],
    messages: [{ from: '919876543210', id: `wamid.in${timestamp}`, timestamp: String(timestamp), type: 'text', text: { body: text } }],
  });
}

function statuses(count, kind = 'delivered', prefix = 'wamid.') {
  const items = [];
  for (let n = 0; n < count; n += 1) {
    items.push({ id: `${prefix}${n}`, status: kind, timestamp: '1750857384', recipient_id: '919876543210' });
  }
  return notification({ statuses: items });
}

function counts(answer) {
  assert.equal(answer.status, 200, answer.body);
  return JSON.parse(answer.body);
}

test('the subscription check and signed deliveries on both ports, applied once across a restart', async () => {
  const file = path.join(folder, 'store.db');
  const stop1 = inbound(' Stop ', 1750857390);
  const first = await startHud(file);
  try {
    for (const port of [first.port, first.webhookPort]) {
      const query = `hub.mode=subscribe&hub.challenge=1158201444&hub.verify_token=${encodeURIComponent(verifyToken)}`;
      const verified = await httpRequest(port, 'GET', `/api/webhooks/whatsapp?${query}`);
      assert.deepEqual(verified, { status: 200, body: '1158201444' });
      const guessed = await httpRequest(port, 'GET', '/api/webhooks/whatsapp?hub.mode=subscribe&hub.challenge=1&hub.verify_token=guess');
      assert.equal(guessed.status, 403);
    }

    const refusals = [
      [{ signature: null }, 401],
      [{ secret: 'guess' }, 401],
      [{ signature: `sha1=${createHmac('sha1', appSecret).update(stop1).digest('hex')}` }, 401],
    ];
    for (const port of [first.port, first.webhookPort]) {
      for (const [how, status] of refusals) {
        assert.equal((await deliver(port, stop1, how)).status, status, JSON.stringify(how));
      }
      const malformed = await deliver(port, '{"object":"whatsapp_business_account","entry":{}}');
      assert.equal(malformed.status, 400);
      assert.deepEqual(JSON.parse(malformed.body), { error: 'entry must be an array' });
    }

    // Meta's retries, on either port, change nothing the first delivery did not.
    assert.deepEqual(counts(await deliver(first.webhookPort, stop1)), {
      status: 'ok', statuses: 0, opt_outs: 1, ignored: 0, changed: 1,
    });
    assert.equal(counts(await deliver(first.port, stop1)).changed, 0);
    const read = statuses(3, 'read');
    assert.equal(counts(await deliver(first.webhookPort, read)).changed, 3);
    // Delivered after read: read stays.
    assert.equal(counts(await deliver(first.webhookPort, statuses(3, 'delivered'))).changed, 0);
    // A question is acknowledged and left alone.
    assert.deepEqual(counts(await deliver(first.webhookPort, inbound('Is COD available?', 1750857391))), {
      status: 'ok', statuses: 0, opt_outs: 0, ignored: 1, changed: 0,
    });
  } finally {
    await stop(first.child);
  }

  const second = await startHud(file);
  try {
    assert.equal(counts(await deliver(second.webhookPort, stop1)).changed, 0);
    assert.equal(counts(await deliver(second.webhookPort, statuses(3, 'read'))).changed, 0);
    // A START sent before the STOP, delivered late, does not undo it; a later one does.
    assert.equal(counts(await deliver(second.webhookPort, inbound('START', 1750857300))).changed, 0);
    assert.equal(counts(await deliver(second.webhookPort, inbound('START', 1750857400))).changed, 1);
    const preference = notification(
      { user_preferences: [{ wa_id: '919876543210', detail: 'User requested to stop marketing messages', category: 'marketing_messages', value: 'stop', timestamp: 1750857500 }] },
      'user_preferences',
    );
    assert.equal(counts(await deliver(second.webhookPort, preference)).changed, 1);
  } finally {
    await stop(second.child);
  }
});

test('a delivery the store file cannot take is answered 503 and kept nothing of', async () => {
  const file = path.join(folder, 'full.db');
  // A fresh store is 192 KiB (48 pages, written once to the log too): room for a few more.
  const limited = await startHud(file, { fileSizeKiB: 256 });
  let refused = null;
  for (let batch = 0; batch < 40 && refused === null; batch += 1) {
    const body = statuses(1000, 'sent', `wamid.b${batch}-`);
    const answer = await deliver(limited.webhookPort, body);
    if (answer.status !== 200) refused = { answer, body, batch };
  }
  await stop(limited.child);
  assert.ok(refused, 'some delivery was refused under the file size limit');
  assert.ok(refused.batch > 0, 'the first delivery was stored');
  assert.equal(refused.answer.status, 503);
  assert.match(JSON.parse(refused.answer.body).error, /^not stored, try again later: /);

  // Meta's retry, once the disk has room: all of it is new.
  const lifted = await startHud(file);
  try {
    assert.equal(counts(await deliver(lifted.webhookPort, refused.body)).changed, 1000);
    assert.equal(counts(await deliver(lifted.webhookPort, statuses(1000, 'sent', 'wamid.b0-'))).changed, 0);
  } finally {
    await stop(lifted.child);
  }
});

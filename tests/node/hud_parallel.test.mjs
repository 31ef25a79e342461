// The dashboard keeps answering while it trains: a store file with 60,000 imported orders
// (bench/orders/export.mjs, the same bytes every run), a training started through the API,
// and small requests sent while it runs. What is checked is the order of the answers, not
// how long anything took. The server binds 127.0.0.1 on a port the kernel picks and is
// stopped by its process id.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { stopServer } from './browser.mjs';
import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const exportScript = path.join(
  path.dirname(fileURLToPath(import.meta.url)),
  '../../bench/orders/export.mjs',
);

let dir;
let server;
let port;

before(async () => {
  assert.ok(binary, 'VANTORELL_BINARY names the built program');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-hud-parallel-'));
  const history = path.join(dir, 'orders_export.csv');
  const generated = spawnSync(process.execPath, [exportScript, '60000'], {
    encoding: 'utf8',
    maxBuffer: 1 << 30,
  });
  assert.equal(generated.status, 0, generated.stderr);
  fs.writeFileSync(history, generated.stdout);
  const store = path.join(dir, 'store.db');
  const imported = spawnSync(binary, ['import-orders', history, '--data', store], {
    encoding: 'utf8',
    env: { ...process.env, NO_COLOR: '1' },
  });
  assert.equal(imported.status, 0, imported.stderr);
  const env = { ...process.env };
  delete env.SHOPIFY_WEBHOOK_SECRET;
  const started = startHudOnFreePort(binary, ['ui', '--port', '0', '--data', store], { env });
  server = started.child;
  ({ port } = await started.started);
});

after(async () => {
  await stopServer(server);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('requests sent while a training runs are answered before it ends', async () => {
  const answered = [];
  const training = httpRequest(port, 'POST', '/api/rto/train').then((answer) => {
    answered.push('training');
    return answer;
  });
  // Long enough for the training's request to reach the server; training on this many
  // orders lasts many times longer.
  await sleep(50);
  const nope = await httpRequest(port, 'GET', '/nope');
  answered.push('nope');
  const status = await httpRequest(port, 'GET', '/api/status');
  answered.push('status');
  const trained = await training;

  assert.equal(nope.status, 404);
  assert.equal(status.status, 200);
  assert.equal(JSON.parse(status.body).total_products_indexed, 3);
  assert.equal(trained.status, 200, trained.body);
  const card = JSON.parse(trained.body);
  assert.ok(card.labelled > 50000, trained.body);
  assert.deepEqual(answered, ['nope', 'status', 'training']);
});

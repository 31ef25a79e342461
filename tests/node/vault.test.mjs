// The dashboard's snapshots of its store file: taken on request and on a schedule, listed by
// GET /api/snapshots, each file's hash the receipt's. Every server started here is stopped
// by its process id when its test ends.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const started = new Set();
const folders = [];

after(() => {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
  }
  for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
});

function tempFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-vault-'));
  folders.push(folder);
  return folder;
}

async function startHud(args) {
  const { child, started: ready } = startHudOnFreePort(binary, ['ui', '--port', '0', ...args]);
  started.add(child);
  return (await ready).port;
}

const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('the snapshot route keeps the store file and lists it; a bad domain is a 400', async () => {
  const folder = tempFolder();
  const port = await startHud(['--data', path.join(folder, 'store.db'), '--vault', path.join(folder, 'v')]);

  for (const [body, error] of [
    ['{"domain":""}', 'the store domain is empty'],
    ['{"domain":"not a domain"}', 'is not a store domain'],
    ['{"domain":7}', 'domain must be a string'],
    ['domain=a.b', 'the body is not a JSON object'],
  ]) {
    const refused = await httpRequest(port, 'POST', '/api/backup-store', { body });
    assert.equal(refused.status, 400, body);
    assert.match(JSON.parse(refused.body).error, new RegExp(error), body);
  }
  assert.deepEqual(JSON.parse((await httpRequest(port, 'GET', '/api/snapshots')).body), {
    vault: true,
    items: [],
  });

  const taken = await httpRequest(port, 'POST', '/api/backup-store', { body: '{"domain":"asha.myshopify.com"}' });
  assert.equal(taken.status, 200, taken.body);
  const receipt = JSON.parse(taken.body);
  assert.equal(receipt.store_domain, 'asha.myshopify.com');
  assert.equal(receipt.encrypted, false);
  assert.equal(receipt.location, path.join(fs.realpathSync(folder), 'v', `${receipt.snapshot_id}.snapshot`));
  assert.equal(receipt.sha256_hash, sha256(receipt.location));
  assert.equal(receipt.archive_size_bytes, fs.statSync(receipt.location).size);
  assert.match(receipt.status, /^STORE VAULTED TO .* \(NOT ENCRYPTED/);

  const listed = JSON.parse((await httpRequest(port, 'GET', '/api/snapshots')).body);
  assert.equal(listed.items.length, 1);
  assert.equal(listed.items[0].sha256_hash, receipt.sha256_hash);
});

test('without a store file nothing is listed and nothing is claimed', async () => {
  const port = await startHud([]);
  assert.deepEqual(JSON.parse((await httpRequest(port, 'GET', '/api/snapshots')).body), {
    vault: false,
    items: [],
  });
  const receipt = JSON.parse((await httpRequest(port, 'POST', '/api/backup-store', { body: '' })).body);
  assert.equal(receipt.location, '');
  assert.match(receipt.status, /^NOTHING STORED/);
});

test('--snapshot-every takes encrypted snapshots on its own and --keep thins them', async () => {
  const folder = tempFolder();
  const { child, started: ready } = startHudOnFreePort(
    binary,
    ['ui', '--port', '0', '--data', path.join(folder, 'store.db'), '--snapshot-every', '1s', '--keep', '2',
     '--shop', 'asha.myshopify.com'],
    { env: { ...process.env, VANTORELL_VAULT_KEY: 'scheduled secret' } },
  );
  started.add(child);
  const { port } = await ready;
  let items = [];
  for (let waited = 0; waited < 100 && items.length < 2; waited++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    items = JSON.parse((await httpRequest(port, 'GET', '/api/snapshots')).body).items;
  }
  assert.equal(items.length, 2);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  items = JSON.parse((await httpRequest(port, 'GET', '/api/snapshots')).body).items;
  assert.equal(items.length, 2);
  for (const item of items) {
    assert.equal(item.store_domain, 'asha.myshopify.com');
    assert.equal(item.encrypted, true);
    assert.equal(item.sha256_hash, sha256(item.location));
  }
  const files = fs.readdirSync(path.join(folder, 'vault')).filter((name) => name.endsWith('.snapshot'));
  assert.equal(files.length, 2);
});

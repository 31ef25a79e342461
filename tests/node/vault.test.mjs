// The dashboard's snapshots of its store file: taken on request and on a schedule, listed by
// GET /api/snapshots, each file's hash the receipt's; and a vault in object storage. Every server started here is stopped
// by its process id when its test ends.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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

// A local S3-compatible server (s3rver) on 127.0.0.1, started for one test and stopped by its
// process id.
async function startS3(folder) {
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const bin = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', '.bin', 's3rver');
  const child = spawn(bin, ['-d', folder, '-a', '127.0.0.1', '-p', String(port), '--configure-bucket', 'vault', '-s'], {
    stdio: 'ignore',
  });
  started.add(child);
  for (let tries = 0; ; tries++) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => socket.end(() => resolve(true)));
      socket.on('error', () => resolve(false));
    });
    if (up) break;
    if (tries > 100) throw new Error('s3rver did not start');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { child, port };
}

function runCommand(args, env = {}) {
  return new Promise((resolve) => {
    execFile(binary, args, { env: { ...process.env, NO_COLOR: '1', ...env } }, (error, stdout, stderr) =>
      resolve({ status: error ? error.code : 0, stdout, stderr }),
    );
  });
}

test('an s3:// vault: uploaded, listed, verified, restored and thinned there; a failed upload claims nothing', async () => {
  const folder = tempFolder();
  const s3 = await startS3(path.join(folder, 's3'));
  const store = path.join(folder, 'store.db');
  const remote = ['--vault', 's3://vault/shops/asha', '--s3-endpoint', `http://127.0.0.1:${s3.port}`];
  const env = { AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER', VANTORELL_VAULT_KEY: 'remote secret' };
  assert.equal((await runCommand(['cart-test', '--data', store])).status, 0);

  const taken = await runCommand(['backup', '--data', store, '-d', 'asha.myshopify.com', ...remote], env);
  assert.equal(taken.status, 0, taken.stderr);
  assert.match(taken.stdout, /Status: {9}STORE VAULTED TO s3:\/\/vault\/shops\/asha \(ENCRYPTED\)\n/);
  const id = taken.stdout.match(/Snapshot ID: {4}(\S+)/)[1];
  const hash = taken.stdout.match(/SHA256 Hash: {4}(\S+)/)[1];
  // The object as the server keeps it is the file the receipt hashed.
  const object = path.join(folder, 's3', 'vault', 'shops', 'asha', `${id}.snapshot._S3rver_object`);
  assert.equal(sha256(object), hash);
  assert.equal(fs.readFileSync(object).includes('Sample Shopper'), false);
  // Neither the keys nor the passphrase are printed.
  for (const secret of ['S3RVER', 'remote secret']) assert.equal((taken.stdout + taken.stderr).includes(secret), false);

  const listed = await runCommand(['backup', ...remote, '--list'], env);
  assert.equal(listed.status, 0, listed.stderr);
  assert.match(listed.stdout, new RegExp(`${id} .* ${hash}  encrypted  s3://vault/shops/asha/${id}\\.snapshot`));
  const verified = await runCommand(['backup', ...remote, '--verify', hash], env);
  assert.equal(verified.status, 0, verified.stderr);
  assert.match(verified.stdout, new RegExp(`^VERIFIED ${id}: `));
  const restoredPath = path.join(folder, 'restored.db');
  const restored = await runCommand(['restore', id, '--to', restoredPath, ...remote], env);
  assert.equal(restored.status, 0, restored.stderr);
  assert.match((await runCommand(['status', '--data', restoredPath])).stdout, /Carts Intercepted: 1 /);

  // A changed byte in the object storage is found.
  const bytes = fs.readFileSync(object);
  bytes[100] ^= 1;
  fs.writeFileSync(object, bytes);
  const damaged = await runCommand(['backup', ...remote, '--verify', id], env);
  assert.equal(damaged.status, 1);
  assert.match(damaged.stderr, /its file's SHA-256 is/);

  // --keep thins the bucket too.
  for (let i = 0; i < 2; i++) {
    const again = await runCommand(['backup', '--data', store, '--keep', '1', ...remote], env);
    assert.equal(again.status, 0, again.stderr);
  }
  const thinned = await runCommand(['backup', ...remote, '--list'], env);
  assert.equal(thinned.stdout.trim().split('\n').length, 2, thinned.stdout);

  // The server gone mid-way: the snapshot is kept locally and no receipt claims the bucket.
  await new Promise((resolve) => {
    s3.child.once('exit', resolve);
    process.kill(s3.child.pid, 'SIGKILL');
  });
  const failed = await runCommand(['backup', '--data', store, ...remote], env);
  assert.equal(failed.status, 1);
  assert.equal(failed.stdout.includes('VAULTED'), false, failed.stdout);
  assert.match(failed.stderr, /^error: not stored: snapshot \S+ is kept in ".*" but was not uploaded to s3:\/\/vault\/shops\/asha: PUT /);

  const noKeys = await runCommand(['backup', '--data', store, ...remote], { AWS_ACCESS_KEY_ID: '', AWS_SECRET_ACCESS_KEY: '' });
  assert.equal(noKeys.status, 1);
  assert.match(noKeys.stderr, /needs AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY/);
});

test("a server's snapshots are uploaded in the background: the route answers at once, saying the upload is queued", async () => {
  const folder = tempFolder();
  const s3 = await startS3(path.join(folder, 's3'));
  const { child, started: ready } = startHudOnFreePort(
    binary,
    ['ui', '--port', '0', '--data', path.join(folder, 'store.db'), '--vault', 's3://vault/bg',
     '--s3-endpoint', `http://127.0.0.1:${s3.port}`],
    { env: { ...process.env, AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER' } },
  );
  started.add(child);
  const { port } = await ready;
  const taken = await httpRequest(port, 'POST', '/api/backup-store', { body: '{"domain":"asha.myshopify.com"}' });
  assert.equal(taken.status, 200, taken.body);
  const receipt = JSON.parse(taken.body);
  assert.match(receipt.status, /^KEPT IN .* \(NOT ENCRYPTED\); UPLOAD TO s3:\/\/vault\/bg QUEUED$/);
  assert.equal(receipt.sha256_hash, sha256(receipt.location));
  const object = path.join(folder, 's3', 'vault', 'bg', `${receipt.snapshot_id}.snapshot._S3rver_object`);
  const receiptObject = path.join(folder, 's3', 'vault', 'bg', `${receipt.snapshot_id}.json._S3rver_object`);
  for (let waited = 0; waited < 100 && !fs.existsSync(receiptObject); waited++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(fs.existsSync(receiptObject), 'the receipt reached the bucket');
  assert.equal(sha256(object), receipt.sha256_hash);
  assert.match(JSON.parse(fs.readFileSync(receiptObject, 'utf8')).status, /^STORE VAULTED TO s3:\/\/vault\/bg /);
});

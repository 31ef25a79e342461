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
  assert.match(failed.stderr, /^error: not stored: snapshot \S+ is kept in ".*" but was not uploaded to s3:\/\/vault\/shops\/asha: (LIST|PUT) /);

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

const waitFor = async (done, what) => {
  for (let waited = 0; waited < 150; waited++) {
    if (done()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`waited in vain for ${what}`);
};

// The files s3rver keeps for one object key under a bucket folder.
const objectFiles = (folder, name) => fs.readdirSync(folder).filter((file) => file.startsWith(`${name}.`));

test('with a key, the uploader sends only snapshots sealed with it and names each other one', async () => {
  const folder = tempFolder();
  const s3 = await startS3(path.join(folder, 's3'));
  const store = path.join(folder, 'store.db');
  const vault = path.join(folder, 'vault');
  assert.equal((await runCommand(['cart-test', '--data', store])).status, 0);
  // A plain snapshot kept before the key was set: its checkouts name buyers.
  const plain = await runCommand(['backup', '--data', store]);
  assert.equal(plain.status, 0, plain.stderr);
  const plainId = plain.stdout.match(/Snapshot ID: {4}(\S+)/)[1];
  // One sealed with another passphrase, in another vault, then copied into this one.
  const other = await runCommand(
    ['backup', '--data', store, '--vault', path.join(folder, 'other'), '-d', 'other.myshopify.com'],
    { VANTORELL_VAULT_KEY: 'another passphrase' },
  );
  assert.equal(other.status, 0, other.stderr);
  const otherId = other.stdout.match(/Snapshot ID: {4}(\S+)/)[1];
  for (const suffix of ['.snapshot', '.json']) {
    fs.copyFileSync(path.join(folder, 'other', otherId + suffix), path.join(vault, otherId + suffix));
  }

  const { child, started: ready } = startHudOnFreePort(
    binary,
    ['ui', '--port', '0', '--data', store, '--vault', 's3://vault/keyed', '--s3-endpoint', `http://127.0.0.1:${s3.port}`],
    { env: { ...process.env, AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER', VANTORELL_VAULT_KEY: 'monsoon 2027' } },
  );
  started.add(child);
  let stderr = '';
  child.stderr.on('data', (data) => {
    stderr += data;
  });
  const { port } = await ready;
  const taken = await httpRequest(port, 'POST', '/api/backup-store', { body: '{"domain":"asha.myshopify.com"}' });
  assert.equal(taken.status, 200, taken.body);
  const keptId = JSON.parse(taken.body).snapshot_id;
  const bucket = path.join(folder, 's3', 'vault', 'keyed');
  await waitFor(() => fs.existsSync(bucket) && objectFiles(bucket, `${keptId}.json`).length > 0, 'the receipt upload');
  await waitFor(() => stderr.includes(otherId), 'the refusals');

  assert.equal(objectFiles(bucket, plainId).length, 0, 'the plain copy stays on the machine');
  assert.equal(objectFiles(bucket, otherId).length, 0, 'the foreign copy stays on the machine');
  assert.ok(objectFiles(bucket, `${keptId}.snapshot`).length > 0);
  for (const [id, why] of [
    [plainId, 'is a plain (unencrypted) copy, kept before VANTORELL_VAULT_KEY was set'],
    [otherId, 'was sealed with another passphrase'],
  ]) {
    assert.ok(
      stderr.includes(`error: not uploaded, and never will be with this key: snapshot ${id} ${why}\n`),
      stderr,
    );
  }
  // The bucket keeps the vault's salt and check beside the snapshots; no secret is printed.
  assert.ok(objectFiles(bucket, 'vault.salt').length > 0 && objectFiles(bucket, 'vault.check').length > 0);
  assert.equal(stderr.includes('monsoon'), false);
});

test("an s3:// vault's check catches a mistyped passphrase on another machine, and a plain copy planted there is refused", async () => {
  const folder = tempFolder();
  const s3 = await startS3(path.join(folder, 's3'));
  const remote = ['--vault', 's3://vault/shared', '--s3-endpoint', `http://127.0.0.1:${s3.port}`];
  const keys = { AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER' };
  const right = { ...keys, VANTORELL_VAULT_KEY: 'monsoon 2027' };
  const mistyped = { ...keys, VANTORELL_VAULT_KEY: 'monsoon 2O27' };
  const first = path.join(folder, 'first', 'store.db');
  const second = path.join(folder, 'second', 'store.db');
  for (const store of [first, second]) assert.equal((await runCommand(['cart-test', '--data', store])).status, 0);
  const bucket = path.join(folder, 's3', 'vault', 'shared');

  // A folder vault with its check, then a mistyped passphrase for the bucket: refused by the
  // folder's check, and the bucket is given none made from the mistyped key.
  assert.equal((await runCommand(['backup', '--data', first], right)).status, 0);
  const wrongFirst = await runCommand(['backup', '--data', first, ...remote], mistyped);
  assert.equal(wrongFirst.status, 1, wrongFirst.stdout);
  assert.match(wrongFirst.stderr, /^error: VANTORELL_VAULT_KEY is not this vault's passphrase/);
  assert.equal(fs.existsSync(bucket) && objectFiles(bucket, 'vault.check').length > 0, false);

  const taken = await runCommand(['backup', '--data', first, ...remote], right);
  assert.equal(taken.status, 0, taken.stderr);
  const id = taken.stdout.match(/Snapshot ID: {4}(\S+)/)[1];
  const objects = () => fs.readdirSync(bucket).length;
  const before = objects();

  // The second machine's folder is new: it takes the bucket's salt, so the check applies.
  const refused = await runCommand(['backup', '--data', second, ...remote], mistyped);
  assert.equal(refused.status, 1, refused.stdout);
  assert.match(
    refused.stderr,
    /^error: VANTORELL_VAULT_KEY is not the passphrase of the vault s3:\/\/vault\/shared \(it does not match vault\.check there\)/,
  );
  assert.equal(refused.stdout.includes('VAULTED'), false);
  assert.equal(objects(), before);
  assert.equal((refused.stdout + refused.stderr).includes('2O27'), false);

  const again = await runCommand(['backup', '--data', second, ...remote], right);
  assert.equal(again.status, 0, again.stderr);
  assert.match(again.stdout, /\(ENCRYPTED\)\n/);
  assert.deepEqual(
    fs.readFileSync(path.join(folder, 'second', 'vault', 'vault.salt')),
    fs.readFileSync(path.join(folder, 'first', 'vault', 'vault.salt')),
  );
  for (const snapshot of [id, again.stdout.match(/Snapshot ID: {4}(\S+)/)[1]]) {
    const verified = await runCommand(['backup', ...remote, '--verify', snapshot], right);
    assert.equal(verified.status, 0, verified.stderr);
  }

  // A plain snapshot of another prefix, its objects copied in beside the sealed ones.
  const plain = await runCommand(
    ['backup', '--data', first, '-d', 'plain.myshopify.com', '--vault', 's3://vault/plain', remote[2], remote[3]],
    keys,
  );
  assert.equal(plain.status, 0, plain.stderr);
  const plainId = plain.stdout.match(/Snapshot ID: {4}(\S+)/)[1];
  const plainBucket = path.join(folder, 's3', 'vault', 'plain');
  for (const file of objectFiles(plainBucket, plainId)) {
    fs.copyFileSync(path.join(plainBucket, file), path.join(bucket, file));
  }
  const listed = await runCommand(['backup', ...remote, '--list'], keys);
  assert.match(listed.stdout, new RegExp(plainId));
  for (const env of [right, keys]) {
    const verified = await runCommand(['backup', ...remote, '--verify', plainId], env);
    assert.equal(verified.status, 1, verified.stdout);
    assert.match(verified.stderr, new RegExp(`^error: snapshot ${plainId}: it is a plain \\(unencrypted\\) copy, and this vault's snapshots are encrypted: refused\\n`));
    const to = path.join(folder, `restored-${env === right ? 'keyed' : 'plain'}.db`);
    const restored = await runCommand(['restore', plainId, '--to', to, ...remote], env);
    assert.equal(restored.status, 1, restored.stdout);
    assert.match(restored.stderr, new RegExp(`^error: not restored: snapshot ${plainId}: it is a plain`));
    assert.equal(fs.existsSync(to), false);
  }
});

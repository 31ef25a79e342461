// Synonyms in a running server: read at start, read again on POST /api/synonyms/reload and on
// SIGHUP, a bad file keeping the ones in use; a bad file at start is a usage error. The server
// is stopped by its process id when the tests end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { stopServer } from './browser.mjs';
import { httpRequest, startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const folder = mkdtempSync(path.join(os.tmpdir(), 'vantorell-synonyms-'));
const file = path.join(folder, 'synonyms.txt');

let server;
let port;
let stderr = '';

async function titles(query) {
  const answer = await httpRequest(port, 'GET', `/api/search?q=${query}`);
  assert.equal(answer.status, 200);
  return JSON.parse(answer.body).map((hit) => hit.product.title);
}

function reload(headers = {}) {
  return httpRequest(port, 'POST', '/api/synonyms/reload', { headers });
}

before(async () => {
  assert.ok(binary, 'VANTORELL_BINARY names the built program');
  writeFileSync(file, '# audio\nairpods, headphones\n');
  const { child, started } = startHudOnFreePort(binary, ['ui', '--port', '0', '--synonyms', file]);
  server = child;
  child.stderr.on('data', (data) => {
    stderr += data;
  });
  port = (await started).port;
});

after(async () => {
  await stopServer(server);
  rmSync(folder, { recursive: true, force: true });
});

const headphones = ['Active Noise-Cancelling Wireless Headphones Pro'];

test('the file given at start applies, and a reload reads it again', async () => {
  assert.deepEqual(await titles('airpods'), headphones);
  assert.deepEqual(await titles('cans'), []);

  writeFileSync(file, 'cans, headphones\nflask => bottle\n');
  const reloaded = await reload();
  assert.equal(reloaded.status, 200);
  assert.deepEqual(JSON.parse(reloaded.body), { groups: 2 });
  assert.deepEqual(await titles('cans'), headphones);
  assert.deepEqual(await titles('airpods'), []);

  // A bad file: the error names the line, and the synonyms in use stay.
  writeFileSync(file, 'cans, headphones\nflask\n');
  const refused = await reload();
  assert.equal(refused.status, 500);
  assert.match(JSON.parse(refused.body).error, /synonyms\.txt: line 2: a group needs two/);
  assert.deepEqual(await titles('cans'), headphones);

  // Another site's page cannot make the server read its files.
  const foreign = await reload({ Origin: 'http://attacker.example' });
  assert.equal(foreign.status, 403);
});

test('SIGHUP reloads, and a bad file on SIGHUP is one line and keeps the old set', async () => {
  writeFileSync(file, 'buds, headphones\n');
  process.kill(server.pid, 'SIGHUP');
  for (let i = 0; i < 50 && !stderr.includes('synonyms reloaded: 1 groups'); ++i) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.match(stderr, /synonyms reloaded: 1 groups\n/);
  assert.deepEqual(await titles('buds'), headphones);

  writeFileSync(file, 'buds,, headphones\n');
  process.kill(server.pid, 'SIGHUP');
  for (let i = 0; i < 50 && !stderr.includes('not reloaded'); ++i) {
    await new Promise((r) => setTimeout(r, 50));
  }
  const lines = stderr.split('\n').filter((line) => line.includes('not reloaded'));
  assert.equal(lines.length, 1);
  assert.match(lines[0], /line 1: an empty term$/);
  assert.deepEqual(await titles('buds'), headphones);
  assert.equal(server.exitCode, null);
});

test('a malformed file at start is a usage error naming the line; a missing one too', () => {
  const bad = path.join(folder, 'bad.txt');
  writeFileSync(bad, 'tee, t-shirt\n\nkurta\n');
  for (const [synonyms, message] of [
    [bad, /line 3: a group needs two different terms/],
    [path.join(folder, 'missing.txt'), /cannot be read: No such file or directory/],
  ]) {
    const run = spawnSync(binary, ['search', '-q', 'tee', '--synonyms', synonyms], {
      encoding: 'utf8',
      timeout: 10000,
    });
    assert.equal(run.status, 2, run.stderr);
    assert.match(run.stderr, message);
    assert.equal(run.stdout, '');
  }
});

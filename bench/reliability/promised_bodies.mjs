// node promised_bodies.mjs PORT PID [COUNT=1000] [RSS_LIMIT_MB=64]
// Opens COUNT connections that each send a request head announcing a 1 MiB body and then
// nothing more, reads the server's VmRSS while they are held, and asks for /api/status.
// Prints RESULT key=value lines; exits 1 when a check fails.
import fs from 'node:fs';
import net from 'node:net';
import { request } from './http_client.mjs';

const port = Number(process.argv[2]);
const pid = Number(process.argv[3]);
const count = Number(process.argv[4] ?? 1000);
const rssLimitMb = Number(process.argv[5] ?? 64);

const rssMb = () => {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) / 1024;
};
const head =
  'POST /api/webhooks/cart-abandoned HTTP/1.1\r\nHost: 127.0.0.1\r\n' +
  'Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n';

const rssBefore = rssMb();
const sockets = [];
let failed = 0;
let answered = 0;
function open() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => { socket.write(head); resolve(); });
    socket.on('data', () => { answered++; });
    socket.on('error', () => { failed++; resolve(); });
    sockets.push(socket);
  });
}
// In batches, so the listen backlog is not what is being measured.
for (let i = 0; i < count; i += 100) {
  const batch = [];
  for (let j = i; j < Math.min(count, i + 100); j++) batch.push(open());
  await Promise.all(batch);
}
await new Promise((r) => setTimeout(r, 1000));
const rssHeld = rssMb();
let status = 'none';
let statusMs = NaN;
try {
  const answer = await request(port, { path: '/api/status', timeoutMs: 5000 });
  status = String(answer.status);
  statusMs = answer.ms;
} catch (error) {
  status = error.message;
}
const rssAfterStatus = rssMb();
for (const s of sockets) s.destroy();

const results = {
  connections: count,
  connect_failures: failed,
  answered_early: answered,
  rss_before_mb: rssBefore.toFixed(1),
  rss_held_mb: rssHeld.toFixed(1),
  rss_after_status_mb: rssAfterStatus.toFixed(1),
  status,
  status_ms: Number.isFinite(statusMs) ? statusMs.toFixed(2) : 'n/a',
};
for (const [k, v] of Object.entries(results)) console.log(`RESULT ${k}=${v}`);
const problems = [];
if (failed > 0) problems.push(`${failed} connections failed`);
if (Math.max(rssHeld, rssAfterStatus) >= rssLimitMb) problems.push(`RSS reached ${Math.max(rssHeld, rssAfterStatus).toFixed(1)} MB, limit ${rssLimitMb} MB`);
if (status !== '200') problems.push(`/api/status answered ${status}`);
for (const p of problems) console.error(`problem: ${p}`);
process.exit(problems.length ? 1 : 0);

// node idle_connections.mjs PORT [IDLE=2000] [PROBES=200] [CLOSE_LIMIT_S=13]
// Opens IDLE connections that never send a byte, times PROBES ordinary status requests on
// fresh connections while those are held, then waits for the server to close every idle
// one. Prints RESULT key=value lines; exits 1 when a check fails.
import net from 'node:net';
import { request, percentile } from './http_client.mjs';

const port = Number(process.argv[2]);
const idleCount = Number(process.argv[3] ?? 2000);
const probeCount = Number(process.argv[4] ?? 200);
const closeLimitS = Number(process.argv[5] ?? 13);
// The server's own allowance for a request; a close well before it would be a change.
const requestLimitS = 10;

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const idle = []; // { openedAt, closedAt, bytes, reset }

function openIdle() {
  return new Promise((resolve) => {
    // attemptAt is before the server could have accepted, so closedAt - attemptAt is never
    // less than the time the server really kept the connection, however late we notice.
    const entry = { attemptAt: now(), openedAt: NaN, closedAt: NaN, bytes: 0, reset: false, failed: false };
    const socket = net.connect({ host: '127.0.0.1', port });
    entry.socket = socket;
    socket.on('connect', () => { entry.openedAt = now(); resolve(entry); });
    socket.on('data', (chunk) => { entry.bytes += chunk.length; });
    // The server closing its side ('end'), or the socket closing at all, both count.
    const closed = () => { if (Number.isNaN(entry.closedAt)) entry.closedAt = now(); };
    socket.on('end', closed);
    socket.on('close', closed);
    socket.on('error', (error) => {
      if (Number.isNaN(entry.openedAt)) { entry.failed = true; entry.error = error.message; resolve(entry); }
      else entry.reset = true;
    });
  });
}

const openStart = now();
// In batches, so the listen backlog is not what is being measured.
for (let i = 0; i < idleCount; i += 100) {
  const batch = [];
  for (let j = i; j < Math.min(idleCount, i + 100); j++) batch.push(openIdle());
  idle.push(...(await Promise.all(batch)));
}
const openedAll = now();
const failedOpens = idle.filter((e) => e.failed).length;
const lastOpened = Math.max(...idle.filter((e) => !e.failed).map((e) => e.openedAt));
const closedEarly = idle.filter((e) => !Number.isNaN(e.closedAt)).length;

// Ordinary requests, one at a time on fresh connections, while the idle ones are held.
const latencies = [];
const probeFailures = [];
for (let i = 0; i < probeCount; i++) {
  try {
    const answer = await request(port, { path: '/api/status', timeoutMs: 5000 });
    if (answer.status === 200) latencies.push(answer.ms); else probeFailures.push(`status ${answer.status}`);
  } catch (error) {
    probeFailures.push(error.message);
  }
}
const probesDone = now();
const stillOpenAfterProbes = idle.filter((e) => !e.failed && Number.isNaN(e.closedAt)).length;

// Wait for the server to close them all, up to the limit after the last one opened.
while (idle.some((e) => !e.failed && Number.isNaN(e.closedAt)) && now() - lastOpened < closeLimitS * 1000) {
  await new Promise((r) => setTimeout(r, 50));
}
const open = idle.filter((e) => !e.failed);
const unclosed = open.filter((e) => Number.isNaN(e.closedAt)).length;
const lifetimes = open.filter((e) => !Number.isNaN(e.closedAt)).map((e) => (e.closedAt - e.openedAt) / 1000).sort((a, b) => a - b);
const sinceAttempt = open.filter((e) => !Number.isNaN(e.closedAt)).map((e) => (e.closedAt - e.attemptAt) / 1000).sort((a, b) => a - b);
const lastClosed = Math.max(...open.map((e) => e.closedAt).filter((t) => !Number.isNaN(t)));
const withBytes = open.filter((e) => e.bytes > 0).length;
const resets = open.filter((e) => e.reset).length;
for (const e of idle) e.socket.destroy();

latencies.sort((a, b) => a - b);
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : String(x));
const results = {
  idle_requested: idleCount,
  idle_open: open.length,
  idle_open_failures: failedOpens,
  open_time_s: f((openedAll - openStart) / 1000, 2),
  closed_before_probes: closedEarly,
  probes: probeCount,
  probes_ok: latencies.length,
  probe_failures: probeFailures.length,
  probe_p50_ms: f(percentile(latencies, 50), 2),
  probe_p99_ms: f(percentile(latencies, 99), 2),
  probe_max_ms: f(latencies[latencies.length - 1], 2),
  probes_time_s: f((probesDone - openedAll) / 1000, 2),
  idle_still_open_after_probes: stillOpenAfterProbes,
  idle_unclosed_at_limit: unclosed,
  idle_lifetime_min_s: f(lifetimes[0], 2),
  idle_lifetime_max_s: f(lifetimes[lifetimes.length - 1], 2),
  idle_since_attempt_min_s: f(sinceAttempt[0], 2),
  last_close_after_first_open_s: f((lastClosed - openStart) / 1000, 2),
  last_close_after_last_open_s: f((lastClosed - lastOpened) / 1000, 2),
  idle_sockets_sent_bytes: withBytes,
  idle_sockets_reset: resets,
};
for (const [k, v] of Object.entries(results)) console.log(`RESULT ${k}=${v}`);

const problems = [];
if (failedOpens > 0) problems.push(`${failedOpens} idle connections could not be opened (${idle.find((e) => e.failed).error})`);
if (probeFailures.length > 0) problems.push(`${probeFailures.length} probes failed, first: ${probeFailures[0]}`);
if (latencies.length > 0 && percentile(latencies, 99) >= 500) problems.push('probe p99 not under 500 ms');
if (unclosed > 0) problems.push(`${unclosed} idle connections still open ${closeLimitS} s after the last was opened`);
if (sinceAttempt.length > 0 && sinceAttempt[0] < requestLimitS - 0.1) problems.push(`an idle connection was closed ${f(sinceAttempt[0], 2)} s after it was attempted, before the ${requestLimitS} s allowance`);
if (withBytes > 0) problems.push(`${withBytes} idle connections received bytes (an answer to nothing)`);
for (const p of problems) console.error(`problem: ${p}`);
process.exit(problems.length ? 1 : 0);

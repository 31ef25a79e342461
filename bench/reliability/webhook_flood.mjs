// node webhook_flood.mjs DASHBOARD_PORT WEBHOOK_PORT [IDLE=4200] [PROBES=200]
// Opens IDLE connections to the webhook port that send half a head and then nothing, and
// while they are held times PROBES status requests and PROBES/10 MCP initializes on the
// dashboard port. Prints RESULT key=value lines; exits 1 when a probe is not answered 200.
import net from 'node:net';
import { request, percentile } from './http_client.mjs';

const dashboard = Number(process.argv[2]);
const hooks = Number(process.argv[3]);
const idleCount = Number(process.argv[4] ?? 4200);
const probeCount = Number(process.argv[5] ?? 200);

const now = () => Number(process.hrtime.bigint()) / 1e6;
const idle = [];
let closedByServer = 0;

function openIdle() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: hooks });
    const entry = { socket, opened: false };
    idle.push(entry);
    socket.on('connect', () => {
      entry.opened = true;
      socket.write('POST /api/webhooks/shopify HTTP/1.1\r\nHost: x\r\n');
      resolve();
    });
    socket.on('error', () => resolve());
    socket.on('close', () => {
      closedByServer += 1;
      resolve();
    });
  });
}

// An MCP initialize on a connection of its own that asks to be closed after the answer (the
// endpoint keeps connections open otherwise).
function mcpInitialize(body) {
  return new Promise((resolve, reject) => {
    const begun = now();
    const socket = net.connect({ host: '127.0.0.1', port: dashboard });
    let text = '';
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no answer')); }, 5000);
    socket.on('connect', () => socket.write(
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${dashboard}\r\nContent-Type: application/json\r\n` +
      `Accept: application/json, text/event-stream\r\nConnection: close\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`));
    socket.on('data', (chunk) => { text += chunk; });
    socket.on('error', (error) => { clearTimeout(timer); reject(error); });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ status: Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1]), ms: now() - begun });
    });
  });
}

const started = now();
for (let i = 0; i < idleCount; i += 50) {
  await Promise.all(Array.from({ length: Math.min(50, idleCount - i) }, openIdle));
}
const openTime = (now() - started) / 1000;

const statusMs = [];
const mcpMs = [];
let failures = 0;
const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'flood', version: '1' } },
});
for (let i = 0; i < probeCount; i += 1) {
  try {
    const answer = await request(dashboard, { timeoutMs: 5000 });
    if (answer.status === 200) statusMs.push(answer.ms); else failures += 1;
  } catch { failures += 1; }
  if (i % 10 === 0) {
    try {
      const answer = await mcpInitialize(initialize);
      if (answer.status === 200) mcpMs.push(answer.ms); else failures += 1;
    } catch { failures += 1; }
  }
}
statusMs.sort((a, b) => a - b);
mcpMs.sort((a, b) => a - b);
const held = idle.filter((entry) => entry.opened && !entry.socket.destroyed).length;
console.log(`RESULT idle_attempted=${idleCount}`);
console.log(`RESULT idle_connected=${idle.filter((entry) => entry.opened).length}`);
console.log(`RESULT idle_open_at_probe_end=${held}`);
console.log(`RESULT idle_closed_by_server=${closedByServer}`);
console.log(`RESULT open_time_s=${openTime.toFixed(2)}`);
console.log(`RESULT status_ok=${statusMs.length}`);
console.log(`RESULT status_p50_ms=${percentile(statusMs, 50).toFixed(2)}`);
console.log(`RESULT status_p99_ms=${percentile(statusMs, 99).toFixed(2)}`);
console.log(`RESULT mcp_ok=${mcpMs.length}`);
console.log(`RESULT mcp_p50_ms=${percentile(mcpMs, 50).toFixed(2)}`);
console.log(`RESULT failures=${failures}`);
for (const entry of idle) entry.socket.destroy();
process.exit(failures === 0 ? 0 : 1);

// node fd_burst.mjs PORT [CONCURRENCY=500] [SECONDS=5]
// Keeps CONCURRENCY connections to the dashboard open for SECONDS: half of them hold a
// connection without sending (so the server's descriptors run out), half send a status
// request and reconnect as soon as it is answered or fails. Then every socket is closed.
// Prints RESULT key=value lines describing what the clients saw.
import net from 'node:net';

const port = Number(process.argv[2]);
const concurrency = Number(process.argv[3] ?? 500);
const seconds = Number(process.argv[4] ?? 5);
const requestTimeoutMs = 3000;

const counts = {
  connects: 0, connect_errors: 0, holders_closed_by_server: 0,
  requests_sent: 0, answered_200: 0, answered_other: 0, closed_unanswered: 0, request_timeouts: 0,
};
const sockets = new Set();
let running = true;

function holder() {
  if (!running) return;
  const socket = net.connect({ host: '127.0.0.1', port });
  sockets.add(socket);
  let connected = false;
  socket.on('connect', () => { connected = true; counts.connects++; });
  socket.on('error', () => { if (!connected) counts.connect_errors++; });
  socket.on('close', () => {
    sockets.delete(socket);
    if (!running) return;
    if (connected) counts.holders_closed_by_server++;
    // Take the place again, after a breath so a refusing server is not hammered.
    setTimeout(holder, 10);
  });
}

function requester() {
  if (!running) return;
  const socket = net.connect({ host: '127.0.0.1', port });
  sockets.add(socket);
  let connected = false;
  let received = '';
  let timedOut = false;
  const timer = setTimeout(() => { timedOut = true; counts.request_timeouts++; socket.destroy(); }, requestTimeoutMs);
  socket.on('connect', () => {
    connected = true;
    counts.connects++;
    counts.requests_sent++;
    socket.write(`GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
  });
  socket.on('data', (chunk) => { received += chunk.toString('latin1'); });
  socket.on('error', () => { if (!connected && !timedOut) counts.connect_errors++; });
  socket.on('close', () => {
    clearTimeout(timer);
    sockets.delete(socket);
    if (!running) return;
    if (connected && !timedOut) {
      if (received.startsWith('HTTP/1.1 200 ')) counts.answered_200++;
      else if (received.startsWith('HTTP/1.1 ')) counts.answered_other++;
      else counts.closed_unanswered++;
    }
    setTimeout(requester, 10);
  });
}

for (let i = 0; i < concurrency; i++) (i % 2 === 0 ? holder : requester)();
await new Promise((r) => setTimeout(r, seconds * 1000));
running = false;
for (const socket of sockets) socket.destroy();
for (const [k, v] of Object.entries(counts)) console.log(`RESULT ${k}=${v}`);

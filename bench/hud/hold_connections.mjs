// node hold_connections.mjs PORT COUNT HOLD_S half|none
// Opens COUNT connections to 127.0.0.1:PORT and holds them for HOLD_S seconds. "half" sends
// the start of a request head (request line and one header, no blank line) and nothing
// more; "none" sends nothing. Prints READY once every connection is open (and its bytes
// written), then RESULT lines when the time is up, and closes them all.
import net from 'node:net';

const [port, count, holdS] = process.argv.slice(2, 5).map(Number);
const mode = process.argv[5] ?? 'half';
const partial = 'GET /api/status HTTP/1.1\r\nHost: x\r\n';

const conns = [];
function open() {
  return new Promise((resolve) => {
    const c = { socket: null, connected: false, closedEarly: false, bytes: 0, error: '' };
    c.socket = net.connect({ host: '127.0.0.1', port });
    c.socket.on('connect', () => {
      c.connected = true;
      if (mode === 'half') c.socket.write(partial, () => resolve(c));
      else resolve(c);
    });
    c.socket.on('data', (chunk) => { c.bytes += chunk.length; });
    c.socket.on('end', () => { c.closedEarly = true; });
    c.socket.on('close', () => { c.closedEarly = true; });
    c.socket.on('error', (error) => { c.error = error.message; if (!c.connected) resolve(c); });
  });
}

// In batches of 100, so the server's listen backlog is not what is being tested.
for (let i = 0; i < count; i += 100) {
  const batch = [];
  for (let j = i; j < Math.min(count, i + 100); j++) batch.push(open());
  conns.push(...(await Promise.all(batch)));
}
const failed = conns.filter((c) => !c.connected).length;
console.log(`READY opened=${count - failed} failed=${failed}`);

await new Promise((r) => setTimeout(r, holdS * 1000));
const stillOpen = conns.filter((c) => c.connected && !c.closedEarly).length;
console.log(`RESULT opened=${count - failed}`);
console.log(`RESULT failed=${failed}`);
console.log(`RESULT still_open=${stillOpen}`);
console.log(`RESULT got_bytes=${conns.filter((c) => c.bytes > 0).length}`);
if (failed) console.log(`RESULT first_error=${conns.find((c) => !c.connected).error}`);
for (const c of conns) c.socket.destroy();
process.exit(0);

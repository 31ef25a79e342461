// A tiny HTTP/1.1 client on raw sockets: the dashboard answers one request per connection
// and closes, so the answer is everything read until the close.
import net from 'node:net';

export function request(port, { method = 'GET', path = '/api/status', body = null, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const socket = net.connect({ host: '127.0.0.1', port });
    const chunks = [];
    let settled = false;
    const finish = (error, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      if (error) reject(error); else resolve(value);
    };
    const timer = setTimeout(() => finish(new Error(`no answer within ${timeoutMs} ms`)), timeoutMs);
    socket.on('connect', () => {
      let head = `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
      if (body !== null) head += `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n`;
      socket.write(head + '\r\n' + (body ?? ''));
    });
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', (error) => finish(error));
    socket.on('close', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const match = /^HTTP\/1\.1 (\d{3})/.exec(text);
      if (!match) return finish(new Error(`connection closed without an answer (${text.length} bytes)`));
      const split = text.indexOf('\r\n\r\n');
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      finish(null, { status: Number(match[1]), body: split < 0 ? '' : text.slice(split + 4), ms });
    });
  });
}

export function percentile(sortedValues, p) {
  if (sortedValues.length === 0) return NaN;
  const rank = Math.ceil((p / 100) * sortedValues.length) - 1;
  return sortedValues[Math.min(sortedValues.length - 1, Math.max(0, rank))];
}

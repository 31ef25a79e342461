// node closes_after_answer.mjs PORT PATH
// Sends one request that asks to keep the connection alive and checks that the server
// answers and then closes the connection by itself (within 2 s). Prints
// "closed <status line> head_bytes=N body_bytes=N" and exits 0, or explains and exits 1.
import net from 'node:net';

const port = Number(process.argv[2]);
const path = process.argv[3] ?? '/';
const socket = net.connect({ host: '127.0.0.1', port });
let data = Buffer.alloc(0);
let answeredAt = 0;
const finish = (ok, why) => {
  const text = data.toString('latin1');
  const headEnd = text.indexOf('\r\n\r\n');
  const status = text.split('\r\n')[0];
  const head = headEnd >= 0 ? headEnd + 4 : data.length;
  console.log(`${ok ? 'closed' : 'NOT-CLOSED'} ${status} head_bytes=${head} body_bytes=${data.length - head}${why ? ' ' + why : ''}`);
  socket.destroy();
  process.exit(ok ? 0 : 1);
};
socket.on('connect', () => {
  socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n`);
});
socket.on('data', (chunk) => {
  data = Buffer.concat([data, chunk]);
  if (!answeredAt && data.includes('\r\n\r\n')) answeredAt = Date.now();
});
socket.on('end', () => finish(answeredAt > 0, answeredAt ? '' : '(closed before answering)'));
socket.on('error', (error) => finish(false, error.message));
setTimeout(() => finish(false, '(still open 2 s after the request)'), 2000);

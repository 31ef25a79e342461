// node http_get.mjs PORT PATH: one GET on a fresh loopback connection. Prints the body and
// exits 0 when the answer is 200, else prints what came back and exits 1.
// node http_get.mjs PORT PATH COUNT: COUNT such GETs one after another; prints how many were
// answered 200 and exits 1 unless all were.
import { request } from './http_client.mjs';

const port = Number(process.argv[2]);
const path = process.argv[3] ?? '/api/status';
const count = process.argv[4] === undefined ? null : Number(process.argv[4]);

if (count === null) {
  try {
    const answer = await request(port, { path, timeoutMs: 15000 });
    process.stdout.write(answer.body);
    if (answer.status !== 200) {
      process.stderr.write(`status ${answer.status}\n`);
      process.exit(1);
    }
  } catch (error) {
    process.stderr.write(`GET ${path}: ${error.message}\n`);
    process.exit(1);
  }
} else {
  let ok = 0;
  for (let i = 0; i < count; i++) {
    try {
      const answer = await request(port, { path, timeoutMs: 5000 });
      if (answer.status === 200) ok++; else process.stderr.write(`status ${answer.status}\n`);
    } catch (error) {
      process.stderr.write(`GET ${path}: ${error.message}\n`);
    }
  }
  process.stdout.write(`${ok}\n`);
  process.exit(ok === count ? 0 : 1);
}

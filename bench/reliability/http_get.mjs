// node http_get.mjs PORT PATH: one GET on a fresh loopback connection. Prints the body and
// exits 0 when the answer is 200, else prints what came back and exits 1.
import { request } from './http_client.mjs';

const [port, path] = [Number(process.argv[2]), process.argv[3] ?? '/api/status'];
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

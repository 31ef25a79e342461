// node latency.mjs PORT PATH SECONDS
// Asks PATH one request at a time for SECONDS (a new connection each: the dashboard closes
// after every answer, which wrk's latency figures do not survive) and prints
// "RESULT p50_us=… p99_us=… max_us=… rps=… requests=… errors=…"; an answer other than 200,
// or none within 120 s, is an error.
import { request, percentile } from '../reliability/http_client.mjs';

const [port, path, seconds] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4])];
const latencies = [];
let errors = 0;
const started = process.hrtime.bigint();
const until = started + BigInt(Math.round(seconds * 1e9));
while (process.hrtime.bigint() < until) {
  try {
    // The figures of a large store once took seconds: long enough for the slowest of them.
    const answer = await request(port, { path, timeoutMs: 120000 });
    if (answer.status === 200) latencies.push(answer.ms * 1000);
    else errors += 1;
  } catch {
    errors += 1;
  }
}
const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
latencies.sort((a, b) => a - b);
const us = (v) => (Number.isNaN(v) ? 0 : Math.round(v));
console.log(
  `RESULT p50_us=${us(percentile(latencies, 50))} p99_us=${us(percentile(latencies, 99))} ` +
    `max_us=${us(latencies.at(-1) ?? NaN)} rps=${(latencies.length / elapsed).toFixed(1)} ` +
    `requests=${latencies.length} errors=${errors}`,
);

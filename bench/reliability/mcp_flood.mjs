// node mcp_flood.mjs BINARY [MEGABYTES=100] [RSS_LIMIT_MB=64] [TIME_LIMIT_S=600]
// Streams about MEGABYTES of mixed lines into `BINARY mcp`: valid requests with distinct ids,
// malformed JSON, non-JSON text, invalid UTF-8, 1 MB lines, blank lines, LF and CR LF
// endings. Reads the answers as they come and checks there is exactly one per non-blank line,
// in order: the right id for each request, a parse error (id null) for each broken line.
// Samples the server's VmRSS every 250 ms. Then the long lines, each on a fresh peak
// (VmHWM, reset through /proc/PID/clear_refs): a tools/call line just under the line limit, a
// 50 MB tools/call line and a line that goes on for ENDLESS_MB without a line feed; the two
// over-long ones must get one parse error each and the server must go on answering.
// Prints RESULT key=value lines; exits 1 on failure.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const binary = process.argv[2];
const megabytes = Number(process.argv[3] ?? 100);
const rssLimitMb = Number(process.argv[4] ?? 64);
const timeLimitS = Number(process.argv[5] ?? 600);
// The server's line limit, and how far the line without an end goes.
const lineLimit = Number(process.env.MCP_LINE_LIMIT ?? 1024 * 1024);
const endlessMb = Number(process.env.MCP_ENDLESS_MB ?? 200);
// The flood's long lines: just under the limit once their JSON is around them.
const longLineBytes = lineLimit - 128;
const targetBytes = megabytes * 1024 * 1024;

// Seeded, so a failing run can be repeated line for line.
let seed = Number(process.env.MCP_FLOOD_SEED ?? 20261216) >>> 0;
function random() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];

// ---- what is sent -------------------------------------------------------------------------

let nextId = 1;
function freshId() {
  const n = nextId++;
  // Some ids are strings, to see they come back as strings.
  return random() < 0.3 ? `req-${n}` : n;
}

const queries = ['headphon', 'kettle', 'saree', 'kurta', 'wireles', 'phone case', 'शर्ट', 'बोतल'];
function validRequest(id) {
  const r = random();
  if (r < 0.45) return { jsonrpc: '2.0', id, method: 'ping' };
  if (r < 0.55) return { jsonrpc: '2.0', id, method: 'tools/list' };
  if (r < 0.75) {
    return { jsonrpc: '2.0', id, method: 'tools/call',
      params: { name: 'shopify_search_products', arguments: { query: pick(queries), limit: 1 + Math.floor(random() * 5) } } };
  }
  if (r < 0.82) return { jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'shopify_suite_status', arguments: {} } };
  if (r < 0.90) {
    return { jsonrpc: '2.0', id, method: 'tools/call',
      params: { name: 'shopify_inspect_cart_abandonment',
        arguments: { customer_name: 'Asha', phone: '+919876543210', payment_gateway: 'cod', total_price: 1200 + id.toString().length } } };
  }
  if (r < 0.95) return { jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'no_such_tool', arguments: {} } };
  return { jsonrpc: '2.0', id, method: 'no/such/method' };
}

// Blank lines: nothing but White_Space (the CR of a CR LF ending is taken off first).
const blanks = ['', ' ', '\t', '  \t ', '\r', '\u3000', '\u00a0', '\u2028', '\u0085', '\v', '\f', ' \u2003 '];

function randomBytes(length, { ascii }) {
  const bytes = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) {
    let b = ascii ? 0x20 + Math.floor(random() * 95) : Math.floor(random() * 256);
    if (b === 0x0a) b = 0x0b; // never an early line end
    bytes[i] = b;
  }
  return bytes;
}

// Each generated line: its bytes (without the line end) and what must come back for it:
// { id } for a request, { parseError: true } for a broken line, null for a blank line.
function shortLine() {
  const r = random();
  if (r < 0.55) {
    const id = freshId();
    return { bytes: Buffer.from(JSON.stringify(validRequest(id))), expect: { id } };
  }
  if (r < 0.70) {
    // A proper prefix of a request object is never a complete JSON value.
    const text = JSON.stringify(validRequest(0));
    const cut = 1 + Math.floor(random() * (text.length - 1));
    return { bytes: Buffer.from(text.slice(0, cut)), expect: { parseError: true } };
  }
  if (r < 0.78) {
    // Text that is not JSON at all; starts with '#', so it is never blank or an object.
    return { bytes: Buffer.concat([Buffer.from('#'), randomBytes(Math.floor(random() * 200), { ascii: true })]), expect: { parseError: true } };
  }
  if (r < 0.80) {
    // Valid JSON, but not a request object.
    return { bytes: Buffer.from(pick(['[1,2,3]', '"ping"', '42', 'null', 'true', '[{"jsonrpc":"2.0","id":1,"method":"ping"}]'])), expect: { parseError: true } };
  }
  if (r < 0.88) {
    // Invalid UTF-8: a lone 0xFF first, random bytes after.
    return { bytes: Buffer.concat([Buffer.from([0xff]), randomBytes(Math.floor(random() * 300), { ascii: false })]), expect: { parseError: true } };
  }
  return { bytes: Buffer.from(pick(blanks)), expect: null };
}

let longKind = 0;
function longLine() {
  const kind = longKind++ % 4;
  if (kind === 0) {
    // A 1 MB request: a ping carrying a large string.
    const id = freshId();
    const text = JSON.stringify({ jsonrpc: '2.0', id, method: 'ping', params: { pad: 'a'.repeat(longLineBytes) } });
    return { bytes: Buffer.from(text), expect: { id } };
  }
  if (kind === 1) {
    // The same, cut short before its end.
    const text = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'ping', params: { pad: 'b'.repeat(longLineBytes) } });
    return { bytes: Buffer.from(text.slice(0, text.length - 3)), expect: { parseError: true } };
  }
  if (kind === 2) {
    return { bytes: Buffer.concat([Buffer.from('x'), randomBytes(longLineBytes, { ascii: true })]), expect: { parseError: true } };
  }
  // Long and valid UTF-8 except for one byte in the middle.
  const bytes = randomBytes(longLineBytes, { ascii: true });
  bytes[0] = 0x7b; // '{'
  bytes[longLineBytes >> 1] = 0xc3;
  bytes[(longLineBytes >> 1) + 1] = 0x28; // 0xC3 needs a continuation byte; '(' is not one
  return { bytes, expect: { parseError: true } };
}

// ---- the run ------------------------------------------------------------------------------

const child = spawn(binary, ['mcp'], { stdio: ['pipe', 'pipe', 'pipe'] });
// Stopped from outside (the script's cleanup): take the server down with us.
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => { child.kill('SIGKILL'); process.exit(1); });
}
const started = Date.now();
const problems = [];
let stderrBytes = 0;
child.stderr.on('data', (c) => { stderrBytes += c.length; });
child.stdin.on('error', (e) => problems.push(`writing to the server: ${e.message}`));

const expected = [];   // expectations not yet matched, oldest first from expectedHead
let expectedHead = 0;
let answers = 0;
let mismatches = 0;
let extraAnswers = 0;
const mismatchExamples = [];

function matchAnswer(line) {
  answers++;
  if (expectedHead >= expected.length) { extraAnswers++; return; }
  const want = expected[expectedHead];
  expected[expectedHead++] = undefined;
  if (expectedHead > 100000) { expected.splice(0, expectedHead); expectedHead = 0; }
  let answer;
  try { answer = JSON.parse(line); } catch { answer = null; }
  let ok = answer !== null && typeof answer === 'object' && answer.jsonrpc === '2.0';
  if (ok && want.parseError) ok = answer.id === null && answer.error?.code === -32700 && !('result' in answer);
  else if (ok) ok = answer.id === want.id && (('result' in answer) !== ('error' in answer));
  if (ok && want.tooLong) ok = answer.error.message.includes(`exceeds ${lineLimit} bytes`);
  if (!ok) {
    mismatches++;
    if (mismatchExamples.length < 3) mismatchExamples.push(`answer ${answers}: wanted ${JSON.stringify(want)}, got ${line.slice(0, 200)}`);
  }
}

let carry = '';
child.stdout.setEncoding('utf8');
child.stdout.on('data', (chunk) => {
  const lines = (carry + chunk).split('\n');
  carry = lines.pop();
  for (const line of lines) matchAnswer(line);
});
const stdoutDone = new Promise((resolve) => child.stdout.on('end', resolve));
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

function statusMb(field) {
  try {
    const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : NaN;
  } catch { return NaN; }
}
const rssMb = () => statusMb('VmRSS');
// Starts a new peak at the current RSS (Linux 4.0 and later); false when it cannot.
function resetPeak() {
  try { fs.writeFileSync(`/proc/${child.pid}/clear_refs`, '5'); return true; } catch { return false; }
}

const watchdog = setTimeout(() => {
  problems.push(`not finished within ${timeLimitS} s`);
  child.kill('SIGKILL');
}, timeLimitS * 1000);

// A first request, answered before anything else is sent, gives the starting RSS.
const firstId = freshId();
expected.push({ id: firstId });
child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: firstId, method: 'ping' }) + '\n');
while (answers < 1 && child.exitCode === null) await new Promise((r) => setTimeout(r, 10));
const rssStart = rssMb();
let rssPeak = rssStart;
const samples = [rssStart];
const sampler = setInterval(() => {
  const v = rssMb();
  if (!Number.isNaN(v)) { samples.push(v); rssPeak = Math.max(rssPeak, v); }
}, 250);

let sentBytes = 0;
let nonBlankLines = 1;
let blankLines = 0;
let longLines = 0;
let crlfLines = 0;
let nextLongAt = 512 * 1024;
const pending = [];
let pendingBytes = 0;
async function flush() {
  if (pending.length === 0) return;
  const data = Buffer.concat(pending, pendingBytes);
  pending.length = 0;
  pendingBytes = 0;
  if (!child.stdin.write(data)) {
    await new Promise((resolve) => {
      const go = () => { child.stdin.off('drain', go); child.stdin.off('close', go); resolve(); };
      child.stdin.on('drain', go);
      child.stdin.on('close', go);
    });
  }
}
while (sentBytes < targetBytes && child.exitCode === null && problems.length === 0) {
  // About every 2.5 MB, one of the 1 MB lines.
  const line = sentBytes >= nextLongAt ? (nextLongAt += 2.5 * 1024 * 1024, longLines++, longLine()) : shortLine();
  const crlf = random() < 0.3;
  if (crlf) crlfLines++;
  const end = Buffer.from(crlf ? '\r\n' : '\n');
  if (line.expect) { expected.push(line.expect); nonBlankLines++; } else blankLines++;
  pending.push(line.bytes, end);
  pendingBytes += line.bytes.length + end.length;
  sentBytes += line.bytes.length + end.length;
  if (pendingBytes >= 256 * 1024) await flush();
}
await flush();
const sendDone = Date.now();

// ---- long lines ---------------------------------------------------------------------------

async function untilAnswered(count, what) {
  const deadline = Date.now() + 120000;
  while (answers < count && child.exitCode === null && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  if (answers < count) problems.push(`no answer to ${what}`);
}
// Writes `total` bytes of `unit` repeated, waiting for the pipe to drain.
async function sendRepeated(unit, total) {
  const block = Buffer.from(unit.repeat(Math.max(1, Math.floor(256 * 1024 / unit.length))));
  for (let sent = 0; sent < total && child.exitCode === null;) {
    const piece = total - sent >= block.length ? block : block.subarray(0, total - sent);
    pending.push(piece);
    pendingBytes += piece.length;
    sent += piece.length;
    await flush();
  }
}
// One tools/call line of about `bytes` bytes: its arguments carry an array of small numbers,
// the costliest shape to parse per byte.
async function sendCall(id, bytes, expect) {
  const head = `{"jsonrpc":"2.0","id":"${id}","method":"tools/call","params":{"name":"shopify_search_products","arguments":{"query":"kettle","pad":[0`;
  const tail = ']}}}';
  pending.push(Buffer.from(head));
  pendingBytes += head.length;
  const body = bytes - head.length - tail.length;
  await sendRepeated(',0', body - (body % 2));  // whole ',0' pairs: a lone ',' is not JSON
  pending.push(Buffer.from(tail + '\n'));
  pendingBytes += tail.length + 1;
  await flush();
  expected.push(expect);
  nonBlankLines++;
}
async function pingAfter(what) {
  const id = freshId();
  expected.push({ id });
  nonBlankLines++;
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' }) + '\n');
  await untilAnswered(nonBlankLines, what);
}

await untilAnswered(nonBlankLines, 'the flood');
const floodPeak = statusMb('VmHWM');
const floodRssPeak = rssPeak;
const peaks = {};
let peakResets = true;
if (problems.length === 0) {
  // Each figure is the server's peak while it takes that line and answers the ping after it.
  peakResets = resetPeak();
  await sendCall('under-limit', lineLimit - 16, { id: 'under-limit' });
  await pingAfter('the line just under the limit');
  peaks.under_limit = statusMb('VmHWM');

  resetPeak();
  await sendCall('fifty-mb', 50 * 1024 * 1024, { parseError: true, tooLong: true });
  await pingAfter('the 50 MB line');
  peaks.fifty_mb = statusMb('VmHWM');

  resetPeak();
  const start = Buffer.from('{"jsonrpc":"2.0","id":"endless","method":"ping","params":{"pad":"');
  pending.push(start);
  pendingBytes += start.length;
  await sendRepeated('x', endlessMb * 1024 * 1024);
  peaks.endless = statusMb('VmHWM');
  // The line ends after all: one error for it, and the server reads on.
  expected.push({ parseError: true, tooLong: true });
  nonBlankLines++;
  child.stdin.write('"}}\n');
  await pingAfter('the endless line');
}
child.stdin.end();
await stdoutDone;
if (carry.length > 0) problems.push(`answer output ends without a line end: ${carry.slice(0, 100)}`);
const { code, signal } = await exited;
clearInterval(sampler);
clearTimeout(watchdog);
const rssEnd = samples[samples.length - 1];
const seconds = (Date.now() - started) / 1000;

if (code !== 0) problems.push(`server exited with ${signal ?? `code ${code}`}`);
if (answers !== nonBlankLines) problems.push(`${answers} answers for ${nonBlankLines} non-blank lines`);
if (extraAnswers > 0) problems.push(`${extraAnswers} answers beyond the lines sent (blank lines answered?)`);
if (mismatches > 0) problems.push(`${mismatches} answers out of order or wrong: ${mismatchExamples.join(' | ')}`);
if (floodRssPeak - rssStart >= rssLimitMb) problems.push(`peak RSS ${floodRssPeak.toFixed(1)} MB is ${(floodRssPeak - rssStart).toFixed(1)} MB above the start`);
// An over-long line costs at most the limit, whatever its length.
for (const name of ['fifty_mb', 'endless']) {
  if (peaks[name] - rssStart >= rssLimitMb) problems.push(`peak RSS on the ${name} line ${peaks[name].toFixed(1)} MB is ${(peaks[name] - rssStart).toFixed(1)} MB above the start`);
}
if (stderrBytes > 0) problems.push(`${stderrBytes} bytes on standard error`);

const f = (x) => x.toFixed(1);
const results = {
  sent_mb: f(sentBytes / 1048576), lines: nonBlankLines + blankLines, non_blank_lines: nonBlankLines,
  blank_lines: blankLines, long_lines: longLines, crlf_lines: crlfLines, answers,
  requests_with_id: nextId - 1, mismatches, seconds: f(seconds), send_seconds: f((sendDone - started) / 1000),
  mb_per_s: f(sentBytes / 1048576 / seconds), lines_per_s: Math.round((nonBlankLines + blankLines) / seconds),
  rss_start_mb: f(rssStart), rss_peak_mb: f(floodRssPeak), rss_end_mb: f(rssEnd), rss_samples: samples.length,
  flood_hwm_mb: f(floodPeak), line_limit: lineLimit, endless_mb: endlessMb, peak_resets: peakResets,
  under_limit_hwm_mb: f(peaks.under_limit ?? NaN), fifty_mb_hwm_mb: f(peaks.fifty_mb ?? NaN),
  endless_hwm_mb: f(peaks.endless ?? NaN),
  exit: signal ?? code,
};
for (const [k, v] of Object.entries(results)) console.log(`RESULT ${k}=${v}`);
for (const p of problems) console.error(`problem: ${p}`);
process.exit(problems.length ? 1 : 0);

// Driver for bench/mcp/run.sh: start-up and piped throughput of two MCP stdio servers,
// ours and the SDK baseline, measured in the same run and interleaved so that whatever
// else the shared machine is doing falls on both alike.
//
//   node bench.mjs --ours BIN --work DIR [--startup-runs 30] [--requests 100000]
//                  [--throughput-runs 5] [--json FILE]

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const options = {
    ours: null,
    work: null,
    startupRuns: 30,
    requests: 100_000,
    throughputRuns: 5,
    json: null,
  };
  const names = {
    "--ours": "ours",
    "--work": "work",
    "--startup-runs": "startupRuns",
    "--requests": "requests",
    "--throughput-runs": "throughputRuns",
    "--json": "json",
  };
  for (let i = 2; i < argv.length; i += 2) {
    const key = names[argv[i]];
    if (!key || i + 1 >= argv.length) throw new Error(`bad argument: ${argv[i]}`);
    options[key] = typeof options[key] === "number" ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (!options.ours || !options.work) throw new Error("--ours and --work are required");
  return options;
}

const options = parseArgs(process.argv);

const SERVERS = [
  { name: "ours", command: path.resolve(options.ours), args: ["mcp"] },
  { name: "sdk", command: process.execPath, args: [path.join(here, "sdk_server.mjs")] },
];

// Bounds, so that a server that hangs costs a failed run, not a stuck benchmark.
const STARTUP_TIMEOUT_MS = 10_000;
const EXIT_GRACE_MS = 5_000;
const THROUGHPUT_TIMEOUT_MS = 300_000;

const INITIALIZE = JSON.stringify({
  jsonrpc: "2.0",
  id: 1,
  method: "initialize",
  params: {
    protocolVersion: "2024-11-05",
    capabilities: {},
    clientInfo: { name: "bench", version: "1" },
  },
});
const INITIALIZED = JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" });

// Every child we start, so that an interrupted run still stops them (by pid).
const live = new Set();
function stopAll() {
  for (const child of live) {
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
}
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    stopAll();
    process.exit(130);
  });
}

function start(server, stdio) {
  const child = spawn(server.command, server.args, { stdio });
  live.add(child);
  const exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      live.delete(child);
      resolve({ code, signal, at: process.hrtime.bigint() });
    });
  });
  child.on("error", (error) => {
    console.error(`${server.name}: ${error.message}`);
    stopAll();
    process.exit(1);
  });
  return { child, exited };
}

function killAfter(child, ms) {
  const timer = setTimeout(() => {
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }, ms);
  return () => clearTimeout(timer);
}

const ms = (ns) => Number(ns) / 1e6;

// CPU seconds (user + system) of the children this process has reaped, from /proc/self/stat.
// Node reaps each server when it exits, so the difference across one run is that server's
// CPU time, threads included: a figure that other load on the machine disturbs far less
// than the wall clock does.
const CLOCK_TICKS = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());
function reapedCpuSeconds() {
  const stat = fs.readFileSync("/proc/self/stat", "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  // cutime and cstime are fields 16 and 17 of stat(5); fields[0] here is field 3.
  return (Number(fields[13]) + Number(fields[14])) / CLOCK_TICKS;
}

// Spawn to the initialize answer: the request is written the moment the process exists, so
// the figure is process start, runtime and library loading, server set-up, and one answer.
async function startupOnce(server) {
  const t0 = process.hrtime.bigint();
  const { child, exited } = start(server, ["pipe", "pipe", "ignore"]);
  child.stdin.on("error", () => {}); // a server that dies early must not kill the driver
  child.stdin.write(INITIALIZE + "\n");
  const cancel = killAfter(child, STARTUP_TIMEOUT_MS);
  const line = await new Promise((resolve, reject) => {
    let buffered = "";
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      const end = buffered.indexOf("\n");
      if (end >= 0) resolve({ text: buffered.slice(0, end), at: process.hrtime.bigint() });
    });
    exited.then(() => reject(new Error(`${server.name} exited before answering initialize`)));
  });
  cancel();
  child.stdin.end();
  const cancelExit = killAfter(child, EXIT_GRACE_MS);
  await exited;
  cancelExit();

  const answer = JSON.parse(line.text);
  if (answer.id !== 1 || !answer.result || !answer.result.protocolVersion) {
    throw new Error(`${server.name}: unexpected initialize answer ${line.text}`);
  }
  return ms(line.at - t0);
}

// Alternating search and status calls, ids 2 onwards; the queries all have hits in both
// servers' catalogues so that both do the same amount of output.
const QUERIES = ["headphon", "running sneakers", "steel bottle"];

function writeRequests(file, count) {
  const lines = [INITIALIZE, INITIALIZED];
  for (let i = 0; i < count; i++) {
    const id = i + 2;
    const params =
      i % 2 === 0
        ? {
            name: "shopify_search_products",
            arguments: { query: QUERIES[(i / 2) % QUERIES.length] },
          }
        : { name: "shopify_suite_status", arguments: {} };
    lines.push(JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params }));
  }
  fs.writeFileSync(file, lines.join("\n") + "\n");
}

// Exactly one answer per request (ids 1 to count + 1), none an error, every search with
// at least one hit. Answers may come out of order: the SDK runs tool handlers concurrently.
async function checkAnswers(file, count) {
  const seen = new Uint8Array(count + 2);
  let lines = 0;
  const input = readline.createInterface({ input: fs.createReadStream(file) });
  for await (const line of input) {
    if (line.trim() === "") continue;
    lines += 1;
    const answer = JSON.parse(line);
    const id = answer.id;
    if (!Number.isInteger(id) || id < 1 || id > count + 1) throw new Error(`bad id in ${line}`);
    if (seen[id]) throw new Error(`id ${id} answered twice`);
    seen[id] = 1;
    if (answer.error || !answer.result) throw new Error(`error answer: ${line}`);
    if (id === 1) continue;
    const result = answer.result;
    if (result.isError || !Array.isArray(result.content) || !result.content[0]?.text) {
      throw new Error(`failed call: ${line.slice(0, 300)}`);
    }
    if (id % 2 === 0 && JSON.parse(result.content[0].text).length === 0) {
      throw new Error(`search without hits: ${line.slice(0, 300)}`);
    }
  }
  if (lines !== count + 1) throw new Error(`${lines} answers for ${count + 1} requests`);
}

// `server < requests > answers`, timed from spawn to exit.
async function throughputOnce(server, requestFile, count) {
  const answerFile = path.join(options.work, `answers-${server.name}.jsonl`);
  const input = fs.openSync(requestFile, "r");
  const output = fs.openSync(answerFile, "w");
  let stderr = "";
  const cpu0 = reapedCpuSeconds();
  const t0 = process.hrtime.bigint();
  const { child, exited } = start(server, [input, output, "pipe"]);
  fs.closeSync(input);
  fs.closeSync(output);
  child.stderr.on("data", (chunk) => {
    if (stderr.length < 4096) stderr += chunk;
  });
  const cancel = killAfter(child, THROUGHPUT_TIMEOUT_MS);
  const { code, signal, at } = await exited;
  cancel();
  const cpuSeconds = reapedCpuSeconds() - cpu0;
  if (code !== 0) {
    throw new Error(`${server.name} ended with ${signal ?? `status ${code}`}: ${stderr}`);
  }
  const seconds = ms(at - t0) / 1000;
  await checkAnswers(answerFile, count);
  fs.rmSync(answerFile);
  return { seconds, perSecond: count / seconds, cpuSeconds };
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.max(1, Math.ceil(q * sorted.length)); // nearest rank
  return sorted[rank - 1];
}

// Each round runs both servers; which goes first alternates between rounds.
function order(round) {
  return round % 2 === 0 ? SERVERS : [...SERVERS].reverse();
}

const fmt = (x, digits = 1) => x.toFixed(digits);

const sdkVersion = JSON.parse(
  fs.readFileSync(path.join(here, "node_modules/@modelcontextprotocol/sdk/package.json"), "utf8"),
).version;

async function main() {
  const startedAt = new Date();
  const loadBefore = os.loadavg();
  const startup = { ours: [], sdk: [] };
  const throughput = { ours: [], sdk: [] };

  // One unrecorded start each, so the first recorded one does not pay for a cold page cache.
  for (const server of SERVERS) await startupOnce(server);
  for (let round = 0; round < options.startupRuns; round++) {
    for (const server of order(round)) startup[server.name].push(await startupOnce(server));
  }
  const loadAfterStartup = os.loadavg();

  const requestFile = path.join(options.work, "requests.jsonl");
  writeRequests(requestFile, options.requests);
  for (let round = 0; round < options.throughputRuns; round++) {
    for (const server of order(round)) {
      const run = await throughputOnce(server, requestFile, options.requests);
      throughput[server.name].push(run);
      console.error(
        `throughput round ${round + 1}/${options.throughputRuns} ${server.name}: ` +
          `${fmt(run.seconds, 3)} s, ${fmt(run.perSecond, 0)} requests/s, ${fmt(run.cpuSeconds, 2)} s of CPU`,
      );
    }
  }
  fs.rmSync(requestFile);
  const loadAfter = os.loadavg();

  const s = {};
  for (const name of ["ours", "sdk"]) {
    const rates = throughput[name].map((r) => r.perSecond);
    s[name] = {
      startupMedianMs: quantile(startup[name], 0.5),
      startupP90Ms: quantile(startup[name], 0.9),
      startupMinMs: Math.min(...startup[name]),
      throughputMedian: quantile(rates, 0.5),
      throughputMin: Math.min(...rates),
      throughputMax: Math.max(...rates),
      throughputSecondsMedian: quantile(
        throughput[name].map((r) => r.seconds),
        0.5,
      ),
      cpuSecondsMedian: quantile(
        throughput[name].map((r) => r.cpuSeconds),
        0.5,
      ),
    };
  }
  const startupRatio = s.sdk.startupMedianMs / s.ours.startupMedianMs;
  const startupP90Ratio = s.sdk.startupP90Ms / s.ours.startupP90Ms;
  const throughputRatio = s.ours.throughputMedian / s.sdk.throughputMedian;
  const cpuRatio = s.sdk.cpuSecondsMedian / s.ours.cpuSecondsMedian;
  const perRequestUs = (name) => (s[name].cpuSecondsMedian / options.requests) * 1e6;

  const lines = [
    `MCP servers over stdio, ${startedAt.toISOString()}, nproc ${os.cpus().length}, node ${process.version}, @modelcontextprotocol/sdk ${sdkVersion}`,
    `load average (1 min) before ${fmt(loadBefore[0], 2)}, after start-up ${fmt(loadAfterStartup[0], 2)}, at the end ${fmt(loadAfter[0], 2)}`,
    "",
    `start-up, spawn to initialize answer, ${options.startupRuns} runs each, interleaved:`,
    `  ours  median ${fmt(s.ours.startupMedianMs, 2)} ms  p90 ${fmt(s.ours.startupP90Ms, 2)} ms  min ${fmt(s.ours.startupMinMs, 2)} ms`,
    `  sdk   median ${fmt(s.sdk.startupMedianMs, 2)} ms  p90 ${fmt(s.sdk.startupP90Ms, 2)} ms  min ${fmt(s.sdk.startupMinMs, 2)} ms`,
    `  sdk / ours: ${fmt(startupRatio)}x at the median, ${fmt(startupP90Ratio)}x at p90 (target: at least 20x) -> ${startupRatio >= 20 ? "met" : "NOT met"}`,
    "",
    `piped throughput, ${options.requests} tools/call (search and status alternating), spawn to exit, ${options.throughputRuns} runs each, interleaved:`,
    `  ours  median ${fmt(s.ours.throughputMedian, 0)} requests/s (${fmt(s.ours.throughputSecondsMedian, 3)} s; range ${fmt(s.ours.throughputMin, 0)} to ${fmt(s.ours.throughputMax, 0)})`,
    `  sdk   median ${fmt(s.sdk.throughputMedian, 0)} requests/s (${fmt(s.sdk.throughputSecondsMedian, 3)} s; range ${fmt(s.sdk.throughputMin, 0)} to ${fmt(s.sdk.throughputMax, 0)})`,
    `  ours / sdk: ${fmt(throughputRatio)}x (target: at least 10x) -> ${throughputRatio >= 10 ? "met" : "NOT met"}`,
    `  CPU time (user + system) per run, median: ours ${fmt(s.ours.cpuSecondsMedian, 2)} s (${fmt(perRequestUs("ours"))} us a request), sdk ${fmt(s.sdk.cpuSecondsMedian, 2)} s (${fmt(perRequestUs("sdk"))} us a request); sdk / ours ${fmt(cpuRatio)}x`,
  ];
  console.log(lines.join("\n"));

  if (options.json) {
    fs.writeFileSync(
      options.json,
      JSON.stringify(
        {
          startedAt,
          node: process.version,
          sdk: sdkVersion,
          nproc: os.cpus().length,
          loadBefore,
          loadAfterStartup,
          loadAfter,
          startup,
          throughput,
          summary: s,
          startupRatio,
          startupP90Ratio,
          throughputRatio,
          cpuRatio,
        },
        null,
        2,
      ),
    );
  }
}

main().catch((error) => {
  stopAll();
  console.error(error.stack ?? String(error));
  process.exit(1);
});

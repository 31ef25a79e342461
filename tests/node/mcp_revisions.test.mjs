// The official MCP clients against our server over both transports: the v1 SDK client
// (pinned in package-lock.json) handshaking at each revision it knows, over stdio and over
// Streamable HTTP on /mcp, every tool called and every result checked against the SDK's own
// result schemas; the v2 client pinned to 2026-07-28 over both. The HTTP server is started on
// a free loopback port and stopped by its process id.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  CallToolResultSchema,
  InitializeResultSchema,
  ListToolsResultSchema,
} from '@modelcontextprotocol/sdk/types.js';
import {
  Client as ClientV2,
  StreamableHTTPClientTransport as StreamableHTTPClientTransportV2,
} from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioClientTransportV2 } from '@modelcontextprotocol/client/stdio';

import { startHudOnFreePort } from './hud_process.mjs';

const binary = process.env.VANTORELL_BINARY;
const token = 'agent-tunnel-token-for-tests';

const toolCalls = [
  ['shopify_suite_status', {}],
  ['shopify_search_products', { query: 'headphon', limit: 5 }],
  ['shopify_inspect_cart_abandonment', { customer_name: 'Tester', total_price: 4999 }],
  ['shopify_backup_store', { domain: 'demo-store.in' }],
];
// Offered from the revisions with tool metadata on. Over HTTP the open list holds the
// checkout posted before the tests, so its row meets the output schema's every member.
const metadataToolCalls = [
  ['shopify_list_assessments', { limit: 5 }],
  ['shopify_list_abandoned_checkouts', { state: 'open', limit: 5 }],
  ['shopify_recovery_analytics', {}],
  ['shopify_list_risky_orders', { band: 'high', limit: 5 }],
  ['shopify_rto_model', {}],
  [
    'shopify_score_order',
    { total_price: 4999, payment_gateway: 'Cash on Delivery (COD)', pincode: '411001' },
  ],
];
const callsAt = (withMetadata) => (withMetadata ? [...toolCalls, ...metadataToolCalls] : toolCalls);

let server;
let port;

async function startHud() {
  const { child, started } = startHudOnFreePort(binary, ['ui', '--port', '0'], {
    env: { ...process.env, VANTORELL_MCP_TOKEN: token },
  });
  server = child;
  return (await started).port;
}

// A store's checkout, as its webhook sends it.
function postCheckout(token) {
  const checkout = {
    token,
    email: 'asha@example.com',
    gateway: 'Cash on Delivery (COD)',
    total_price: '4999.00',
    abandoned_checkout_url: `https://shop.example/checkouts/${token}/recover`,
    shipping_address: { name: 'Asha Verma', phone: '+91 98765 43210', city: 'Pune', zip: '411001' },
    line_items: [{ product_id: 1, title: 'Kettle', price: '4999.00', quantity: 1 }],
  };
  return raw(
    'POST',
    '/api/webhooks/shopify',
    { 'Content-Type': 'application/json', 'X-Shopify-Topic': 'checkouts/create' },
    JSON.stringify(checkout),
  );
}

before(async () => {
  assert.ok(binary, 'VANTORELL_BINARY must name the built program');
  port = await startHud();
  assert.equal((await postCheckout('chk-before-tests')).status, 200);
});

after(() => {
  if (server && server.exitCode === null) process.kill(server.pid, 'SIGTERM');
});

const mcpUrl = () => new URL(`http://127.0.0.1:${port}/mcp`);

// A raw request, for what a client library will not send (a tunnel's Host, a wrong header).
function raw(method, path, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        agent: false,
        headers: { ...headers, 'Content-Length': Buffer.byteLength(body) },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          text += chunk;
        });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// The v1 client always asks for its newest revision; this makes it ask for `version`
// instead, the way an older client would.
function askingFor(transport, version) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: version } };
    }
    return send(message, options);
  };
  return transport;
}

function stdioTransport() {
  return new StdioClientTransport({ command: binary, args: ['mcp'], stderr: 'pipe' });
}

// The server runs with a token: every request to /mcp carries it, loopback or not.
const bearer = { Authorization: `Bearer ${token}` };

function httpTransport() {
  return new StreamableHTTPClientTransport(mcpUrl(), { requestInit: { headers: bearer } });
}

// Connects, lists and calls every tool; each answer is checked against the SDK's schema for
// it, and the structured result against the tool's output schema by the client itself.
async function exerciseV1(transport, version, beforeClose = async () => {}) {
  const errors = [];
  transport.onerror = (error) => errors.push(`transport: ${error?.stack ?? error}`);
  const client = new Client({ name: 'vantorell-revision-test', version: '1.0.0' });
  client.onerror = (error) => errors.push(`client: ${error?.stack ?? error}`);
  await client.connect(askingFor(transport, version));
  try {
    const withMetadata = version >= '2025-06-18';
    const info = client.getServerVersion();
    assert.equal(info.name, 'vantorell_shopify_suite');
    assert.equal(info.title !== undefined, withMetadata, `server title at ${version}`);

    const listed = await client.listTools();
    ListToolsResultSchema.parse(listed);
    assert.deepEqual(
      listed.tools.map((tool) => tool.name),
      callsAt(withMetadata).map(([name]) => name),
    );
    for (const tool of listed.tools) {
      assert.equal(tool.outputSchema !== undefined, withMetadata, `${tool.name} at ${version}`);
      assert.equal(tool.title !== undefined, withMetadata, `${tool.name} at ${version}`);
    }
    for (const [name, args] of callsAt(withMetadata)) {
      const result = await client.callTool({ name, arguments: args });
      CallToolResultSchema.parse(result);
      assert.equal(result.isError, undefined, `${name} at ${version}: ${JSON.stringify(result)}`);
      const text = JSON.parse(result.content[0].text);
      if (withMetadata) assert.deepEqual(result.structuredContent, text, `${name} at ${version}`);
      else assert.equal(result.structuredContent, undefined);
    }
    assert.deepEqual(await client.ping(), {});
    await beforeClose();
  } finally {
    await client.close();
  }
  assert.deepEqual(errors, []);
}

for (const version of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']) {
  test(`v1 client at ${version} over stdio`, async () => {
    const transport = stdioTransport();
    await exerciseV1(transport, version);
  });

  test(`v1 client at ${version} over Streamable HTTP`, async () => {
    const transport = httpTransport();
    let sessionId;
    await exerciseV1(transport, version, async () => {
      sessionId = transport.sessionId;
      assert.match(sessionId, /^[0-9a-f]{32}$/);
      await transport.terminateSession();
    });
    // DELETE ended the session: its id no longer serves.
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' });
    const after = await raw(
      'POST',
      '/mcp',
      { ...bearer, 'Content-Type': 'application/json', 'Mcp-Session-Id': sessionId },
      ping,
    );
    assert.equal(after.status, 404);
  });
}

test('v1 client: argument faults are reported by name from 2025-11-25 on', async () => {
  for (const [version, reported] of [
    ['2025-06-18', false],
    ['2025-11-25', true],
  ]) {
    const client = new Client({ name: 'vantorell-revision-test', version: '1.0.0' });
    await client.connect(askingFor(httpTransport(), version));
    try {
      const result = await client.callTool({
        name: 'shopify_search_products',
        arguments: { query: 'headphon', limit: -1 },
      });
      assert.equal(result.isError === true, reported, version);
      if (reported) {
        assert.equal(
          result.content[0].text,
          'Invalid arguments for shopify_search_products: argument "limit" must be an integer ' +
            'from 0, got a negative integer',
        );
      }
    } finally {
      await client.close();
    }
  }
});

async function exerciseV2(transport) {
  const errors = [];
  const client = new ClientV2(
    { name: 'vantorell-revision-test', version: '2.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } },
  );
  client.onerror = (error) => errors.push(`client: ${error?.stack ?? error}`);
  await client.connect(transport);
  try {
    assert.equal(client.getProtocolEra(), 'modern');
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      callsAt(true).map(([name]) => name),
    );
    for (const [name, args] of callsAt(true)) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, undefined, `${name}: ${JSON.stringify(result)}`);
      assert.deepEqual(result.structuredContent, JSON.parse(result.content[0].text), name);
    }
  } finally {
    await client.close();
  }
  assert.deepEqual(errors, []);
}

test('v2 client pinned to 2026-07-28 over stdio', async () => {
  await exerciseV2(new StdioClientTransportV2({ command: binary, args: ['mcp'], stderr: 'pipe' }));
});

test('v2 client pinned to 2026-07-28 over Streamable HTTP', async () => {
  await exerciseV2(
    new StreamableHTTPClientTransportV2(mcpUrl(), { requestInit: { headers: bearer } }),
  );
});

test('a cart webhook posted to the dashboard is in the next MCP status call', async () => {
  const client = new Client({ name: 'vantorell-live-test', version: '1.0.0' });
  await client.connect(httpTransport());
  try {
    const carts = async () => {
      const result = await client.callTool({ name: 'shopify_suite_status', arguments: {} });
      return result.structuredContent.modules.cart_cod_interceptor.carts_intercepted;
    };
    const before = await carts();
    // A blank body is scored as the default cart.
    const posted = await raw('POST', '/api/webhooks/cart-abandoned');
    assert.equal(posted.status, 200, posted.body);
    assert.equal(await carts(), before + 1);
  } finally {
    await client.close();
  }
});

test("a store's checkout posted to the dashboard is in the agent's next listing and figures", async () => {
  const client = new Client({ name: 'vantorell-live-test', version: '1.0.0' });
  await client.connect(httpTransport());
  try {
    const seen = async () =>
      (await client.callTool({ name: 'shopify_recovery_analytics', arguments: {} })).structuredContent
        .checkouts_seen;
    const before = await seen();
    assert.equal((await postCheckout('chk-live')).status, 200);
    assert.equal(await seen(), before + 1);
    const listed = await client.callTool({
      name: 'shopify_list_abandoned_checkouts',
      arguments: { state: 'open', limit: 1 },
    });
    const [row] = listed.structuredContent.items;
    assert.equal(row.token, 'chk-live');
    assert.equal(row.state, 'open');
    assert.match(row.whatsapp_link, /^https:\/\/wa\.me\/919876543210\?text=Hi%20Asha%20Verma/);
    // Abandoned is the default: none yet, the delay being an hour.
    const abandoned = await client.callTool({ name: 'shopify_list_abandoned_checkouts', arguments: {} });
    assert.deepEqual(abandoned.structuredContent.items, []);
    const refused = await client.callTool({
      name: 'shopify_list_abandoned_checkouts',
      arguments: { state: 'lost' },
    });
    assert.equal(refused.isError, true);
    assert.equal(
      refused.content[0].text,
      'Invalid arguments for shopify_list_abandoned_checkouts: argument "state" must be one of ' +
        'open, abandoned, converted, recovered, closed',
    );
  } finally {
    await client.close();
  }
});

test('who may reach /mcp', async () => {
  const initialize = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 't', version: '1' } },
  });
  const json = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  const tunnel = { ...json, Host: 'shop-agent.trycloudflare.com' };
  const cases = [
    // With the token set it is the only proof, also on loopback and from our own origin.
    ['loopback without the token', json, 401],
    ['own Origin without the token', { ...json, Origin: `http://127.0.0.1:${port}` }, 401],
    ['loopback with the token', { ...json, ...bearer }, 200],
    ['foreign Origin', { ...json, Origin: 'https://evil.example' }, 401],
    ['tunnel Host', tunnel, 401],
    ['tunnel Host with the token', { ...tunnel, Authorization: `Bearer ${token}` }, 200],
    ['tunnel Host with a wrong token', { ...tunnel, Authorization: 'Bearer nope' }, 401],
  ];
  for (const [what, headers, status] of cases) {
    const answer = await raw('POST', '/mcp', headers, initialize);
    assert.equal(answer.status, status, what);
    assert.equal(answer.headers['mcp-session-id'] !== undefined, status === 200, what);
    if (status === 200) {
      const ended = await raw('DELETE', '/mcp', {
        ...bearer,
        'Mcp-Session-Id': answer.headers['mcp-session-id'],
      });
      assert.equal(ended.status, 200, what);
    }
  }
});

// The official MCP TypeScript SDK client against `vantorell-shopify mcp`: the handshake, the
// tool list, every tool, ping and close, with no protocol error reported by the SDK. The
// client asks for 2024-11-05 here, the revision whose answers are pinned byte for byte;
// mcp_revisions.test.mjs covers the others.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.env.VANTORELL_BINARY;

const expectedTools = [
  {
    name: 'shopify_suite_status',
    description:
      'Get real-time operational status of all 5 Vantorell Shopify Commerce Suite modules.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'shopify_search_products',
    description:
      'Execute sub-2ms typo-tolerant inverted index search across the store product catalog.',
    inputSchema: {
      type: 'object',
      properties: {
        limit: { type: 'number', description: 'Maximum number of results to return (default 10)' },
        query: { type: 'string', description: 'Search keyword or typo string' },
      },
      required: ['query'],
    },
  },
  {
    name: 'shopify_inspect_cart_abandonment',
    description:
      'Evaluate an abandoned Shopify cart payload and calculate the COD RTO fraud risk score.',
    inputSchema: {
      type: 'object',
      properties: {
        customer_name: { type: 'string' },
        payment_gateway: { type: 'string' },
        phone: { type: 'string' },
        total_price: { type: 'number' },
      },
      required: ['customer_name', 'total_price'],
    },
  },
  {
    name: 'shopify_backup_store',
    description:
      'Snapshot the store file (products, orders, checkouts, assessments) into the vault; ' +
      "the receipt's status says where it went and whether it is encrypted, or that nothing " +
      'was stored (no store file).',
    inputSchema: {
      type: 'object',
      properties: { domain: { type: 'string', description: 'Shopify store domain' } },
      required: ['domain'],
    },
  },
];

function statusOverview({ carts, blocked, snapshots }) {
  return {
    app: 'Vantorell Shopify Commerce Suite',
    modules: {
      cart_cod_interceptor: { carts_intercepted: carts, fraud_blocked: blocked, status: 'ONLINE' },
      image_booster: { egress_savings: '70% WebP/AVIF', status: 'ONLINE' },
      instant_search_2ms: { products_indexed: 3, searches_run: 0, status: 'ONLINE' },
      store_hot_vault: { snapshots, status: 'ONLINE' },
      zero_cookie_analytics: { mode: '100% GDPR Private', status: 'ONLINE' },
    },
    version: '1.0.0',
  };
}

// The one text item of a successful tool result, read as the JSON it must be.
function toolJson(result) {
  assert.equal(result.isError, undefined);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

// The pinned client asks for its newest revision; an older client asks for 2024-11-05.
function askingFor2024(transport) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: '2024-11-05' } };
    }
    return send(message, options);
  };
  return transport;
}

test('the SDK client lists and calls the four tools over stdio', async () => {
  assert.ok(binary, 'VANTORELL_BINARY must name the built program');
  const errors = [];
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp'],
    // Colour forced on must not reach the protocol stream.
    env: { CLICOLOR_FORCE: '1' },
    stderr: 'pipe',
  });
  transport.onerror = (error) => errors.push(`transport: ${error?.stack ?? error}`);
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name: 'vantorell-test-client', version: '1.0.0' });
  client.onerror = (error) => errors.push(`client: ${error?.stack ?? error}`);

  let pid = null;
  let exited = null;
  try {
    // initialize, then notifications/initialized, which must get no answer at all.
    await client.connect(askingFor2024(transport));
    pid = transport.pid;
    assert.ok(pid, 'the transport spawned the server');
    // The pinned SDK keeps its child process here; its exit status shows whether the server
    // ended by itself when its standard input closed, or had to be killed.
    const child = transport._process;
    assert.ok(child, 'the SDK exposes its child process');
    exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
    });

    assert.deepEqual(client.getServerVersion(), {
      name: 'vantorell_shopify_suite',
      version: '1.0.0',
    });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      expectedTools.map((tool) => tool.name),
    );
    assert.deepEqual(tools, expectedTools);

    assert.deepEqual(
      toolJson(await client.callTool({ name: 'shopify_suite_status', arguments: {} })),
      statusOverview({ carts: 0, blocked: 0, snapshots: 0 }),
    );

    const assessment = toolJson(
      await client.callTool({
        name: 'shopify_inspect_cart_abandonment',
        arguments: { customer_name: 'Tester', total_price: 4999, payment_gateway: 'COD' },
      }),
    );
    assert.deepEqual(assessment, {
      checkout_id: 'chk_mcp_eval',
      risk_score_pct: 75,
      risk_category: 'HIGH_RISK_FRAUD',
      reasons: [
        'Payment method is Cash-on-Delivery (Elevated RTO probability)',
        'High-value COD order (\u20b94999 exceeds safe threshold \u20b93,500)',
      ],
      recommended_action: 'CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK',
      whatsapp_recovery_message: assessment.whatsapp_recovery_message,
    });
    assert.match(
      assessment.whatsapp_recovery_message,
      /^Hi Tester! We noticed you left items in your cart\. .*\/checkouts\/chk_mcp_eval\/recover\?discount=TNFLABNKQ39$/,
    );

    assert.deepEqual(
      toolJson(await client.callTool({ name: 'shopify_suite_status', arguments: {} })),
      statusOverview({ carts: 1, blocked: 1, snapshots: 0 }),
    );

    const hits = toolJson(
      await client.callTool({ name: 'shopify_search_products', arguments: { query: 'headphon' } }),
    );
    assert.deepEqual(
      hits.map((hit) => [hit.product.id, hit.score, hit.is_typo_match]),
      [['prod_001', 3, true]],
    );
    assert.equal(hits[0].product.title, 'Active Noise-Cancelling Wireless Headphones Pro');
    assert.deepEqual(
      toolJson(
        await client.callTool({
          name: 'shopify_search_products',
          arguments: { query: 'headphones', limit: 0 },
        }),
      ),
      [],
    );

    const payload = 'AUTOMATED_MCP_STORE_SNAPSHOT_demo-store.in';
    const snapshot = toolJson(
      await client.callTool({
        name: 'shopify_backup_store',
        arguments: { domain: 'demo-store.in' },
      }),
    );
    assert.deepEqual(Object.keys(snapshot), [
      'snapshot_id',
      'store_domain',
      'total_products_backed_up',
      'total_orders_backed_up',
      'archive_size_bytes',
      'sha256_hash',
      'created_at',
      'total_checkouts_backed_up',
      'total_assessments_backed_up',
      'encrypted',
      'location',
      'status',
    ]);
    assert.match(snapshot.snapshot_id, /^snap_store_demo-store_in_\d+$/);
    assert.equal(snapshot.store_domain, 'demo-store.in');
    // No store file: the engine's own counts, and nothing claimed.
    assert.equal(snapshot.total_products_backed_up, 3);
    assert.equal(snapshot.total_orders_backed_up, 0);
    assert.equal(snapshot.archive_size_bytes, 42);
    assert.equal(snapshot.encrypted, false);
    assert.equal(snapshot.location, '');
    assert.match(snapshot.status, /^NOTHING STORED/);
    assert.equal(snapshot.sha256_hash, createHash('sha256').update(payload).digest('hex'));
    assert.match(
      snapshot.created_at,
      /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/,
    );

    assert.deepEqual(
      toolJson(await client.callTool({ name: 'shopify_suite_status', arguments: {} })),
      statusOverview({ carts: 1, blocked: 1, snapshots: 1 }),
    );

    assert.deepEqual(await client.callTool({ name: 'nope', arguments: {} }), {
      content: [{ type: 'text', text: 'Unknown tool: nope' }],
      isError: true,
    });

    assert.deepEqual(await client.ping(), {});
  } finally {
    // Ends the server's standard input; the SDK kills the child only if it lingers.
    await client.close();
  }

  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, 'the server process is gone');
  assert.deepEqual(errors, []);
  assert.equal(stderr, '');
});

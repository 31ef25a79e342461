// Shopify's own catalogue exported into a snapshot and one product put back, against a fake
// of the Admin GraphQL API bound to 127.0.0.1. The fake checks every request's shape as
// Shopify documents it (POST to the versioned graphql.json path, the token header, a JSON body
// of query and variables; the bulk result fetched without the token) and answers as Shopify
// does, errors and throttling included. The program runs as a child that ends by itself (or by
// execFile's timeout, by its process id); the fake is closed when the tests end.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const binary = process.env.VANTORELL_BINARY;
const TOKEN = 'shpat_fake_token_never_printed';
const API_PATH = '/admin/api/2026-10/graphql.json';
const folders = [];

// One scenario at a time: how the fake answers each operation, and what it was sent.
let scenario;
const problems = [];
let port;

function answer(res, { status = 200, headers = {}, body }) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (chunk) => (raw += chunk));
  req.on('end', () => {
    if (req.url === '/bulk/products.jsonl') {
      scenario.downloads.push({ method: req.method, token: req.headers['x-shopify-access-token'] });
      if (req.headers['x-shopify-access-token'] !== undefined) problems.push('the token was sent with the download');
      res.writeHead(200, { 'Content-Type': 'application/jsonl' });
      res.end(scenario.jsonl);
      return;
    }
    if (req.method !== 'POST') problems.push(`method ${req.method}`);
    if (req.url !== API_PATH) problems.push(`path ${req.url}`);
    if (req.headers['x-shopify-access-token'] !== TOKEN) problems.push('no access token');
    if (!String(req.headers['content-type']).startsWith('application/json')) problems.push('content type');
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      problems.push(`body is not JSON: ${raw}`);
      return answer(res, { status: 400, body: { errors: 'bad JSON' } });
    }
    if (typeof body.query !== 'string' || typeof body.variables !== 'object' || body.variables === null) {
      problems.push(`body lacks query or variables: ${raw}`);
    }
    const operation = ['bulkOperationRunQuery', 'currentBulkOperation', 'productSet'].find((name) =>
      body.query.includes(name),
    );
    if (!operation) problems.push(`unknown operation: ${body.query}`);
    scenario.calls.push({ operation, variables: body.variables });
    const next = scenario[operation].length > 1 ? scenario[operation].shift() : scenario[operation][0];
    if (next === 'drop') return req.socket.destroy();
    answer(res, next);
  });
});

const ready = new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

after(() => {
  server.close();
  for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
});

function run(args, env = {}) {
  return new Promise((resolve) => {
    execFile(
      binary,
      args,
      { timeout: 30000, env: { ...process.env, NO_COLOR: '1', VANTORELL_SHOPIFY_ADMIN_TOKEN: TOKEN, ...env } },
      (error, stdout, stderr) => {
        assert.ok(!stdout.includes(TOKEN) && !stderr.includes(TOKEN), 'the token was printed');
        resolve({ status: error ? error.code : 0, stdout, stderr });
      },
    );
  });
}

const operation = (status, extra = {}) => ({
  id: 'gid://shopify/BulkOperation/720',
  status,
  errorCode: null,
  url: null,
  objectCount: '0',
  ...extra,
});
const started = { body: { data: { bulkOperationRunQuery: { bulkOperation: operation('CREATED'), userErrors: [] } } } };
const polled = (status, extra) => ({ body: { data: { currentBulkOperation: operation(status, extra) } } });
const completed = () => polled('COMPLETED', { url: `http://127.0.0.1:${port}/bulk/products.jsonl`, objectCount: '6' });
const throttled = {
  body: { errors: [{ message: 'Throttled', extensions: { code: 'THROTTLED' } }], extensions: { cost: {} } },
};

// Two products; the tee's image line comes before its variants, as a bulk export may order them.
const JSONL = [
  { id: 'gid://shopify/Product/1', handle: 'cotton-tee', title: 'Cotton Tee', descriptionHtml: '<p>Soft</p>',
    vendor: 'Asha', productType: 'Shirts', status: 'ACTIVE', tags: ['summer'],
    options: [{ name: 'Size', position: 1, values: ['S', 'M'] }] },
  { id: 'gid://shopify/ProductImage/9', url: 'https://cdn.example/tee.jpg', altText: 'Tee', __parentId: 'gid://shopify/Product/1' },
  { id: 'gid://shopify/ProductVariant/11', title: 'S', sku: 'TEE-S', barcode: null, price: '499.00', compareAtPrice: '599.00',
    position: 1, taxable: true, inventoryPolicy: 'DENY', selectedOptions: [{ name: 'Size', value: 'S' }], __parentId: 'gid://shopify/Product/1' },
  { id: 'gid://shopify/ProductVariant/12', title: 'M', sku: 'TEE-M', barcode: '890', price: '499.00', compareAtPrice: null,
    position: 2, taxable: true, inventoryPolicy: 'DENY', selectedOptions: [{ name: 'Size', value: 'M' }], __parentId: 'gid://shopify/Product/1' },
  { id: 'gid://shopify/Product/2', handle: 'gift-card', title: 'Gift Card', descriptionHtml: '', vendor: 'Asha',
    productType: '', status: 'DRAFT', tags: [], options: [{ name: 'Title', position: 1, values: ['Default Title'] }] },
  { id: 'gid://shopify/ProductVariant/21', title: 'Default Title', sku: '', barcode: null, price: '1000.00', compareAtPrice: null,
    position: 1, taxable: false, inventoryPolicy: 'CONTINUE', selectedOptions: [{ name: 'Title', value: 'Default Title' }],
    __parentId: 'gid://shopify/Product/2' },
].map((line) => JSON.stringify(line)).join('\n') + '\n';

function newScenario(answers) {
  scenario = { calls: [], downloads: [], jsonl: JSONL, ...answers };
  problems.length = 0;
}

function store() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorell-shopify-'));
  folders.push(folder);
  return { data: path.join(folder, 'store.db'), vault: path.join(folder, 'vault') };
}

const receipts = (vault) =>
  fs.existsSync(vault) ? fs.readdirSync(vault).filter((name) => name.endsWith('.json')) : [];

function exportArgs(where) {
  return ['backup', '--from-shopify', '--data', where.data, '--vault', where.vault, '--shop', 'asha.myshopify.com',
    '--shopify-admin-api', `http://127.0.0.1:${port}${API_PATH}`, '--shopify-poll-ms', '5'];
}

function restoreArgs(where, id, handle) {
  return ['restore-product', id, handle, '--data', where.data, '--vault', where.vault, '--shop', 'asha.myshopify.com',
    '--shopify-admin-api', `http://127.0.0.1:${port}${API_PATH}`];
}

test('export into a snapshot, verify it, and put one product back as it was exported', async () => {
  port = await ready;
  const where = store();
  newScenario({
    bulkOperationRunQuery: [started],
    // Throttled once while it runs: the poll waits and asks again.
    currentBulkOperation: [polled('RUNNING'), { ...throttled }, completed()],
    productSet: [{ body: { data: { productSet: { product: { id: 'gid://shopify/Product/77', handle: 'cotton-tee' }, userErrors: [] } } } }],
  });
  const exported = await run(exportArgs(where));
  assert.equal(exported.status, 0, exported.stderr);
  assert.deepEqual(problems, []);
  assert.match(exported.stdout, /2 Shopify products/);
  const bulkQuery = scenario.calls[0].variables.query;
  for (const field of ['products', 'variants', 'images', 'handle', 'selectedOptions']) assert.ok(bulkQuery.includes(field), field);
  assert.deepEqual(scenario.calls.map((c) => c.operation), ['bulkOperationRunQuery', 'currentBulkOperation',
    'currentBulkOperation', 'currentBulkOperation']);
  assert.equal(scenario.downloads.length, 1);

  const [name] = receipts(where.vault);
  const receipt = JSON.parse(fs.readFileSync(path.join(where.vault, name), 'utf8'));
  assert.equal(receipt.total_shopify_products_backed_up, 2);
  assert.equal(receipt.store_domain, 'asha.myshopify.com');
  const file = path.join(where.vault, `${receipt.snapshot_id}.snapshot`);
  assert.equal(createHash('sha256').update(fs.readFileSync(file)).digest('hex'), receipt.sha256_hash);

  const verified = await run(['backup', '--verify', receipt.snapshot_id, '--vault', where.vault]);
  assert.equal(verified.status, 0, verified.stderr);
  assert.match(verified.stdout, /2 Shopify products.*integrity ok/);

  const restored = await run(restoreArgs(where, receipt.snapshot_id, 'cotton-tee'));
  assert.equal(restored.status, 0, restored.stderr);
  assert.match(restored.stdout, /gid:\/\/shopify\/Product\/77/);
  assert.deepEqual(problems, []);
  const sent = scenario.calls.at(-1);
  assert.equal(sent.operation, 'productSet');
  assert.deepEqual(sent.variables, {
    identifier: { handle: 'cotton-tee' },
    input: {
      handle: 'cotton-tee', title: 'Cotton Tee', descriptionHtml: '<p>Soft</p>', vendor: 'Asha', productType: 'Shirts',
      status: 'ACTIVE', tags: ['summer'],
      productOptions: [{ name: 'Size', position: 1, values: [{ name: 'S' }, { name: 'M' }] }],
      variants: [
        { price: '499.00', compareAtPrice: '599.00', sku: 'TEE-S', position: 1, taxable: true, inventoryPolicy: 'DENY',
          optionValues: [{ optionName: 'Size', name: 'S' }] },
        { price: '499.00', sku: 'TEE-M', barcode: '890', position: 2, taxable: true, inventoryPolicy: 'DENY',
          optionValues: [{ optionName: 'Size', name: 'M' }] },
      ],
    },
  });
});

test('an export that does not complete is an error and leaves no receipt', async () => {
  port = await ready;
  const cases = [
    ['a FAILED operation', { currentBulkOperation: [polled('FAILED', { errorCode: 'ACCESS_DENIED' })] },
      /bulk operation gid:\/\/shopify\/BulkOperation\/720 ended FAILED \(ACCESS_DENIED\)/],
    ['a CANCELED operation', { currentBulkOperation: [polled('RUNNING'), polled('CANCELED')] }, /ended CANCELED/],
    ['userErrors', { bulkOperationRunQuery: [{ body: { data: { bulkOperationRunQuery: { bulkOperation: null, userErrors: [
      { field: ['query'], message: 'A bulk query operation for this app and shop is already in progress', code: 'OPERATION_IN_PROGRESS' }] } } } }] },
      /bulkOperationRunQuery: query: A bulk query operation .* already in progress \(OPERATION_IN_PROGRESS\)/],
    ['throttled without end', { bulkOperationRunQuery: [{ status: 429, headers: { 'Retry-After': '0.0' }, body: { errors: 'Exceeded 2 calls per second for api client. Reduce request rates to resume uninterrupted service.' } }] },
      /HTTP 429 \(throttled; Retry-After 0\.0 s\): Exceeded 2 calls per second/],
    ['a refused token', { bulkOperationRunQuery: [{ status: 401, body: { errors: '[API] Invalid API key or access token (unrecognized login or wrong password)' } }] },
      /HTTP 401: \[API\] Invalid API key or access token/],
    ['a dropped connection', { currentBulkOperation: ['drop'] }, /not exported: Shopify Admin API: /],
    ['an orphan line', { jsonl: '{"id":"gid://shopify/ProductVariant/5","__parentId":"gid://shopify/Product/404"}\n' },
      /line 1: __parentId gid:\/\/shopify\/Product\/404 names no product/],
  ];
  for (const [name, answers, error] of cases) {
    const where = store();
    newScenario({ bulkOperationRunQuery: [started], currentBulkOperation: [completed()], productSet: [], ...answers });
    const result = await run(exportArgs(where));
    assert.equal(result.status, 1, name);
    assert.match(result.stderr, error, name);
    assert.deepEqual(receipts(where.vault), [], name);
    assert.deepEqual(problems, [], name);
  }
  // The throttled request was asked again after each wait, then given up.
  newScenario({ bulkOperationRunQuery: [cases[3][1].bulkOperationRunQuery[0]], currentBulkOperation: [], productSet: [] });
  await run(exportArgs(store()));
  assert.equal(scenario.calls.length, 6);
});

test('restore-product names what Shopify refused, and a handle the snapshot lacks', async () => {
  port = await ready;
  const where = store();
  newScenario({ bulkOperationRunQuery: [started], currentBulkOperation: [completed()], productSet: [] });
  assert.equal((await run(exportArgs(where))).status, 0);
  const [name] = receipts(where.vault);
  const id = name.replace(/\.json$/, '');
  const cases = [
    ['userErrors', 'gift-card', { body: { data: { productSet: { product: null, userErrors: [
      { field: ['input', 'variants', '0', 'price'], message: 'Price must be greater than or equal to 0', code: 'INVALID_VARIANT' }] } } } },
      /productSet: input\.variants\.0\.price: Price must be greater than or equal to 0 \(INVALID_VARIANT\)/, 1],
    ['throttled', 'gift-card', throttled, /Throttled \(THROTTLED\)/, 1],
    ['an unknown handle', 'no-such-thing', null, /holds no Shopify product with the handle "no-such-thing"/, 0],
  ];
  for (const [label, handle, reply, error, calls] of cases) {
    newScenario({ bulkOperationRunQuery: [], currentBulkOperation: [], productSet: [reply] });
    const result = await run(restoreArgs(where, id, handle));
    assert.equal(result.status, 1, label);
    assert.match(result.stderr, error, label);
    assert.equal(scenario.calls.length, calls, label);
    assert.deepEqual(problems, [], label);
  }
  const noToken = await run(restoreArgs(where, id, 'gift-card'), { VANTORELL_SHOPIFY_ADMIN_TOKEN: '' });
  assert.equal(noToken.status, 2);
  assert.match(noToken.stderr, /VANTORELL_SHOPIFY_ADMIN_TOKEN/);
});

// Recovery sent on WhatsApp, against local fakes of Meta's Graph API and Shopify's Admin GraphQL
// endpoint that check every request's shape as the two services document it and answer as
// they do (success, userErrors, throttling, 429, 131056, a dropped connection, no answer).
// The program runs with a one-second abandonment, steps seconds apart and a 50 ms sender tick;
// everything binds 127.0.0.1 and is stopped by its process id.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';

import { closeBrowser, keepPageOnServer, launchBrowser } from './browser.mjs';
import { httpRequest } from './hud_process.mjs';
import {
  ADMIN_TOKEN, APP_SECRET, PHONE_ID, binary, checkout, deliver, digitsOf, environment, fakeClock, fakeClockSkip,
  getJson, messagesTo, order, parameters, reportFromMeta, sendingArgs, sleep, sql, startFakes,
  startHud, stopEverything, store, until, WHATSAPP_TOKEN,
} from './whatsapp_fakes.mjs';

after(stopEverything);

test('consenting buyers get the steps on time, a code of their own, and the credit goes per step', async () => {
  const fake = await startFakes({ message: () => 'ok', discount: () => 'ok' });
  const file = store();
  const hud = await startHud(
    sendingArgs(fake, '1s:cart_reminder,4s:cart_offer:discount', ['--data', file]),
    environment({ VANTORELL_SHOPIFY_ADMIN_TOKEN: ADMIN_TOKEN, VANTORELL_WHATSAPP_APP_SECRET: APP_SECRET }),
  );
  const cases = {
    both: checkout('tok_both', { name: 'Asha Verma' }),
    completes: checkout('tok_completes', { name: 'Ravi' }),
    deleted: checkout('tok_deleted'),
    no_consent: checkout('tok_no_consent', { consent: false }),
    unreachable: checkout('tok_unreachable', { phone: '12345' }),
    stopped: checkout('tok_stopped'),
  };
  // The buyer said STOP before; a later START for another phone does not resume this one.
  sql(file, `INSERT INTO whatsapp_opt_outs VALUES ('${digitsOf(cases.stopped)}', 1, 0), ('919000000000', 0, 0);`);
  for (const body of Object.values(cases)) await deliver(hud, 'checkouts/create', body);
  await until('six abandoned checkouts', async () =>
    (await getJson(hud, '/api/checkouts?state=abandoned')).items.length === 6);
  await deliver(hud, 'checkouts/delete', { id: cases.deleted.id, token: 'tok_deleted' });

  const completes = digitsOf(cases.completes);
  await until('the first step to the buyer who then orders', () => messagesTo(fake, completes).length === 1);
  await deliver(hud, 'orders/create', order('tok_completes', { total: '1500.00' }));

  const both = digitsOf(cases.both);
  await until('two steps to the buyer who waits', () => messagesTo(fake, both).length === 2);
  const [first, second] = messagesTo(fake, both);
  assert.equal(first.body.template.name, 'cart_reminder');
  assert.deepEqual(parameters(first), ['Asha', 'https://demo-store.myshopify.com/checkouts/tok_both/recover']);
  assert.equal(second.body.template.name, 'cart_offer');
  const [name, link, code] = parameters(second);
  assert.equal(name, 'Asha');
  assert.match(code, /^RCV-[2-9A-HJKMNP-Z]{6}$/);
  assert.equal(link, `https://demo-store.myshopify.com/checkouts/tok_both/recover?discount=${code}`);
  // Due 1 s and 4 s after abandonment: 3 s apart, room for a loaded machine to take the order.
  assert.ok(second.at - first.at >= 1500, `the steps came ${second.at - first.at} ms apart`);

  // The ordered checkout's later step (due with the one above) and the deleted one's never go.
  await sleep(300);
  assert.equal(messagesTo(fake, completes).length, 1);
  for (const key of ['deleted', 'no_consent', 'unreachable', 'stopped']) {
    assert.equal(messagesTo(fake, digitsOf(cases[key])).length, 0, key);
  }
  assert.deepEqual(fake.messages.map((m) => m.body.to).sort(), [both, both, completes].sort());
  assert.deepEqual(fake.discounts.map((d) => d.code), [code], 'one code, made once');
  assert.deepEqual(fake.problems, []);

  const page = await getJson(hud, '/api/checkouts/tok_both');
  assert.equal(page.code, code);
  assert.equal(page.checkout.token, 'tok_both');
  assert.deepEqual(page.messages.map((m) => [m.step, m.template, m.state, m.code]),
    [[1, 'cart_reminder', 'sent', null], [2, 'cart_offer', 'sent', code]]);
  const wamids = page.messages.map((m) => m.message_id);
  assert.ok(wamids.every((id) => id.startsWith('wamid.')));
  const states = async (token) =>
    (await getJson(hud, `/api/checkouts/${token}`)).messages.map((m) => [m.state, m.error]);
  assert.deepEqual(await states('tok_completes'),
    [['sent', null], ['cancelled', 'the checkout was completed']]);
  assert.deepEqual(await states('tok_deleted'), [
    ['cancelled', 'the store deleted the checkout'],
    ['cancelled', 'the store deleted the checkout']]);
  assert.deepEqual(await states('tok_no_consent'), []);
  assert.deepEqual(await states('tok_unreachable'), []);
  assert.deepEqual(await states('tok_stopped'),
    [['cancelled', 'the buyer opted out'], ['cancelled', 'the buyer opted out']]);
  assert.equal((await httpRequest(hud.port, 'GET', '/api/checkouts/tok_unknown')).status, 404);

  // The order with the code is credited to the step that carried it; Meta's statuses and a
  // later STOP, through the signed webhook, show in the figures.
  await deliver(hud, 'orders/create', order('tok_both', { codes: [code.toLowerCase()], total: '4499.10' }));
  await reportFromMeta(hud, {
    statuses: [
      { id: wamids[0], status: 'read', timestamp: '1', recipient_id: both },
      { id: wamids[1], status: 'delivered', timestamp: '1', recipient_id: both },
    ],
    contacts: [{ profile: { name: 'Asha Verma' }, wa_id: both }],
    messages: [{ from: both, id: 'wamid.inbound1', timestamp: '2', type: 'text', text: { body: ' stop ' } }],
  });
  const { sequence } = await getJson(hud, '/api/analytics');
  assert.deepEqual(sequence, [
    { step: 1, template: 'cart_reminder', planned: 4, sent: 2, delivered: 1, read: 1, failed: 0,
      cancelled: 2, skipped: 0, recovered: 1, revenue: { INR: '1500.00' }, opted_out: 1 },
    { step: 2, template: 'cart_offer', planned: 4, sent: 1, delivered: 1, read: 0, failed: 0,
      cancelled: 3, skipped: 0, recovered: 1, revenue: { INR: '4499.10' }, opted_out: 1 },
  ]);
  const statuses = (await getJson(hud, '/api/checkouts/tok_both')).messages.map((m) => [m.status, m.credited]);
  assert.deepEqual(statuses, [['read', false], ['delivered', true]]);
  assert.ok(!hud.output.includes(WHATSAPP_TOKEN) && !hud.output.includes(ADMIN_TOKEN));

  // The dashboard shows the same figures per step.
  const browser = await launchBrowser('vantorell-wa-send-');
  try {
    const pageErrors = [];
    await keepPageOnServer(browser.page, hud.port, pageErrors);
    await browser.page.goto(`http://127.0.0.1:${hud.port}/`);
    assert.equal(await browser.page.locator('#sequenceFigures').isVisible(), true);
    const cells = await browser.page.locator('#sequenceTableBody tr').evaluateAll((rows) =>
      rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
    assert.deepEqual(cells, [
      ['1', 'cart_reminder', '2', '1', '1', '0', '1', '₹1,500', '1'],
      ['2', 'cart_offer', '1', '1', '0', '0', '1', '₹4,499.10', '1'],
    ]);
    assert.deepEqual(pageErrors, []);
  } finally {
    await closeBrowser(browser);
  }
});

test('throttling is retried up to five tries; refusals, userErrors and a dropped connection end the step', async () => {
  const script = new Map();
  const fake = await startFakes({
    message: (body) => (script.get(body.to) ?? []).shift() ?? 'ok',
    discount: (input, f) => (f.discounts.length === 1 ? 'throttled' : f.discounts.length === 2 ? 'userErrors' : 'ok'),
  });
  const hud = await startHud(sendingArgs(fake, '1s:cart_offer:discount'),
    environment({ VANTORELL_SHOPIFY_ADMIN_TOKEN: ADMIN_TOKEN }));
  const rows = [
    { token: 'tok_passes', answers: ['429', '131056', '130429'], state: 'sent', tries: 4, error: null },
    { token: 'tok_refused', answers: ['no_template'], state: 'failed', tries: 1, error: /132001: \(#132001\) Template name does not exist/ },
    { token: 'tok_dropped', answers: ['drop'], state: 'failed', tries: 1, error: /after the request was sent \(not tried again/ },
    { token: 'tok_gives_up', answers: Array(5).fill('131056'), state: 'failed', tries: 5, error: /^gave up after 5 tries: WhatsApp Cloud API: HTTP 400, error 131056/ },
  ];
  const bodies = new Map();
  for (const row of rows) {
    const body = checkout(row.token);
    bodies.set(row.token, body);
    script.set(digitsOf(body), [...row.answers]);
  }
  // One more checkout: whichever checkout's code Shopify refuses is failed without a message.
  const refusedCode = checkout('tok_code_refused');
  for (const body of [...bodies.values(), refusedCode]) await deliver(hud, 'checkouts/create', body);
  const settled = async () => {
    const pages = await Promise.all([...bodies.keys(), 'tok_code_refused'].map((t) => getJson(hud, `/api/checkouts/${t}`)));
    return pages.every((p) => p.messages.length === 1 && ['sent', 'failed'].includes(p.messages[0].state)) && pages;
  };
  const pages = await until('every step settled', settled);
  const byToken = new Map(pages.map((p) => [p.checkout.token, p]));
  const refusedPages = pages.filter((p) => /userErrors|Code must be unique/.test(p.messages[0].error ?? ''));
  assert.equal(refusedPages.length, 1, 'one code refused');
  const refusedToken = refusedPages[0].checkout.token;
  assert.equal(refusedPages[0].messages[0].error,
    'discountCodeBasicCreate: basicCodeDiscount.code: Code must be unique. Please try a different code. (TAKEN)');
  assert.equal(refusedPages[0].code, null);
  const refusedBody = refusedToken === 'tok_code_refused' ? refusedCode : bodies.get(refusedToken);
  assert.equal(messagesTo(fake, digitsOf(refusedBody)).length, 0);
  for (const row of rows) {
    if (row.token === refusedToken) continue;
    const message = byToken.get(row.token).messages[0];
    assert.equal(message.state, row.state, row.token);
    assert.equal(message.attempts, row.tries, row.token);
    assert.equal(messagesTo(fake, digitsOf(bodies.get(row.token))).length, row.tries, row.token);
    if (row.error) assert.match(message.error, row.error, row.token);
    assert.match(message.code, /^RCV-/, row.token);
  }
  assert.deepEqual(fake.problems, []);
});

test('a Graph API that cannot be reached is tried five times, since nothing left', async () => {
  const fake = await startFakes({ message: () => 'ok', discount: () => 'ok' });
  // A port that was just free: nothing listens there.
  const closed = http.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const closedPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const args = sendingArgs(fake, '1s:cart_reminder')
    .map((a) => (a === `http://127.0.0.1:${fake.port}/graph` ? `http://127.0.0.1:${closedPort}/graph` : a));
  const hud = await startHud(args, environment());
  await deliver(hud, 'checkouts/create', checkout('tok_unreachable_api'));
  const page = await until('the step given up', async () => {
    const p = await getJson(hud, '/api/checkouts/tok_unreachable_api');
    return p.messages[0]?.state === 'failed' && p;
  });
  assert.equal(page.messages[0].attempts, 5);
  assert.match(page.messages[0].error, /^gave up after 5 tries: WhatsApp Cloud API: /);
  assert.equal(fake.messages.length, 0);
});

test('a crash between the attempt mark and the answer never sends twice; a restart sends what came due', async () => {
  let hold = true;
  const fake = await startFakes({ message: () => (hold ? 'hold' : 'ok'), discount: () => 'ok' });
  const file = store();
  const args = sendingArgs(fake, '1s:cart_reminder,4s:cart_last_call', ['--data', file]);
  const first = await startHud(args, environment());
  const body = checkout('tok_crash');
  await deliver(first, 'checkouts/create', body);
  await until('the first step on the wire', () => fake.messages.length === 1);
  const killed = new Promise((resolve) => first.child.once('exit', resolve));
  process.kill(first.child.pid, 'SIGKILL');
  await killed;
  first.item.child = null;
  for (const res of fake.held) res.socket.destroy();
  hold = false;
  // The second step comes due while the program is stopped.
  await sleep(4500);
  const second = await startHud(args, environment());
  await until('the second step sent after the restart', () => fake.messages.length === 2, 5000);
  await sleep(300);
  const sent = messagesTo(fake, digitsOf(body)).map((m) => m.body.template.name);
  assert.deepEqual(sent, ['cart_reminder', 'cart_last_call']);
  const page = await getJson(second, '/api/checkouts/tok_crash');
  assert.deepEqual(page.messages.map((m) => [m.state, m.attempts]), [['failed', 1], ['sent', 1]]);
  assert.match(page.messages[0].error, /stopped before WhatsApp answered; not sent again/);
  assert.deepEqual(fake.problems, []);
});

test('without the Admin token a discount step carries the merchant\'s own code', async () => {
  const fake = await startFakes({ message: () => 'ok', discount: () => 'ok' });
  const hud = await startHud(sendingArgs(fake, '1s:cart_offer:discount', ['--discount-code', 'SAVE10']),
    environment());
  const body = checkout('tok_shared', { name: 'Meera' });
  await deliver(hud, 'checkouts/create', body);
  await until('the step sent', () => fake.messages.length === 1);
  assert.deepEqual(parameters(fake.messages[0]), ['Meera',
    'https://demo-store.myshopify.com/checkouts/tok_shared/recover?discount=SAVE10', 'SAVE10']);
  assert.equal(fake.discounts.length, 0);
  const page = await until('the step recorded', async () => {
    const p = await getJson(hud, '/api/checkouts/tok_shared');
    return p.messages[0]?.state === 'sent' && p;
  });
  assert.equal(page.code, null);
  assert.equal(page.messages[0].code, 'SAVE10');
  assert.deepEqual(fake.problems, []);
});

// The program's clock starts at 08:59:52 in India, eight seconds before the end of the quiet
// hours 21-9: the step due a second after the checkout is abandoned waits in them, then goes
// at 09:00.
test('a step due in the quiet hours (India time) waits for their end', { skip: fakeClockSkip }, async () => {
  const clock = fakeClock('2027-07-15 03:29:52');
  const fake = await startFakes({ message: () => 'ok', discount: () => 'ok' });
  const args = sendingArgs(fake, '1s:cart_reminder').map((a) => (a === 'none' ? '21-9' : a));
  const hud = await startHud(args, environment(clock.env));
  await deliver(hud, 'checkouts/create', checkout('tok_quiet', { at: clock.program() }));
  const [planned] = await until('the step planned', async () => {
    const { messages } = await getJson(hud, '/api/checkouts/tok_quiet');
    return messages.length > 0 && messages;
  });
  assert.equal(planned.state, 'pending');
  assert.ok(planned.due_at < '2027-07-15T03:30:00', planned.due_at);
  assert.equal(fake.messages.length, 0);
  // A configured step is in the figures before anything is sent.
  assert.deepEqual((await getJson(hud, '/api/analytics')).sequence, [
    { step: 1, template: 'cart_reminder', planned: 1, sent: 0, delivered: 0, read: 0, failed: 0,
      cancelled: 0, skipped: 0, recovered: 0, revenue: {}, opted_out: 0 },
  ]);
  const [sent] = await until('the step sent at the end of the quiet hours', async () => {
    const { messages } = await getJson(hud, '/api/checkouts/tok_quiet');
    return messages[0].state === 'sent' && messages;
  }, 20000);
  assert.ok(sent.sent_at >= '2027-07-15T03:30:00', sent.sent_at);
  assert.ok(sent.sent_at < '2027-07-15T03:30:10', sent.sent_at);
  assert.equal(fake.messages.length, 1);
});

test('a malformed sequence or quiet hours, or missing WhatsApp settings, exit 2 naming the problem', () => {
  const rows = [
    [['--sequence', '1h'], {}, "error: invalid value '1h' for '--sequence <STEPS>': step 1 '1h': expected DELAY:TEMPLATE[:discount]"],
    [['--sequence', '1x:cart'], {}, "error: invalid value '1x:cart' for '--sequence <STEPS>': step 1 '1x:cart': the delay must be a whole number above zero and s, m, h or d (90s, 10m, 1h, 3d)"],
    [['--sequence', '2h:a,1h:b'], {}, "error: invalid value '2h:a,1h:b' for '--sequence <STEPS>': step 2 '1h:b': each step must come later than the one before"],
    [['--sequence', '1h:Cart Reminder'], {}, "error: invalid value '1h:Cart Reminder' for '--sequence <STEPS>': step 1 '1h:Cart Reminder': a template name is lower-case letters, digits and underscores"],
    [['--sequence', '1h:a:free'], {}, "error: invalid value '1h:a:free' for '--sequence <STEPS>': step 1 '1h:a:free': only ':discount' may follow the template"],
    [['--quiet-hours', '25-3'], {}, "error: invalid value '25-3' for '--quiet-hours <HH-HH>': '25-3': expected HH-HH (hours 0 to 23, India time) or none"],
    [['--quiet-hours', '9-9'], {}, "error: invalid value '9-9' for '--quiet-hours <HH-HH>': '9-9': the two hours must differ"],
    [['--sequence', '1h:a'], { VANTORELL_WHATSAPP_TOKEN: undefined }, 'error: --sequence sends on WhatsApp and needs --whatsapp-phone-id (or VANTORELL_WHATSAPP_PHONE_ID) and VANTORELL_WHATSAPP_TOKEN'],
    [['--sequence', '1h:a,2h:b:discount', '--whatsapp-phone-id', PHONE_ID], {}, 'error: a discount step needs VANTORELL_SHOPIFY_ADMIN_TOKEN (a code per checkout) or --discount-code (or VANTORELL_DISCOUNT_CODE)'],
    [['--sequence', '1h:a', '--whatsapp-phone-id', PHONE_ID], { VANTORELL_WHATSAPP_TOKEN: undefined }, 'error: --sequence sends on WhatsApp and needs VANTORELL_WHATSAPP_TOKEN'],
  ];
  for (const [args, env, message] of rows) {
    const result = spawnSync(binary, ['ui', '--port', '0', ...args], {
      env: environment(env), encoding: 'utf8', timeout: 10000,
    });
    assert.equal(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
    assert.equal(result.stderr, `${message}\n`, args.join(' '));
    assert.equal(result.stdout, '');
  }
});

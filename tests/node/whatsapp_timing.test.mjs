// When recovery messages go, against the local fakes of Meta's and Shopify's APIs: the quiet
// hours hold for every send, not only for a round's first; a buyer whose steps all came due
// together (the quiet hours, a stopped program) gets the latest one only, and no code is made
// for a step passed over; a second program started on the same store leaves the first one's
// message in flight to it. The program's wall clock is started at fixed instants under
// libfaketime (the monotonic clock stays real), so these pass at any real hour and date.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  ADMIN_TOKEN, checkout, deliver, environment, fakeClock, fakeClockSkip, getJson, sendingArgs, sleep, startFakes,
  startHud, stopEverything, store, until,
} from './whatsapp_fakes.mjs';

after(stopEverything);

const iso = (ms) => new Date(ms).toISOString();
const withQuietHours = (args, hours) => args.map((a) => (a === 'none' ? hours : a));

test('a round that reaches 21:00 India time stops there, each step stamped at its own send', { skip: fakeClockSkip }, async () => {
  // 20:59:50 in India; the quiet hours begin at 21:00 (15:30:00 UTC). Meta takes a second to
  // answer each message, so twelve steps due at once cannot all go before 21:00.
  const clock = fakeClock('2027-07-15 15:29:50');
  const quietFrom = Date.parse('2027-07-15T15:30:00Z');
  const fake = await startFakes({ message: () => 'slow', slowMs: 1000, discount: () => 'ok' });
  const hud = await startHud(
    withQuietHours(sendingArgs(fake, '1s:cart_reminder'), '21-9'),
    environment(clock.env),
  );
  const tokens = Array.from({ length: 12 }, (_, i) => `tok_evening_${i}`);
  for (const token of tokens) {
    await deliver(hud, 'checkouts/create', checkout(token, { at: clock.program() }));
  }
  await until('the first message', () => fake.messages.length > 0);
  // Until 21:00:04 in the program: a round that ignored the hour would still be sending.
  await sleep(Math.max(0, quietFrom + 4000 - clock.program()));
  const received = fake.messages.map((m) => clock.program(m.at));
  assert.ok(received.length >= 2 && received.length < tokens.length,
    `${received.length} messages, received at ${received.map(iso)}`);
  // Half a second of room for when the program's clock began.
  for (const at of received) assert.ok(at < quietFrom + 500, `a message at ${iso(at)}`);

  const steps = [];
  for (const token of tokens) steps.push((await getJson(hud, `/api/checkouts/${token}`)).messages[0]);
  const sent = steps.filter((s) => s.state === 'sent').map((s) => Date.parse(s.sent_at)).sort();
  assert.equal(sent.length, received.length);
  assert.deepEqual(steps.filter((s) => s.state !== 'sent').map((s) => [s.state, s.attempts]),
    Array(tokens.length - sent.length).fill(['pending', 0]));
  // A second apart at least, as Meta answered: each stamped when it went, before 21:00.
  for (let i = 1; i < sent.length; ++i) {
    assert.ok(sent[i] > sent[i - 1], `sent at ${sent.map(iso)}`);
  }
  assert.ok(sent[sent.length - 1] < quietFrom, `sent at ${sent.map(iso)}`);
  assert.deepEqual(fake.problems, []);
});

test('steps that came due in the quiet hours go as the latest one only, with no code for the ones passed over', { skip: fakeClockSkip }, async () => {
  // 08:59:50 in India; the quiet hours end at 09:00 (03:30:00 UTC). The three steps come due
  // inside them, a second apart.
  const clock = fakeClock('2027-07-15 03:29:50');
  const quietUntil = Date.parse('2027-07-15T03:30:00Z');
  const fake = await startFakes({ message: () => 'ok', discount: () => 'ok', now: () => clock.program() });
  const hud = await startHud(
    withQuietHours(sendingArgs(fake, '1s:cart_reminder,2s:cart_offer:discount,3s:cart_last_call'), '21-9'),
    environment({ ...clock.env, VANTORELL_SHOPIFY_ADMIN_TOKEN: ADMIN_TOKEN }),
  );
  await deliver(hud, 'checkouts/create', checkout('tok_morning', { at: clock.program() }));
  await until('the three steps planned', async () =>
    (await getJson(hud, '/api/checkouts/tok_morning')).messages.length === 3);
  await until('a message after 09:00', () => fake.messages.length > 0, 20000);
  // Long enough for any other step of the checkout to follow.
  await sleep(1500);
  assert.deepEqual(fake.messages.map((m) => m.body.template.name), ['cart_last_call']);
  assert.ok(clock.program(fake.messages[0].at) >= quietUntil);
  assert.equal(fake.discounts.length, 0, 'a code was made for a step never sent');

  const page = await getJson(hud, '/api/checkouts/tok_morning');
  assert.equal(page.code, null);
  assert.deepEqual(page.messages.map((m) => [m.template, m.state, m.code, m.error]), [
    ['cart_reminder', 'skipped', null, 'a later step came due with it; only the latest is sent'],
    ['cart_offer', 'skipped', null, 'a later step came due with it; only the latest is sent'],
    ['cart_last_call', 'sent', null, null],
  ]);
  const { sequence } = await getJson(hud, '/api/analytics');
  assert.deepEqual(sequence.map((s) => [s.template, s.planned, s.sent, s.skipped, s.cancelled]), [
    ['cart_reminder', 1, 0, 1, 0],
    ['cart_offer', 1, 0, 1, 0],
    ['cart_last_call', 1, 1, 0, 0],
  ]);
  assert.deepEqual(fake.problems, []);
});

test('a second program started on the same store leaves the first one\'s message in flight to it', async () => {
  const fake = await startFakes({ message: () => 'hold', discount: () => 'ok' });
  const file = store();
  const args = sendingArgs(fake, '1s:cart_reminder', ['--data', file]);
  const first = await startHud(args, environment());
  await deliver(first, 'checkouts/create', checkout('tok_in_flight'));
  await until('the step on the wire', () => fake.messages.length === 1);
  // The second program's start looks for steps left being sent by a program that is gone.
  const second = await startHud(args, environment());
  await sleep(300);
  fake.answerHeld();
  for (const hud of [first, second]) {
    const page = await until('the answer recorded', async () => {
      const p = await getJson(hud, '/api/checkouts/tok_in_flight');
      return p.messages[0]?.state !== 'sending' && p;
    });
    assert.deepEqual(page.messages.map((m) => [m.state, m.attempts, m.error]), [['sent', 1, null]]);
    assert.match(page.messages[0].message_id, /^wamid\./);
  }
  await sleep(300);
  assert.equal(fake.messages.length, 1);
  assert.deepEqual(fake.problems, []);
});

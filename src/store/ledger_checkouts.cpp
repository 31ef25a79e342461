/*
 * Applies checkout and order events to the ledger, either queued with a callback or in a write the
 * caller waits for, and answers reads through a separate reader. A queued job has two steps: its
 * apply step works with the writer's statements and leaves the row in a shared holder, and its
 * done step hands that row or the failure to the caller. Reads take read_mutex_ and turn a
 * SqliteError into a StoreFailure. The sweeps for due orders and overdue checkouts ask the reader
 * first and start a write only when something is due.
 */
#include "store/internal/sqlite_ledger_impl.h"

namespace vantorell::ledger_internal {

// Sizes a queued job by its text rather than exactly. An event without CheckoutFacts counts as a
// flat 1024; a cart with no items and only a 20-character email counts as 1044.
std::size_t approximate_bytes(const CheckoutEvent& event) {
  constexpr std::size_t kFixed = 1024;
  const auto* facts = std::get_if<CheckoutFacts>(&event);
  if (facts == nullptr) return kFixed;
  const ShopifyAbandonedCartPayload& cart = facts->cart;
  std::size_t bytes = kFixed + facts->abandoned_checkout_url.size() + cart.customer_name.size() +
                      cart.email.size() + cart.shipping_city.size() + cart.payment_gateway.size();
  for (const ShopifyCartItem& item : cart.items) {
    // sizeof(item) covers the struct and size() the text it points to, so a short string stored
    // inside the struct counts twice and the estimate leans high.
    bytes += sizeof(item) + item.product_id.size() + item.title.size();
  }
  return bytes;
}

void SqliteLedger::apply_checkout_event(CheckoutEventRecord record, CheckoutDone done) {
  // Measured here because the record is moved into the shared holder below.
  const std::size_t bytes = approximate_bytes(record.event) + record.delivery_id.size();
  struct Applied {
    CheckoutEventRecord record;
    std::optional<CheckoutRow> row;
  };
  // Both callbacks own this holder, so the record outlives the call and the row written by the
  // apply step is still there for the done step.
  auto shared = std::make_shared<Applied>(Applied{.record = std::move(record), .row = {}});
  enqueue(WriteJob{.apply =
                       [shared](WriterStatements& sql) {
                         shared->row = apply_once(sql, shared->record);
                         // The job's own string stays empty because the result travels in the
                         // holder.
                         return std::string();
                       },
                   .done =
                       [shared, done = std::move(done)](StoreResult<std::string> stored) {
                         if (!stored) {
                           done(stored.failure());
                         } else {
                           // An empty row is passed on as a success here, whereas
                           // apply_order_event turns it into a failure.
                           done(std::move(shared->row));
                         }
                       },
                   .bytes = bytes});
}

// Queues the order event with its own copy of the settings and the scorer, since the caller's
// reference may be gone by the time the job runs.
void SqliteLedger::apply_order_event(OrderEventRecord record, const OrderSettings& settings,
                                     OrderScorer score, OrderDone done) {
  // The event itself is not measured: 2048 covers it, so a 36-character delivery id gives 2084.
  const std::size_t bytes = 2048 + record.delivery_id.size();
  struct Applied {
    OrderEventRecord record;
    OrderSettings settings;
    OrderScorer score;
    std::optional<OrderRow> row;
  };
  auto shared = std::make_shared<Applied>(Applied{
      .record = std::move(record), .settings = settings, .score = std::move(score), .row = {}});
  enqueue(WriteJob{.apply =
                       [shared](WriterStatements& sql) {
                         shared->row =
                             apply_order_once(sql, shared->record, shared->settings, shared->score);
                         return std::string();
                       },
                   .done =
                       [shared, done = std::move(done)](StoreResult<std::string> stored) {
                         if (!stored) return done(stored.failure());
                         // A first delivery always yields a row. It is missing only when a
                         // repeated delivery names an order that the lookup no longer finds.
                         if (!shared->row) return done(StoreFailure{"the order is not kept"});
                         done(std::move(*shared->row));
                       },
                   .bytes = bytes});
}

// Applies all events in one write, so either the whole import is kept or none of it. The events
// carry no delivery ids; what counts as new is decided by whether the order table reports a
// change.
StoreResult<ImportedOrders> SqliteLedger::import_orders(const std::vector<OrderEvent>& events,
                                                        const OrderSettings& settings,
                                                        const OrderScorer& score,
                                                        std::int64_t now) {
  ImportedOrders imported;
  // A failed commit rolls every row back; the counts are then not used.
  const std::optional<StoreFailure> failed = write_and_wait([&](WriterStatements& sql) {
    imported = ImportedOrders{};
    for (const OrderEvent& event : events) {
      const OrderTable::Applied order = sql.orders.apply(event, settings, now, score);
      if (order.changed) ++imported.orders;
      // An outcome counts only when it changed and is labelled. If three events change two orders
      // and one of those gains a labelled outcome, the result is 2 orders and 1 outcome.
      if (order.outcome_changed && is_labelled(order.row.outcome)) ++imported.outcomes;
    }
    sql.count_outcome.fresh().bind(1, static_cast<std::int64_t>(imported.outcomes)).run();
  });
  if (failed) return *failed;
  return imported;
}

StoreResult<std::size_t> SqliteLedger::settle_orders(std::int64_t now,
                                                     std::int64_t settle_after_seconds) {
  try {
    // Most rounds find nothing due: they need not take the write lock.
    const std::scoped_lock lock(read_mutex_);
    // The lock ends with this block, so other readers are not held up while the write below is
    // awaited.
    if (!reader_orders_.any_due(now, settle_after_seconds)) return std::size_t{0};
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
  std::size_t settled = 0;
  const std::optional<StoreFailure> failed = write_and_wait([&](WriterStatements& sql) {
    // The reader's answer is only a hint. The due orders are picked again inside the write, so the
    // count may still be zero if they changed in between.
    settled = sql.orders.settle_due(now, settle_after_seconds);
    sql.count_outcome.fresh().bind(1, static_cast<std::int64_t>(settled)).run();
  });
  if (failed) return *failed;
  return settled;
}

StoreResult<OrderPage> SqliteLedger::orders(const OrderQuery& query) {
  const std::scoped_lock lock(read_mutex_);
  try {
    return reader_orders_.list(query);
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

// An empty optional is a success that found no order; only a SqliteError becomes a failure.
StoreResult<std::optional<OrderRow>> SqliteLedger::order(std::string_view id_or_name) {
  const std::scoped_lock lock(read_mutex_);
  try {
    return reader_orders_.find_named(id_or_name);
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

StoreResult<std::vector<OrderRow>> SqliteLedger::all_orders() {
  const std::scoped_lock lock(read_mutex_);
  try {
    return reader_orders_.all();
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

StoreResult<std::vector<OrderRow>> SqliteLedger::orders_placed_after(std::int64_t since) {
  const std::scoped_lock lock(read_mutex_);
  try {
    return reader_orders_.placed_after(since);
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

StoreResult<std::uint64_t> SqliteLedger::outcomes_recorded() {
  const std::scoped_lock lock(read_mutex_);
  try {
    return static_cast<std::uint64_t>(
        reader_db_->query_int("SELECT value FROM counters WHERE name = 'outcomes_recorded'"));
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

// Marks overdue checkouts as abandoned, planning their outbox steps and storing an assessment in
// the same write, so no checkout is left abandoned without them. The assess callback runs inside
// that write, and the time it takes lengthens it.
StoreResult<std::size_t> SqliteLedger::abandon_overdue(
    std::int64_t now, std::int64_t abandon_after_seconds,
    const std::function<RiskAssessment(const CheckoutRow&)>& assess,
    const std::vector<SequenceStep>& sequence) {
  try {
    // Most rounds find nothing due: they need not take the write lock.
    const std::scoped_lock lock(read_mutex_);
    // With now at 10000 and a limit of 3600 seconds, the cutoff is 6400.
    if (!reader_checkouts_.any_open_since(now - abandon_after_seconds)) return std::size_t{0};
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
  std::size_t abandoned = 0;
  const std::optional<StoreFailure> failed = write_and_wait([&](WriterStatements& sql) {
    // Read again through the writer, because a checkout may have changed since the reader's check.
    const std::vector<CheckoutRow> overdue = sql.checkouts.open_since(now - abandon_after_seconds);
    for (const CheckoutRow& row : overdue) {
      // The plan and the assessment both work from this changed copy, not from the row as it was
      // read.
      const CheckoutRow abandoned_row = abandon_checkout(row, now);
      sql.checkouts.put(abandoned_row);
      sql.outbox.plan(abandoned_row, sequence, now);
      // No delivery caused this assessment, so its delivery id and answer stay empty.
      insert_assessment(sql,
                        {.assessment = assess(abandoned_row), .delivery_id = {}, .answer = {}});
    }
    abandoned = overdue.size();
  });
  if (failed) return *failed;
  return abandoned;
}

StoreResult<std::vector<CheckoutRow>> SqliteLedger::checkouts(std::optional<CheckoutState> state,
                                                              std::size_t limit) {
  const std::scoped_lock lock(read_mutex_);
  try {
    return reader_checkouts_.list(state, limit);
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

// Deletes in batches, each its own write, so one large prune does not become one long write. With
// a batch size of 100, 250 old rows would take three writes of 100, 100 and 50.
StoreResult<std::size_t> SqliteLedger::prune_checkouts(std::int64_t cutoff) {
  std::size_t pruned = 0;
  for (;;) {
    std::size_t batch = 0;
    const std::optional<StoreFailure> failed = write_and_wait(
        [&](WriterStatements& sql) { batch = sql.checkouts.prune(cutoff, kPruneBatch); });
    // Batches already written stay deleted, but their count is not reported.
    if (failed) return *failed;
    pruned += batch;
    // A short batch means nothing is left. When the total is an exact multiple of the batch size,
    // one more write that removes nothing ends the loop.
    if (batch < kPruneBatch) return pruned;
  }
}

// Applies a checkout event at most once per delivery id. The id is remembered in the same write as
// the changes, so a rollback forgets both and the delivery can be applied again. An event without
// an id cannot be recognised and is applied each time.
std::optional<CheckoutRow> SqliteLedger::apply_once(WriterStatements& sql,
                                                    const CheckoutEventRecord& record) {
  if (!record.delivery_id.empty()) {
    Statement& seen = sql.find_delivery.fresh().bind(1, record.delivery_id);
    const bool repeated = seen.step();
    // The answer is kept in a bool first, since the reset ends the lookup on both paths.
    seen.reset();
    // A repeat answers with the checkout as it stands now and leaves the outbox alone.
    if (repeated) return sql.checkouts.named_by(record.event);
    // The row's data is the answer; the id alone marks the delivery as applied.
    remember_delivery(sql, record.delivery_id, {}, record.received_at);
  }
  std::optional<CheckoutRow> row = sql.checkouts.apply(record.event, record.received_at);
  // Only an OrderFacts event brings discount codes; others pass an empty list.
  const auto* order = std::get_if<OrderFacts>(&record.event);
  sql.outbox.follow(row, order != nullptr ? order->discount_codes : std::vector<std::string>());
  return row;
}

// Follows the same delivery rule as apply_once, and also completes the checkout that the order
// came from, all within one write.
std::optional<OrderRow> SqliteLedger::apply_order_once(WriterStatements& sql,
                                                       const OrderEventRecord& record,
                                                       const OrderSettings& settings,
                                                       const OrderScorer& score) {
  if (!record.delivery_id.empty()) {
    Statement& seen = sql.find_delivery.fresh().bind(1, record.delivery_id);
    const bool repeated = seen.step();
    seen.reset();
    if (repeated) return sql.orders.find(order_id_of(record.event));
    remember_delivery(sql, record.delivery_id, {}, record.received_at);
  }
  // This sits after the repeat check, so a redelivered order neither completes its checkout again
  // nor makes the outbox follow it twice.
  if (record.completes_checkout) {
    sql.outbox.follow(
        sql.checkouts.apply(CheckoutEvent(*record.completes_checkout), record.received_at),
        record.completes_checkout->discount_codes);
  }
  const OrderTable::Applied order =
      sql.orders.apply(record.event, settings, record.received_at, score);
  // An update that leaves the outcome as it was adds nothing, so later events for the same order
  // do not inflate the counter.
  if (order.outcome_changed && is_labelled(order.row.outcome)) {
    sql.count_outcome.fresh().bind(1, std::int64_t{1}).run();
  }
  return order.row;
}

}  // namespace vantorell::ledger_internal

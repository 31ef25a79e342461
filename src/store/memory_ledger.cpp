/*
 * Implements the ledger for a process without a store file. Checkouts, orders, messages and
 * product versions live in an SQLite database in memory, while assessments, snapshots, the model
 * and plain counters are ordinary members. One mutex guards all of it, and changes that must hold
 * together run in a transaction on the database. Methods with a callback work out the result under
 * the lock and call back after releasing it. A rollback restores only the database, so the members
 * beside it need care of their own.
 */
#include "store/memory_ledger.h"

#include <limits>
#include <mutex>
#include <utility>

#include "cart_interceptor/cart_interceptor.h"
#include "store/checkout_table.h"
#include "store/delivery_log.h"
#include "store/order_table.h"
#include "store/outbox_table.h"
#include "store/product_versions.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/whatsapp_table.h"

namespace vantorell {
namespace {

// The limits promised by Ledger must equal what the in-memory holders keep. A change on one side
// alone stops the build here.
static_assert(CartInterceptor::kRecentLimit == Ledger::kRecentLimit);
static_assert(SnapshotVault::kMaxSnapshots == Ledger::kMaxSnapshots);

// The checkouts and orders live in an SQLite database in memory: the same table, queries and
// figures as in a store file, for the life of the process.
std::unique_ptr<sqlite::Database> checkout_database() {
  // A database named :memory: belongs to its one connection and vanishes with it, so the tables
  // must all share this object. It starts empty each time, hence the full run of migrations in
  // their order.
  auto db = std::make_unique<sqlite::Database>(":memory:");
  for (const char* migration : store_schema::migrations()) db->exec(migration);
  return db;
}

// The tables hold on to the database opened here, so their work is covered by the same
// transactions. Locking happens in the public methods. The private helpers either expect the lock
// or, like read(), take it, so read() must not be called with mutex_ held.
class MemoryLedger final : public Ledger {
 public:
  MemoryLedger()
      : checkout_db_(checkout_database()),
        checkouts_(*checkout_db_),
        orders_(*checkout_db_),
        outbox_(*checkout_db_),
        whatsapp_(*checkout_db_),
        versions_(*checkout_db_) {}

  void apply_whatsapp_updates(WhatsAppUpdates updates, CountDone done) override {
    // Starts as a failure and is replaced once the transaction has committed, so a count is not
    // reported for work that was rolled back.
    StoreResult<std::size_t> result = StoreFailure{"not applied"};
    {
      const std::scoped_lock lock(mutex_);
      try {
        std::size_t changed = 0;
        in_transaction([&] {
          const WhatsAppTable::Applied applied = whatsapp_.apply(updates);
          for (const std::string& phone : applied.stopped) outbox_.stop_phone(phone);
          changed = applied.changed;
        });
        result = changed;
      } catch (const sqlite::SqliteError& e) {
        result = StoreFailure{e.what()};
      }
    }
    // Called after the lock is released. The mutex is not recursive, so a callback that used the
    // ledger again under the lock would block itself.
    done(std::move(result));
  }

  StoreResult<bool> phone_opted_out(std::string_view phone) override {
    return read([&] { return whatsapp_.opted_out(phone); });
  }

  StoreResult<std::optional<WhatsAppOptOut>> whatsapp_opt_out(std::string_view phone) override {
    return read([&] { return whatsapp_.opt_out(phone); });
  }

  StoreResult<std::optional<WhatsAppStatusUpdate>> whatsapp_status(
      std::string_view wamid) override {
    return read([&] { return whatsapp_.status(wamid); });
  }

  // Applies an order, and the checkout it completes, once per delivery. The applied flag shows
  // whether the body ran, since a repeated delivery skips it and has to be answered from the
  // stored row instead.
  void apply_order_event(OrderEventRecord record, const OrderSettings& settings, OrderScorer score,
                         OrderDone done) override {
    StoreResult<OrderRow> result = StoreFailure{"not applied"};
    {
      const std::scoped_lock lock(mutex_);
      try {
        bool applied = false;
        in_transaction([&] {
          deliveries_.answer_once(record.delivery_id, [&] {
            if (record.completes_checkout) {
              // The checkout is completed first and the outbox follows its new state with the
              // order's discount codes, all in the transaction that also stores the order.
              outbox_.follow(
                  checkouts_.apply(CheckoutEvent(*record.completes_checkout), record.received_at),
                  record.completes_checkout->discount_codes);
            }
            const OrderTable::Applied order =
                orders_.apply(record.event, settings, record.received_at, score);
            count_outcome(order);
            // Set before the commit, but a commit that throws an SqliteError overwrites it with
            // the failure in the handler below.
            result = order.row;
            applied = true;
            return std::string();
          });
        });
        if (!applied) {
          std::optional<OrderRow> row = orders_.find(order_id_of(record.event));
          result = row ? StoreResult<OrderRow>(std::move(*row))
                       : StoreResult<OrderRow>(StoreFailure{"the order is not kept"});
        }
      } catch (const sqlite::SqliteError& e) {
        result = StoreFailure{e.what()};
      }
    }
    done(std::move(result));
  }

  // Imports all events or none. The result counts the orders that changed and the outcomes learnt,
  // the latter as the growth of the running counter.
  StoreResult<ImportedOrders> import_orders(const std::vector<OrderEvent>& events,
                                            const OrderSettings& settings, const OrderScorer& score,
                                            std::int64_t now) override {
    const std::scoped_lock lock(mutex_);
    ImportedOrders imported;
    const std::uint64_t outcomes_before = outcomes_recorded_;
    try {
      in_transaction([&] {
        for (const OrderEvent& event : events) {
          const OrderTable::Applied order = orders_.apply(event, settings, now, score);
          if (order.changed) ++imported.orders;
          count_outcome(order);
        }
      });
    } catch (const sqlite::SqliteError& e) {
      // The counter is a plain member that the rollback does not restore. If it stood at 10 and
      // three outcomes were counted before the error, it goes back from 13 to 10.
      outcomes_recorded_ = outcomes_before;
      return StoreFailure{e.what()};
    }
    imported.outcomes = outcomes_recorded_ - outcomes_before;
    return imported;
  }

  StoreResult<std::size_t> settle_orders(std::int64_t now,
                                         std::int64_t settle_after_seconds) override {
    const std::scoped_lock lock(mutex_);
    try {
      std::size_t settled = 0;
      in_transaction([&] { settled = orders_.settle_due(now, settle_after_seconds); });
      // Added only after the commit, so a failed transaction leaves the counter right without any
      // undoing.
      outcomes_recorded_ += settled;
      return settled;
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<OrderPage> orders(const OrderQuery& query) override {
    const std::scoped_lock lock(mutex_);
    try {
      return orders_.list(query);
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::optional<OrderRow>> order(std::string_view id_or_name) override {
    const std::scoped_lock lock(mutex_);
    try {
      return orders_.find_named(id_or_name);
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::vector<OrderRow>> all_orders() override {
    const std::scoped_lock lock(mutex_);
    try {
      return orders_.all();
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::vector<OrderRow>> orders_placed_after(std::int64_t since) override {
    const std::scoped_lock lock(mutex_);
    try {
      return orders_.placed_after(since);
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::uint64_t> outcomes_recorded() override {
    const std::scoped_lock lock(mutex_);
    return outcomes_recorded_;
  }

  // Only the latest model is held, so there is nothing to order by training time and the second
  // argument is ignored.
  std::optional<StoreFailure> keep_model(std::string model_json, std::int64_t) override {
    const std::scoped_lock lock(mutex_);
    model_ = std::move(model_json);
    return std::nullopt;
  }

  StoreResult<std::optional<std::string>> kept_model() override {
    const std::scoped_lock lock(mutex_);
    return model_;
  }

  void apply_checkout_event(CheckoutEventRecord record, CheckoutDone done) override {
    StoreResult<std::optional<CheckoutRow>> result = StoreFailure{"not applied"};
    {
      const std::scoped_lock lock(mutex_);
      try {
        bool applied = false;
        in_transaction([&] {
          deliveries_.answer_once(record.delivery_id, [&] {
            std::optional<CheckoutRow> row = checkouts_.apply(record.event, record.received_at);
            // Only an event that holds OrderFacts brings discount codes. For other kinds of event
            // the outbox gets an empty list.
            const auto* order = std::get_if<OrderFacts>(&record.event);
            outbox_.follow(row,
                           order != nullptr ? order->discount_codes : std::vector<std::string>());
            // Moved only after the outbox has used the row, which would otherwise be handed over
            // empty.
            result = std::move(row);
            applied = true;
            return std::string();
          });
        });
        // A repeated delivery changes nothing: its checkout as it now stands.
        if (!applied) result = checkouts_.named_by(record.event);
      } catch (const sqlite::SqliteError& e) {
        result = StoreFailure{e.what()};
      }
    }
    done(std::move(result));
  }

  // Marks overdue open checkouts as abandoned and plans their message steps in one transaction.
  // The assess callback is called with mutex_ held, so it must not call back into this ledger.
  StoreResult<std::size_t> abandon_overdue(
      std::int64_t now, std::int64_t abandon_after_seconds,
      const std::function<RiskAssessment(const CheckoutRow&)>& assess,
      const std::vector<SequenceStep>& sequence) override {
    const std::scoped_lock lock(mutex_);
    try {
      std::vector<CheckoutRow> abandoned;
      in_transaction([&] {
        // With now at 10000 and a delay of 3600 seconds, the cutoff passed on is 6400.
        for (const CheckoutRow& row : checkouts_.open_since(now - abandon_after_seconds)) {
          abandoned.push_back(abandon_checkout(row, now));
          // The abandoned row is stored before its steps are planned, and both use the same copy,
          // so the plan matches the stored state.
          checkouts_.put(abandoned.back());
          outbox_.plan(abandoned.back(), sequence, now);
        }
      });
      // Counted once the rows are changed for good.
      for (const CheckoutRow& row : abandoned) cart_interceptor_.record(assess(row));
      return abandoned.size();
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::vector<CheckoutRow>> checkouts(std::optional<CheckoutState> state,
                                                  std::size_t limit) override {
    const std::scoped_lock lock(mutex_);
    try {
      return checkouts_.list(state, limit);
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  // Worked out anew on each call under one lock, so the three groups of figures describe the same
  // moment.
  StoreResult<RecoveryAnalytics> recovery_analytics() override {
    const std::scoped_lock lock(mutex_);
    try {
      RecoveryAnalytics figures = checkouts_.analytics();
      figures.order_totals_by_currency = orders_.totals_by_currency();
      figures.sequence = outbox_.figures();
      return figures;
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::size_t> prune_checkouts(std::int64_t cutoff) override {
    const std::scoped_lock lock(mutex_);
    try {
      std::size_t pruned = 0;
      // Nothing else waits on a memory ledger's transaction: one does it all.
      in_transaction(
          [&] { pruned = checkouts_.prune(cutoff, std::numeric_limits<std::size_t>::max()); });
      return pruned;
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::vector<DueStep>> due_steps(std::int64_t now, std::size_t limit) override {
    return read([&] { return outbox_.due(now, limit); });
  }

  // A write despite the helper's name: read() supplies the lock and turns errors into failures. It
  // opens no transaction, so SQLite commits each statement on its own.
  StoreResult<std::size_t> skip_earlier_steps(const std::string& token, int step) override {
    return read([&] { return outbox_.skip_earlier(token, step); });
  }

  StoreResult<bool> claim_step(std::int64_t id, std::int64_t now,
                               const std::string& owner) override {
    return read([&] { return outbox_.claim(id, now, owner); });
  }

  std::optional<StoreFailure> finish_step(std::int64_t id, const StepResult& result) override {
    // The helper needs a value to wrap and finish() is used for its effect alone, so the lambda
    // returns true. The test below asks whether the call failed, not what the value is.
    StoreResult<bool> done = read([&] {
      outbox_.finish(id, result);
      return true;
    });
    if (!done) return done.failure();
    return std::nullopt;
  }

  StoreResult<std::string> keep_checkout_code(const std::string& token, const std::string& code,
                                              std::int64_t now) override {
    return read([&] { return outbox_.keep_code(token, code, now); });
  }

  StoreResult<std::size_t> fail_interrupted_steps(
      const std::function<bool(const std::string&)>& owner_alive) override {
    return read([&] { return outbox_.fail_interrupted(owner_alive); });
  }

  StoreResult<std::optional<CheckoutMessages>> checkout_messages(
      const std::string& token) override {
    return read([&] {
      std::optional<CheckoutMessages> messages;
      std::optional<CheckoutRow> row = checkouts_.find(token);
      // An unknown token and an early checkout both give an empty optional, which callers must not
      // take for an error.
      if (!row || is_early(row->state)) return messages;
      messages = CheckoutMessages{
          .row = std::move(*row), .code = outbox_.code_of(token), .steps = outbox_.steps_of(token)};
      return messages;
    });
  }

  void count_searches(std::uint64_t count) override {
    const std::scoped_lock lock(mutex_);
    total_searches_executed_ += count;
  }

  void record_assessment(AssessmentRecord record, AnswerDone done) override {
    std::string answer;
    {
      const std::scoped_lock lock(mutex_);
      // The lambda records the assessment and gives up the record's answer. Both happen inside
      // answer_once(), so a repeated delivery is not counted twice and gets the answer of the
      // first.
      answer = deliveries_.answer_once(record.delivery_id, [&] {
        cart_interceptor_.record(record.assessment);
        return std::move(record.answer);
      });
    }
    done(std::move(answer));
  }

  StoreResult<StoreSnapshot> record_snapshot(StoreSnapshot snapshot) override {
    const std::scoped_lock lock(mutex_);
    vault_.record(snapshot);
    return snapshot;
  }

  LedgerFigures figures(WithRecent with_recent) override {
    const std::scoped_lock lock(mutex_);
    const InterceptorCounts& counts = cart_interceptor_.interceptor_counts();
    LedgerFigures figures{
        .total_searches_executed = total_searches_executed_,
        .total_abandoned_carts_intercepted = counts.total_abandoned_carts_intercepted,
        .high_risk_cod_blocked = counts.high_risk_cod_blocked,
        .store_snapshots_count = vault_.snapshot_count(),
        .recent_assessments = {},
    };
    // The recent assessments are fetched only on request, which spares callers that need just the
    // counts from copying the list.
    if (with_recent == WithRecent::yes) {
      figures.recent_assessments = cart_interceptor_.interceptor_stats().recent_assessments;
    }
    return figures;
  }

  std::vector<StoreSnapshot> list_snapshots() override {
    const std::scoped_lock lock(mutex_);
    return vault_.list_snapshots();
  }

  // The catalogue lives in the engine's index only; what is kept here is which changes the
  // store made to it, so that they are applied once and in their order.
  StoreResult<bool> read_catalogue(const StoredProductSink&) override { return false; }
  StoreResult<StoredCatalogueSize> stored_catalogue_size() override {
    return StoredCatalogueSize{};
  }
  std::optional<StoreFailure> replace_catalogue(const CatalogueSource&) override {
    return std::nullopt;
  }
  void change_product(ProductChangeRecord change, ProductDone done) override {
    // Starts as repeated and keeps that value when the delivery log does not run the body below.
    StoreResult<ProductChangeOutcome> result = ProductChangeOutcome::repeated;
    {
      const std::scoped_lock lock(mutex_);
      try {
        deliveries_.answer_once(change.delivery_id, [&] {
          in_transaction([&] {
            // The version is checked and recorded in one transaction under the lock, so two
            // changes to the same product cannot both pass against the same old version.
            if (!is_applicable(versions_.find(change.id), change.kind, change.changed_at)) {
              result = ProductChangeOutcome::older;
              // Leaves only the transaction's body, which then commits without a change. The
              // delivery is still answered, so it counts as seen.
              return;
            }
            versions_.record(change.id, change.kind, change.changed_at, change.received_at);
            result = ProductChangeOutcome::applied;
          });
          return std::string();
        });
      } catch (const sqlite::SqliteError& e) {
        result = StoreFailure{e.what()};
      }
    }
    done(std::move(result));
  }

  // Copies the statistics under the lock and walks the copy without it, so building a page does
  // not hold up writers. Paging reaches back only as far as the assessments that the interceptor
  // still keeps.
  StoreResult<AssessmentPage> assessments(std::size_t limit,
                                          std::optional<std::uint64_t> before) override {
    const InterceptorStats stats = [&] {
      const std::scoped_lock lock(mutex_);
      return cart_interceptor_.interceptor_stats();
    }();
    // The i-th newest assessment is the (total - i)-th ever recorded: that number is its
    // cursor, as the row id is in the file.
    AssessmentPage page;
    std::uint64_t id = stats.total_abandoned_carts_intercepted;
    for (const RiskAssessment& assessment : stats.recent_assessments) {
      if (!before || id < *before) {
        if (page.items.size() == limit) {
          // The id here belongs to the first assessment that did not fit, so the cursor is one
          // above it. With 120 recorded and a limit of 2, the page holds 120 and 119, the loop
          // stops at 118, and next_before is 119.
          page.next_before = id + 1;
          break;
        }
        page.items.push_back(assessment);
      }
      // Lowered for skipped assessments too, since the number follows the position in the list and
      // not the items taken.
      --id;
    }
    return page;
  }

 private:
  // Expects mutex_. All of `body` or nothing of it.
  template <typename Body>
  void in_transaction(Body&& body) {
    // Stands outside the try block, so a BEGIN that fails is not followed by a ROLLBACK. SQLite
    // refuses a BEGIN within an open transaction, so calls to this helper must not be nested.
    checkout_db_->exec("BEGIN");
    try {
      body();
      checkout_db_->exec("COMMIT");
    } catch (...) {
      // Runs for exceptions of any type, including those thrown by callbacks such as a scorer.
      // Without it the transaction would stay open and the next BEGIN would fail.
      checkout_db_->exec("ROLLBACK");
      throw;
    }
  }

  // Reads under mutex_: the value, or the failure.
  template <typename Read>
  auto read(Read&& body) -> StoreResult<decltype(body())> {
    // Held while the body runs, so the body must not call a method that locks mutex_ again.
    const std::scoped_lock lock(mutex_);
    try {
      return body();
    } catch (const sqlite::SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  // Expects mutex_.
  void count_outcome(const OrderTable::Applied& order) {
    // Counts an outcome only when it changed and the new one is labelled. An event that repeats
    // the known outcome therefore adds nothing.
    if (order.outcome_changed && is_labelled(order.row.outcome)) ++outcomes_recorded_;
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  std::uint64_t total_searches_executed_ = 0;
  CartInterceptor cart_interceptor_;
  SnapshotVault vault_;
  DeliveryLog deliveries_;
  // Must stay declared before the tables below. Members are built in the order of declaration and
  // destroyed in reverse, so the database exists before the tables receive it and outlives them.
  const std::unique_ptr<sqlite::Database> checkout_db_;
  CheckoutTable checkouts_;
  OrderTable orders_;
  OutboxTable outbox_;
  WhatsAppTable whatsapp_;
  ProductVersions versions_;
  std::uint64_t outcomes_recorded_ = 0;
  // Empty until the first keep_model(), and then replaced by each later one.
  std::optional<std::string> model_;
};

}  // namespace

std::unique_ptr<Ledger> make_memory_ledger() { return std::make_unique<MemoryLedger>(); }

}  // namespace vantorell

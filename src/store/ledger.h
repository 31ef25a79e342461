// The ledger: where the engine keeps what it records (the counters, the assessments, the
// snapshot receipts and the answered webhook deliveries). One SQLite ledger, in two forms: in
// memory for the life of the process (memory_ledger.h), or in a file that outlives it
// (sqlite_ledger.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cart_interceptor/cart_records.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "catalog/catalogue_file.h"
#include "rto/order.h"
#include "vault/snapshot_vault.h"
#include "whatsapp/recovery_sequence.h"
#include "whatsapp/webhook_events.h"

namespace vantorell {

// Why something was not stored. Nothing of it was kept, in the file or in memory: the
// sender may retry.
struct StoreFailure {
  std::string reason;
};

// A value that was stored, or the failure that kept it out.
template <typename T>
class StoreResult {
 public:
  StoreResult(T value) : state_(std::move(value)) {}
  StoreResult(StoreFailure failure) : state_(std::move(failure)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const StoreFailure& failure() const { return std::get<StoreFailure>(state_); }

 private:
  std::variant<T, StoreFailure> state_;
};

enum class WithRecent { no, yes };

// The recorded figures of one moment.
struct LedgerFigures {
  std::uint64_t total_searches_executed = 0;
  std::uint64_t total_abandoned_carts_intercepted = 0;
  std::uint64_t high_risk_cod_blocked = 0;
  // The length of the snapshot listing (at most kMaxSnapshots).
  std::uint64_t store_snapshots_count = 0;
  // Newest first, at most kRecentLimit, in display form (cut_for_display); filled only when
  // asked for.
  std::vector<RiskAssessment> recent_assessments;
};

// One assessment to record. With a delivery id it is recorded once: a later record with the
// same id records nothing and is answered with the first answer.
struct AssessmentRecord {
  RiskAssessment assessment;
  std::string delivery_id;  // empty: not a webhook delivery, always recorded
  std::string answer;       // what the sender is told; remembered under delivery_id
};

// The catalogue a ledger keeps: its products in index order, and whether they replace the
// demo catalogue (an imported file) or come after it (products a store's webhooks added).
struct StoredCatalogue {
  bool imported = false;
  std::vector<CatalogueRecord> records;
};

// What a store's change makes of the product it names: kept (created or updated, active),
// taken out as a draft or archived, or deleted.
enum class ProductChangeKind { kept, inactive, deleted };

// A store's change to one product, applied once per delivery id and never over a newer one
// (see product_versions.h).
struct ProductChangeRecord {
  ProductChangeKind kind = ProductChangeKind::kept;
  std::string id;                         // the product it names
  std::optional<CatalogueRecord> record;  // when kept: the product, under `id`
  // Ids the product was known by before (a handle), taken out with the change.
  std::vector<std::string> superseded_ids;
  // The store's time of the change (its updated_at; for a deletion, when it was received),
  // in seconds; nothing when the body gave none.
  std::optional<std::int64_t> changed_at;
  std::string delivery_id;  // empty: always applied
  std::int64_t received_at = 0;
};

// What became of a product change once stored.
enum class ProductChangeOutcome {
  applied,
  older,     // the product changed later than this (or was deleted): nothing changed
  repeated,  // its delivery id was applied before: nothing changed
};

struct StoredCatalogueSize {
  bool imported = false;
  std::uint64_t products = 0;
};

// A page of assessments, newest first, in display form. `next_before` is the cursor of the
// page after this one, or nothing when this is the last.
struct AssessmentPage {
  std::vector<RiskAssessment> items;
  std::optional<std::uint64_t> next_before;
};

// A store's event about one of its checkouts (see checkout_lifecycle.h), applied once per
// delivery id.
struct CheckoutEventRecord {
  CheckoutEvent event;
  std::string delivery_id;  // empty: always applied
  std::int64_t received_at = 0;
};

// A store's news about one of its orders, applied once per delivery id. An order that
// completes a checkout (orders/create) converts or recovers it in the same transaction.
struct OrderEventRecord {
  OrderEvent event;
  std::optional<OrderFacts> completes_checkout;
  std::string delivery_id;  // empty: always applied
  std::int64_t received_at = 0;
};

// Which orders a list holds, newest placed first.
struct OrderQuery {
  std::optional<OrderOutcome> outcome;
  std::optional<std::string> band;
  std::optional<bool> cod;
  std::size_t limit = 50;
  // The cursor a previous page gave as `next` (see order_cursor).
  std::optional<std::string> before;
};

// A page cursor's parts (the last row's placing time and id); nothing when the text is not
// a cursor an order page gave.
std::optional<std::pair<std::int64_t, std::string>> order_cursor(std::string_view text);

struct OrderPage {
  std::vector<OrderRow> items;
  std::optional<std::string> next;  // nothing on the last page
};

// An order's score at its arrival; called inside the ledger's transaction for an order seen
// for the first time, so it must not call the ledger.
using OrderScorer = std::function<OrderScore(const OrderRow&)>;

// What an import changed.
struct ImportedOrders {
  std::size_t orders = 0;    // events applied that changed a row
  std::size_t outcomes = 0;  // orders whose outcome became delivered or rto
};

// A step of a checkout's WhatsApp sequence in the outbox: planned when the checkout is
// abandoned, pending until its time, then attempted once (sending), and sent, failed or
// cancelled; or skipped: passed over for a later step of its checkout that came due with it.
enum class StepState { pending, sending, sent, failed, cancelled, skipped };
std::string_view step_state_name(StepState state);

// A step due, with what the sender needs of its checkout as it now stands.
struct DueStep {
  std::int64_t id = 0;
  std::string token;
  int step = 0;
  std::string template_name;
  bool discount = false;
  std::string phone;  // digits, no "+"
  std::int64_t due_at = 0;
  int attempts = 0;  // tries so far
  CheckoutState checkout_state = CheckoutState::abandoned;
  std::string customer_name;
  std::string abandoned_checkout_url;
  bool opted_out = false;  // the phone said STOP (and no START since)
  std::string code;        // the checkout's own discount code; empty when none was made
};

// What became of an attempt: `state` sent (with Meta's message id), failed or cancelled
// (with the reason), or pending again (tried again at `retry_at`, the error kept).
struct StepResult {
  StepState state = StepState::failed;
  std::string message_id;
  std::string code;  // the code the message carried; empty: none
  std::string error;
  std::int64_t at = 0;
  std::int64_t retry_at = 0;
};

// A step as a checkout's page shows it, with its message's status as Meta reported it.
struct StepRecord {
  int step = 0;
  std::string template_name;
  bool discount = false;
  StepState state = StepState::pending;
  std::int64_t due_at = 0;
  int attempts = 0;
  std::optional<std::int64_t> sent_at;
  std::string message_id;
  std::string status;  // sent, delivered, read or failed; empty before Meta said anything
  std::string error;   // ours, else Meta's
  std::string code;
  bool credited = false;  // the checkout's recovery is credited to it
};

struct CheckoutMessages {
  CheckoutRow row;
  std::string code;  // the checkout's own discount code; empty when none was made
  std::vector<StepRecord> steps;
};

// Every method is thread-safe.
class Ledger {
 public:
  // The recent list and the snapshot listing keep their caps whatever the ledger holds.
  static constexpr std::size_t kRecentLimit = 100;
  static constexpr std::size_t kMaxSnapshots = 50;

  using AnswerDone = std::function<void(StoreResult<std::string>)>;

  virtual ~Ledger() = default;

  // Adds to total_searches_executed. Searches are the program's own figure, not a store's
  // data: a durable ledger may keep them in memory for up to a second before writing them.
  virtual void count_searches(std::uint64_t count) = 0;

  // Counts the assessment (as COD blocked too when high risk) and keeps it, unless its
  // delivery id was recorded before. `done` gets the answer to give (the first answer for a
  // repeated delivery id) once it is stored, or the failure; it may run on another thread,
  // and before this returns.
  virtual void record_assessment(AssessmentRecord record, AnswerDone done) = 0;

  // Keeps the receipt; returns once it is stored.
  virtual StoreResult<StoreSnapshot> record_snapshot(StoreSnapshot snapshot) = 0;

  virtual LedgerFigures figures(WithRecent with_recent) = 0;
  // The newest receipts first, at most kMaxSnapshots.
  virtual std::vector<StoreSnapshot> list_snapshots() = 0;
  // Up to `limit` assessments recorded before the cursor `before` (all when nothing).
  virtual StoreResult<AssessmentPage> assessments(std::size_t limit,
                                                  std::optional<std::uint64_t> before) = 0;

  using CheckoutDone = std::function<void(StoreResult<std::optional<CheckoutRow>>)>;
  // Applies the event in one transaction, unless its delivery id was applied before (then
  // nothing changes). `done` gets the row of the event's checkout as it now stands (nothing
  // for an order or a deletion naming no kept checkout) once stored, or the failure; it may
  // run on another thread, and before this returns.
  virtual void apply_checkout_event(CheckoutEventRecord record, CheckoutDone done) = 0;
  // Abandons, in one transaction, every open checkout whose latest update was received
  // `abandon_after_seconds` or more before `now`: each is counted once as an intercepted cart
  // (and as COD blocked when high risk) and its assessment, `assess(row)`, is kept. Returns
  // how many were abandoned once stored.
  // With a `sequence`, the abandoned checkouts whose buyer may be sent to (sendable_phone)
  // have its steps planned in the outbox in the same transaction, each due its delay after
  // `now`.
  virtual StoreResult<std::size_t> abandon_overdue(
      std::int64_t now, std::int64_t abandon_after_seconds,
      const std::function<RiskAssessment(const CheckoutRow&)>& assess,
      const std::vector<SequenceStep>& sequence = {}) = 0;
  // Up to `limit` checkouts, in `state` when given, the newest change first.
  virtual StoreResult<std::vector<CheckoutRow>> checkouts(std::optional<CheckoutState> state,
                                                          std::size_t limit) = 0;
  // The figures, with the outbox's per step (sequence).
  virtual StoreResult<RecoveryAnalytics> recovery_analytics() = 0;
  // Removes the closed, converted and recovered checkouts whose last change (update
  // received, abandonment or completion) was before `cutoff`, in transactions of at most
  // kPruneBatch rows so that other writers wait little: every figure keeps counting them as
  // before, whether all or only some batches were stored. How many were removed.
  virtual StoreResult<std::size_t> prune_checkouts(std::int64_t cutoff) = 0;
  static constexpr std::size_t kPruneBatch = 5000;

  // The outbox. A checkout that completes or is deleted has its pending steps cancelled in
  // the transaction that changes it; the order that completes it is credited to one of its
  // sent steps (credited_step) in that transaction too.
  //
  // Up to `limit` pending steps due at `now` or before, the earliest first; of one checkout's
  // due steps only the latest.
  virtual StoreResult<std::vector<DueStep>> due_steps(std::int64_t now, std::size_t limit) = 0;
  // The checkout's pending steps before `step` become `skipped`, never sent. How many.
  virtual StoreResult<std::size_t> skip_earlier_steps(const std::string& token, int step) = 0;
  // Marks the pending step attempted (sending, one more try, held by `owner`) and returns once
  // stored: true when this call took it, false when it was not pending any more (another
  // process, or a cancellation, came first).
  virtual StoreResult<bool> claim_step(std::int64_t id, std::int64_t now,
                                       const std::string& owner) = 0;
  // Records the result of a claimed (or, for a cancellation or a postponement, a pending) step.
  virtual std::optional<StoreFailure> finish_step(std::int64_t id, const StepResult& result) = 0;
  // Keeps `code` as the checkout's own code unless it has one: the code kept, either way.
  virtual StoreResult<std::string> keep_checkout_code(const std::string& token,
                                                      const std::string& code,
                                                      std::int64_t now) = 0;
  // Steps left attempted by a process that stopped before it heard the answer, those whose
  // owner `owner_alive` says is gone: failed, never tried again (the message may have gone).
  // A live owner's step is left to it. How many. `owner_alive` is called inside the write.
  virtual StoreResult<std::size_t> fail_interrupted_steps(
      const std::function<bool(const std::string& owner)>& owner_alive) = 0;
  // The checkout under `token` with its code and its steps, step order; nothing when unknown.
  virtual StoreResult<std::optional<CheckoutMessages>> checkout_messages(
      const std::string& token) = 0;

  using OrderDone = std::function<void(StoreResult<OrderRow>)>;
  // Applies the news in one transaction (with the checkout it completes), unless its
  // delivery id was applied before; an order seen for the first time is scored with
  // `score`. `done` gets the order's row as it now stands once stored, or the failure; it
  // may run on another thread, and before this returns.
  virtual void apply_order_event(OrderEventRecord record, const OrderSettings& settings,
                                 OrderScorer score, OrderDone done) = 0;
  // Applies every event in one transaction, in order, received at `now`: all or nothing.
  virtual StoreResult<ImportedOrders> import_orders(const std::vector<OrderEvent>& events,
                                                    const OrderSettings& settings,
                                                    const OrderScorer& score, std::int64_t now) = 0;
  // Settles the shipped open orders old enough to count as delivered; how many.
  virtual StoreResult<std::size_t> settle_orders(std::int64_t now,
                                                 std::int64_t settle_after_seconds) = 0;
  virtual StoreResult<OrderPage> orders(const OrderQuery& query) = 0;
  // The order with this id, else this name ("#1001").
  virtual StoreResult<std::optional<OrderRow>> order(std::string_view id_or_name) = 0;
  // Every order kept: what training reads.
  virtual StoreResult<std::vector<OrderRow>> all_orders() = 0;
  // The orders placed after `since` (Unix seconds), oldest first: one query on the time index.
  virtual StoreResult<std::vector<OrderRow>> orders_placed_after(std::int64_t since) = 0;
  // How many orders have ever become delivered or rto: training follows it.
  virtual StoreResult<std::uint64_t> outcomes_recorded() = 0;
  // Keeps a trained model (its JSON text); returns once stored.
  virtual std::optional<StoreFailure> keep_model(std::string model_json,
                                                 std::int64_t trained_at) = 0;
  // The newest model kept, if any.
  virtual StoreResult<std::optional<std::string>> kept_model() = 0;

  using CountDone = std::function<void(StoreResult<std::size_t>)>;
  // Applies what a WhatsApp delivery reported in one transaction: each message's furthest
  // status and each phone's latest choice (see status_replaces and opt_out_replaces in
  // whatsapp/webhook_events.h), so that the same updates applied again, or in another order,
  // leave the same rows. `done` gets how many rows changed once stored, or the failure
  // (nothing kept); it may run on another thread, and before this returns.
  virtual void apply_whatsapp_updates(WhatsAppUpdates updates, CountDone done) = 0;
  // Whether the phone (Meta's digits, no '+') last asked to stop marketing messages; false
  // for a phone never heard from.
  virtual StoreResult<bool> phone_opted_out(std::string_view phone) = 0;
  // The phone's latest choice, if any was ever reported.
  virtual StoreResult<std::optional<WhatsAppOptOut>> whatsapp_opt_out(std::string_view phone) = 0;
  // The status kept for a sent message, if any was reported.
  virtual StoreResult<std::optional<WhatsAppStatusUpdate>> whatsapp_status(
      std::string_view wamid) = 0;

  // The merchant's catalogue, each product handed to `each` in index order from one read
  // (so that a large one is never held whole here), until `each` returns false; whether it
  // replaced the demo one. The memory ledger keeps none: it hands nothing.
  using StoredProductSink = std::function<bool(CatalogueRecord&&)>;
  virtual StoreResult<bool> read_catalogue(const StoredProductSink& each) = 0;
  // The same, gathered.
  StoreResult<StoredCatalogue> stored_catalogue() {
    StoredCatalogue catalogue;
    StoreResult<bool> imported = read_catalogue([&](CatalogueRecord&& record) {
      catalogue.records.push_back(std::move(record));
      return true;
    });
    if (!imported) return imported.failure();
    catalogue.imported = imported.value();
    return catalogue;
  }
  // Where an import's products come from: `source` hands each to `keep` and returns the
  // fault that stops it, if any. It runs inside the ledger's transaction, on its writer.
  using ProductKeeper = std::function<void(const CatalogueRecord&)>;
  using CatalogueSource = std::function<std::optional<std::string>(const ProductKeeper& keep)>;
  // Replaces the kept catalogue with an imported one, all or nothing (a fault of the source
  // keeps the old one); returns once stored.
  virtual std::optional<StoreFailure> replace_catalogue(const CatalogueSource& source) = 0;
  std::optional<StoreFailure> replace_catalogue(const std::vector<CatalogueRecord>& records) {
    return replace_catalogue([&records](const ProductKeeper& keep) -> std::optional<std::string> {
      for (const CatalogueRecord& record : records) keep(record);
      return std::nullopt;
    });
  }
  using ProductDone = std::function<void(StoreResult<ProductChangeOutcome>)>;
  // In one transaction, unless its delivery id was applied before or the product changed
  // later (is_applicable): takes the superseded ids out, then the product when it is no
  // longer kept, else keeps the record in its place when its id is kept already, else last.
  // `done` as for apply_checkout_event.
  virtual void change_product(ProductChangeRecord change, ProductDone done) = 0;
  // How many products the stored catalogue holds, and whether it replaced the demo one,
  // read without them.
  virtual StoreResult<StoredCatalogueSize> stored_catalogue_size() = 0;
};

}  // namespace vantorell

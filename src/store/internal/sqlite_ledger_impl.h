// The one ledger over SQLite: the class and the statements shared by the files that implement
// it by concern. Private to the store library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "cart_interceptor/cart_interceptor.h"
#include "cart_interceptor/scorer.h"
#include "json/json_writer.h"
#include "store/checkout_table.h"
#include "store/ledger.h"
#include "store/order_table.h"
#include "store/outbox_table.h"
#include "store/product_versions.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store_file.h"
#include "store/text_list.h"
#include "store/whatsapp_table.h"

namespace vantorell::ledger_internal {

using sqlite::Database;
using sqlite::SqliteError;
using sqlite::Statement;
using SteadyClock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 5000;
// Shopify retries a delivery for up to 4 hours; a day's margin on a week costs little.
constexpr std::int64_t kDeliveryRetentionSeconds = 8 * 24 * 60 * 60;
constexpr auto kSearchFlushInterval = std::chrono::seconds(1);
constexpr auto kExpiryInterval = std::chrono::hours(1);
// Waiting changes are already bounded by the server's connections and request sizes; this
// bound makes it explicit: past it a change is refused (and its sender retries).
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

constexpr std::string_view kAssessmentColumns =
    "id, checkout_id, risk_score_pct, risk_category, reasons, recommended_action, "
    "whatsapp_recovery_message";

// Reads the columns of kAssessmentColumns, from the second on.
RiskAssessment assessment_row(const Statement& row);

// The statements of a database in memory's own tables.
struct MemoryCaps {
  explicit MemoryCaps(Database& db)
      : insert_receipt_rest(db.prepare(
            "INSERT INTO receipt_rest (id, total_checkouts_backed_up, "
            "total_assessments_backed_up, encrypted, location, status, "
            "total_shopify_products_backed_up) VALUES (last_insert_rowid(), ?1, ?2, ?3, ?4, ?5, "
            "?6)")),
        forget_oldest_delivery(
            db.prepare("DELETE FROM delivery_ages WHERE seq = (SELECT min(seq) FROM delivery_ages) "
                       "AND (SELECT kept > ?1 OR bytes > ?2 FROM delivery_totals)")) {}

  Statement insert_receipt_rest;
  Statement forget_oldest_delivery;
};

std::unique_ptr<Database> open_connection(const std::string& path);

// The writer's statements, prepared once on its connection.
struct WriterStatements {
  WriterStatements(Database& db, bool in_memory)
      : find_delivery(db.prepare("SELECT answer FROM deliveries WHERE delivery_id = ?1")),
        insert_assessment(db.prepare(
            "INSERT INTO assessments (recorded_at, checkout_id, risk_score_pct, risk_category, "
            "reasons, recommended_action, whatsapp_recovery_message, high_risk) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")),
        count_low_risk(
            db.prepare("UPDATE counters SET value = value + 1 WHERE name = 'carts_intercepted'")),
        count_high_risk(db.prepare("UPDATE counters SET value = value + 1 "
                                   "WHERE name IN ('carts_intercepted', 'cod_blocked')")),
        insert_delivery(db.prepare(
            "INSERT INTO deliveries (delivery_id, answer, received_at) VALUES (?1, ?2, ?3)")),
        insert_snapshot(db.prepare(
            "INSERT INTO snapshots (snapshot_id, store_domain, total_products_backed_up, "
            "total_orders_backed_up, archive_size_bytes, sha256_hash, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")),
        count_searches(
            db.prepare("UPDATE counters SET value = value + ?1 WHERE name = 'searches_executed'")),
        expire_deliveries(db.prepare("DELETE FROM deliveries WHERE received_at < ?1")),
        upsert_product(db.prepare(
            "INSERT INTO catalogue_products (id, title, handle, category, price, "
            "compare_at_price, in_stock, image_url, vendor, tags, product_type, "
            "category_levels, skus, option_values, description) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
            "ON CONFLICT (id) DO UPDATE SET "
            "title = excluded.title, handle = excluded.handle, category = excluded.category, "
            "price = excluded.price, compare_at_price = excluded.compare_at_price, "
            "in_stock = excluded.in_stock, image_url = excluded.image_url, "
            "vendor = excluded.vendor, tags = excluded.tags, "
            "product_type = excluded.product_type, category_levels = excluded.category_levels, "
            "skus = excluded.skus, option_values = excluded.option_values, "
            "description = excluded.description")),
        remove_product(db.prepare("DELETE FROM catalogue_products WHERE id = ?1")),
        product_kept(db.prepare("SELECT 1 FROM catalogue_products WHERE id = ?1")),
        count_products(
            db.prepare("UPDATE counters SET value = value + ?1 WHERE name = 'catalogue_products'")),
        set_product_count(
            db.prepare("UPDATE counters SET value = ?1 WHERE name = 'catalogue_products'")),
        clear_catalogue(db.prepare("DELETE FROM catalogue_products")),
        mark_imported(db.prepare(
            "INSERT OR REPLACE INTO settings (name, value) VALUES ('catalogue', 'imported')")),
        count_outcome(
            db.prepare("UPDATE counters SET value = value + ?1 WHERE name = 'outcomes_recorded'")),
        insert_model(db.prepare("INSERT INTO rto_models (trained_at, model) VALUES (?1, ?2)")),
        checkouts(db),
        orders(db),
        outbox(db),
        whatsapp(db),
        product_versions(db),
        db(db) {
    if (in_memory) caps.emplace(db);
  }

  Statement find_delivery;
  Statement insert_assessment;
  Statement count_low_risk;
  Statement count_high_risk;
  Statement insert_delivery;
  Statement insert_snapshot;
  Statement count_searches;
  Statement expire_deliveries;
  Statement upsert_product;
  Statement remove_product;
  Statement product_kept;
  Statement count_products;
  Statement set_product_count;
  Statement clear_catalogue;
  Statement mark_imported;
  Statement count_outcome;
  Statement insert_model;
  CheckoutTable checkouts;
  OrderTable orders;
  OutboxTable outbox;
  WhatsAppTable whatsapp;
  ProductVersions product_versions;
  Database& db;
  // Only for a database in memory.
  std::optional<MemoryCaps> caps;
};

// The figures' statements, prepared once on the reading connection.
struct FigureStatements {
  FigureStatements(Database& db, bool in_memory)
      : counters(db.prepare("SELECT name, value FROM counters")),
        newer_assessments(db.prepare(std::string("SELECT ") + std::string(kAssessmentColumns) +
                                     " FROM assessments WHERE id > ?1 ORDER BY id DESC LIMIT ?2")),
        newest_snapshot(db.prepare("SELECT coalesce(max(id), 0) FROM snapshots")),
        snapshots(db.prepare(
            in_memory
                ? "SELECT s.snapshot_id, s.store_domain, s.total_products_backed_up, "
                  "s.total_orders_backed_up, s.archive_size_bytes, s.sha256_hash, s.created_at, "
                  "r.total_checkouts_backed_up, r.total_assessments_backed_up, r.encrypted, "
                  "r.location, r.status, r.total_shopify_products_backed_up "
                  "FROM snapshots AS s JOIN receipt_rest AS r ON r.id = s.id "
                  "ORDER BY s.id DESC LIMIT ?1"
                : "SELECT snapshot_id, store_domain, total_products_backed_up, "
                  "total_orders_backed_up, archive_size_bytes, sha256_hash, created_at "
                  "FROM snapshots ORDER BY id DESC LIMIT ?1")) {}

  Statement counters;
  Statement newer_assessments;
  Statement newest_snapshot;
  Statement snapshots;
};

// The tables' statements on the reading connection.
struct ReaderTables {
  explicit ReaderTables(Database& db) : checkouts(db), orders(db), outbox(db), whatsapp(db) {}

  CheckoutTable checkouts;
  OrderTable orders;
  OutboxTable outbox;
  WhatsAppTable whatsapp;
};

// Binds a record to upsert_product's fifteen parameters.
void bind_product(Statement& statement, const CatalogueRecord& record);

// What an event holds in memory while it waits, near enough for the queue's bound.
std::size_t approximate_bytes(const CheckoutEvent& event);

// A change for the writer: applies itself inside the open transaction and returns the
// answer to give.
struct WriteJob {
  std::function<std::string(WriterStatements&)> apply;
  Ledger::AnswerDone done;
  std::size_t bytes = 0;
};

class SqliteLedger final : public Ledger {
 public:
  // Over a file: reads on `reader_db`, writes on a thread of its own over `writer_db`. In
  // memory (no `reader_db`): one connection, read and written under read_mutex_.
  SqliteLedger(std::string path, std::unique_ptr<Database> writer_db,
               std::unique_ptr<Database> reader_db)
      : path_(std::move(path)),
        in_memory_(reader_db == nullptr),
        writer_db_(std::move(writer_db)),
        sql_(std::make_unique<WriterStatements>(*writer_db_, in_memory_)),
        own_reader_db_(std::move(reader_db)),
        reader_db_(in_memory_ ? writer_db_.get() : own_reader_db_.get()),
        figure_sql_(*reader_db_, in_memory_),
        own_readers_(in_memory_ ? nullptr : std::make_unique<ReaderTables>(*reader_db_)),
        reader_checkouts_(own_readers_ ? own_readers_->checkouts : sql_->checkouts),
        reader_orders_(own_readers_ ? own_readers_->orders : sql_->orders),
        reader_outbox_(own_readers_ ? own_readers_->outbox : sql_->outbox),
        reader_whatsapp_(own_readers_ ? own_readers_->whatsapp : sql_->whatsapp) {
    if (!in_memory_) writer_ = std::thread([this] { write_loop(); });
  }

  ~SqliteLedger() override {
    if (!writer_.joinable()) return;
    {
      const std::scoped_lock lock(queue_mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }

  void count_searches(std::uint64_t count) override;

  void record_assessment(AssessmentRecord record, AnswerDone done) override;

  StoreResult<StoreSnapshot> record_snapshot(StoreSnapshot snapshot) override;

  LedgerFigures figures(WithRecent with_recent) override;

  StoreResult<bool> read_catalogue(const StoredProductSink& each) override;

  StoreResult<StoredCatalogueSize> stored_catalogue_size() override;

  std::optional<StoreFailure> replace_catalogue(const CatalogueSource& source) override;

  void change_product(ProductChangeRecord change, ProductDone done) override;

  void apply_checkout_event(CheckoutEventRecord record, CheckoutDone done) override;

  void apply_order_event(OrderEventRecord record, const OrderSettings& settings, OrderScorer score,
                         OrderDone done) override;

  void apply_whatsapp_updates(WhatsAppUpdates updates, CountDone done) override;

  StoreResult<bool> phone_opted_out(std::string_view phone) override;

  StoreResult<std::optional<WhatsAppOptOut>> whatsapp_opt_out(std::string_view phone) override;

  StoreResult<std::optional<WhatsAppStatusUpdate>> whatsapp_status(std::string_view wamid) override;

  StoreResult<ImportedOrders> import_orders(const std::vector<OrderEvent>& events,
                                            const OrderSettings& settings, const OrderScorer& score,
                                            std::int64_t now) override;

  StoreResult<std::size_t> settle_orders(std::int64_t now,
                                         std::int64_t settle_after_seconds) override;

  StoreResult<OrderPage> orders(const OrderQuery& query) override;

  StoreResult<std::optional<OrderRow>> order(std::string_view id_or_name) override;

  StoreResult<std::vector<OrderRow>> all_orders() override;

  StoreResult<std::vector<OrderRow>> orders_placed_after(std::int64_t since) override;

  StoreResult<std::uint64_t> outcomes_recorded() override;

  std::optional<StoreFailure> keep_model(std::string model_json, std::int64_t trained_at) override;

  StoreResult<std::optional<std::string>> kept_model() override;

  StoreResult<std::size_t> abandon_overdue(
      std::int64_t now, std::int64_t abandon_after_seconds,
      const std::function<RiskAssessment(const CheckoutRow&)>& assess,
      const std::vector<SequenceStep>& sequence) override;

  StoreResult<std::vector<CheckoutRow>> checkouts(std::optional<CheckoutState> state,
                                                  std::size_t limit) override;

  StoreResult<RecoveryAnalytics> recovery_analytics() override;

  StoreResult<std::size_t> prune_checkouts(std::int64_t cutoff) override;

  StoreResult<std::vector<DueStep>> due_steps(std::int64_t now, std::size_t limit) override;

  StoreResult<std::size_t> skip_earlier_steps(const std::string& token, int step) override;

  StoreResult<bool> claim_step(std::int64_t id, std::int64_t now,
                               const std::string& owner) override;

  std::optional<StoreFailure> finish_step(std::int64_t id, const StepResult& result) override;

  StoreResult<std::string> keep_checkout_code(const std::string& token, const std::string& code,
                                              std::int64_t now) override;

  StoreResult<std::size_t> fail_interrupted_steps(
      const std::function<bool(const std::string&)>& owner_alive) override;

  StoreResult<std::optional<CheckoutMessages>> checkout_messages(const std::string& token) override;

  std::vector<StoreSnapshot> list_snapshots() override;

  StoreResult<AssessmentPage> assessments(std::size_t limit,
                                          std::optional<std::uint64_t> before) override;

 private:
  // Reads on the reading connection under read_mutex_: the value, or the failure.
  template <typename Read>
  auto read(Read&& body) -> StoreResult<decltype(body())> {
    const std::scoped_lock lock(read_mutex_);
    try {
      return body();
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  struct Cache {
    std::int64_t data_version = -1;
    bool has_recent = false;  // whether figures.recent_assessments was read
    // The row ids the lists were read up to: assessments and receipts are only ever added
    // (and, in memory, the oldest dropped), so a list changes only when its newest id does.
    std::int64_t newest_assessment = 0;
    std::int64_t newest_snapshot = -1;
    LedgerFigures figures;
    std::vector<StoreSnapshot> snapshots;
  };

  static std::string insert_assessment(WriterStatements& sql, const AssessmentRecord& record);

  // Applies a checkout event unless its delivery id was seen; the row as it now stands.
  static std::optional<CheckoutRow> apply_once(WriterStatements& sql,
                                               const CheckoutEventRecord& record);

  // Applies an order's news unless its delivery id was seen; the order as it now stands.
  static std::optional<OrderRow> apply_order_once(WriterStatements& sql,
                                                  const OrderEventRecord& record,
                                                  const OrderSettings& settings,
                                                  const OrderScorer& score);

  // Applies a product change unless its delivery id was seen or the product changed later.
  static ProductChangeOutcome apply_product_once(WriterStatements& sql,
                                                 const ProductChangeRecord& change);

  static void insert_snapshot(WriterStatements& sql, const StoreSnapshot& s);

  // Marks the delivery applied, with the answer its retries get. In memory the oldest are
  // then forgotten first until both bounds hold (the new one too, when its answer is larger
  // than the byte bound on its own).
  static void remember_delivery(WriterStatements& sql, std::string_view id, std::string_view answer,
                                std::int64_t received_at);

  // Runs `body` on the writer in its next commit and waits for that commit. The caller waits,
  // so `body` may refer to its frame; not held to the queue's bound, which is for senders'
  // bytes (these are a file the merchant chose, a timer's round, a trained model).
  template <typename Body>
  std::optional<StoreFailure> write_and_wait(Body&& body) {
    std::promise<StoreResult<std::string>> stored;
    enqueue(WriteJob{
        .apply =
            [&body](WriterStatements& sql) {
              body(sql);
              return std::string();
            },
        .done = [&stored](StoreResult<std::string> result) { stored.set_value(std::move(result)); },
        .bytes = 0});
    StoreResult<std::string> result = stored.get_future().get();
    if (!result) return result.failure();
    return std::nullopt;
  }

  void enqueue(WriteJob job);

  // In memory there is no disk to wait for, and so nothing to share a commit with: the change
  // is applied on the caller's thread, under the lock the reads take.
  void write_now(WriteJob job);

  // Expects read_mutex_. A value that differs from the last whenever something committed in
  // between. SQLite's data_version counts other connections' commits only, and in memory the
  // one connection makes them all.
  std::int64_t data_version();

  void write_loop();

  // Runs `body` in one write transaction; false (rolled back) when anything failed.
  template <typename Body>
  std::optional<StoreFailure> in_transaction(Body&& body) {
    try {
      writer_db_->exec("BEGIN IMMEDIATE");
      try {
        body();
        writer_db_->exec("COMMIT");
      } catch (const SqliteError&) {
        // After some I/O errors SQLite has rolled back already; a second rollback fails
        // harmlessly.
        try {
          writer_db_->exec("ROLLBACK");
        } catch (const SqliteError&) {
        }
        throw;
      }
      return std::nullopt;
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  void commit(std::vector<WriteJob>& batch);

  void flush_searches();

  void expire_deliveries();

  // Expects read_mutex_. Rereads the figures when anything committed since the last read (the
  // recent list only when asked for: a glance at the counters stays cheap on a large store);
  // a failed read keeps the last figures.
  void refresh(WithRecent with_recent);

  // Expects read_mutex_, inside a read transaction: the figures into `cache`, of the lists
  // only the assessments added since `previous` was read, and the receipts if any was.
  void read_figures(Cache& cache, const Cache& previous);

  const std::string path_;
  const bool in_memory_;
  // Used by the writer thread only (the statements are prepared before it starts); in memory,
  // under read_mutex_.
  const std::unique_ptr<Database> writer_db_;
  const std::unique_ptr<WriterStatements> sql_;

  std::mutex read_mutex_;
  // Guarded by read_mutex_.
  const std::unique_ptr<Database> own_reader_db_;  // null in memory
  Database* const reader_db_;                      // in memory, writer_db_
  FigureStatements figure_sql_;
  std::int64_t memory_version_ = 0;  // commits in memory
  Cache cache_;
  // In memory the writer's tables serve, on the one connection.
  const std::unique_ptr<ReaderTables> own_readers_;
  CheckoutTable& reader_checkouts_;
  OrderTable& reader_orders_;
  OutboxTable& reader_outbox_;
  WhatsAppTable& reader_whatsapp_;
  std::optional<RecoveryAnalytics> analytics_;
  std::int64_t analytics_version_ = -1;

  // Searches counted and not yet written; taken by a flush under read_mutex_.
  std::atomic<std::uint64_t> pending_searches_{0};

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  // Guarded by queue_mutex_.
  std::vector<WriteJob> queue_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;

  std::thread writer_;  // none in memory
};

}  // namespace vantorell::ledger_internal

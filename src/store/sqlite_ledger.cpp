#include "store/sqlite_ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "cart_interceptor/cart_interceptor.h"
#include "cart_interceptor/scorer.h"
#include "json/json_writer.h"
#include "store/checkout_table.h"
#include "store/memory_ledger.h"
#include "store/order_table.h"
#include "store/outbox_table.h"
#include "store/product_versions.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store_file.h"
#include "store/text_list.h"
#include "store/whatsapp_table.h"

namespace vantorell {
namespace {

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
RiskAssessment assessment_row(const Statement& row) {
  return RiskAssessment{
      .checkout_id = row.column_text(1),
      .risk_score_pct = row.column_double(2),
      .risk_category = row.column_text(3),
      .reasons = text_list_from_json(row.column_text(4)),
      .recommended_action = row.column_text(5),
      .whatsapp_recovery_message = row.column_text(6),
  };
}

// What a database in memory adds to the store's tables. A process's memory bounds what it may
// hold, as a file's size does not: the triggers keep the recent list's assessments, the
// listing's receipts and the newest model, and count the remembered deliveries in the order
// they came, with their bytes, so that the oldest can be forgotten first. receipt_rest keeps
// what a file leaves to the vault of each receipt.
std::string memory_tables() {
  const std::string recent = std::to_string(Ledger::kRecentLimit);
  const std::string receipts = std::to_string(Ledger::kMaxSnapshots);
  return R"sql(
CREATE TABLE receipt_rest (
  id INTEGER PRIMARY KEY,
  total_checkouts_backed_up INTEGER NOT NULL,
  total_assessments_backed_up INTEGER NOT NULL,
  encrypted INTEGER NOT NULL,
  location TEXT NOT NULL,
  status TEXT NOT NULL,
  total_shopify_products_backed_up INTEGER
);
CREATE TRIGGER recent_assessments_only AFTER INSERT ON assessments BEGIN
  DELETE FROM assessments WHERE id <= new.id - )sql" +
         recent + R"sql(;
END;
CREATE TRIGGER listed_receipts_only AFTER INSERT ON snapshots BEGIN
  DELETE FROM snapshots WHERE id <= new.id - )sql" +
         receipts + R"sql(;
  DELETE FROM receipt_rest WHERE id <= new.id - )sql" +
         receipts + R"sql(;
END;
CREATE TRIGGER newest_model_only AFTER INSERT ON rto_models BEGIN
  DELETE FROM rto_models WHERE id < new.id;
END;
CREATE TABLE delivery_ages (
  seq INTEGER PRIMARY KEY,
  delivery_id TEXT NOT NULL,
  bytes INTEGER NOT NULL
);
CREATE TABLE delivery_totals (kept INTEGER NOT NULL, bytes INTEGER NOT NULL);
INSERT INTO delivery_totals (kept, bytes) VALUES (0, 0);
CREATE TRIGGER delivery_aged AFTER INSERT ON deliveries BEGIN
  INSERT INTO delivery_ages (delivery_id, bytes)
    VALUES (new.delivery_id,
            length(CAST(new.delivery_id AS BLOB)) + length(CAST(new.answer AS BLOB)));
  UPDATE delivery_totals SET kept = kept + 1,
    bytes = bytes + length(CAST(new.delivery_id AS BLOB)) + length(CAST(new.answer AS BLOB));
END;
CREATE TRIGGER delivery_forgotten AFTER DELETE ON delivery_ages BEGIN
  DELETE FROM deliveries WHERE delivery_id = old.delivery_id;
  UPDATE delivery_totals SET kept = kept - 1, bytes = bytes - old.bytes;
END;
)sql";
}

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

std::unique_ptr<Database> open_connection(const std::string& path) {
  auto db = std::make_unique<Database>(path);
  db->set_busy_timeout(kBusyTimeoutMs);
  return db;
}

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
void bind_product(Statement& statement, const CatalogueRecord& record) {
  const Product& p = record.product;
  statement.bind(1, p.id).bind(2, p.title).bind(3, p.handle).bind(4, p.category).bind(5, p.price);
  if (p.compare_at_price) statement.bind(6, *p.compare_at_price);
  statement.bind(7, std::int64_t{p.in_stock})
      .bind(8, p.image_url)
      .bind(9, record.vendor)
      .bind(10, text_list_json(record.tags))
      .bind(11, record.product_type)
      .bind(12, text_list_json(record.category_levels))
      .bind(13, text_list_json(record.skus))
      .bind(14, text_list_json(record.option_values))
      .bind(15, record.description);
}

// What an event holds in memory while it waits, near enough for the queue's bound.
std::size_t approximate_bytes(const CheckoutEvent& event) {
  constexpr std::size_t kFixed = 1024;
  const auto* facts = std::get_if<CheckoutFacts>(&event);
  if (facts == nullptr) return kFixed;
  const ShopifyAbandonedCartPayload& cart = facts->cart;
  std::size_t bytes = kFixed + facts->abandoned_checkout_url.size() + cart.customer_name.size() +
                      cart.email.size() + cart.shipping_city.size() + cart.payment_gateway.size();
  for (const ShopifyCartItem& item : cart.items) {
    bytes += sizeof(item) + item.product_id.size() + item.title.size();
  }
  return bytes;
}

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

  void count_searches(std::uint64_t count) override { pending_searches_ += count; }

  void record_assessment(AssessmentRecord record, AnswerDone done) override {
    const std::size_t bytes = record.answer.size() + record.delivery_id.size() +
                              record.assessment.whatsapp_recovery_message.size() + 512;
    auto shared = std::make_shared<AssessmentRecord>(std::move(record));
    enqueue(WriteJob{
        .apply = [shared](WriterStatements& sql) { return insert_assessment(sql, *shared); },
        .done = std::move(done),
        .bytes = bytes});
  }

  StoreResult<StoreSnapshot> record_snapshot(StoreSnapshot snapshot) override {
    std::promise<StoreResult<std::string>> stored;
    auto shared = std::make_shared<StoreSnapshot>(std::move(snapshot));
    enqueue(WriteJob{
        .apply =
            [shared](WriterStatements& sql) {
              insert_snapshot(sql, *shared);
              return std::string();
            },
        .done = [&stored](StoreResult<std::string> result) { stored.set_value(std::move(result)); },
        .bytes = 1024});
    StoreResult<std::string> result = stored.get_future().get();
    if (!result) return result.failure();
    return std::move(*shared);
  }

  LedgerFigures figures(WithRecent with_recent) override {
    const std::scoped_lock lock(read_mutex_);
    refresh(with_recent);
    LedgerFigures figures = cache_.figures;
    // Read under read_mutex_, which a flush holds from taking the pending count to its commit.
    figures.total_searches_executed += pending_searches_.load();
    if (with_recent == WithRecent::no) figures.recent_assessments.clear();
    return figures;
  }

  StoreResult<bool> read_catalogue(const StoredProductSink& each) override {
    // The catalogue of a store in memory lives in the engine's index only.
    if (in_memory_) return false;
    // On a connection of its own: a large catalogue takes seconds to read, and the figures'
    // reader must not wait for it.
    try {
      const std::unique_ptr<Database> db = open_connection(path_);
      bool imported = false;
      db->exec("BEGIN");
      try {
        Statement marker = db->prepare("SELECT value FROM settings WHERE name = 'catalogue'");
        imported = marker.step() && marker.column_text(0) == "imported";
        Statement rows = db->prepare(
            "SELECT id, title, handle, category, price, compare_at_price, in_stock, image_url, "
            "vendor, tags, compare_at_price IS NULL, product_type, category_levels, skus, "
            "option_values, description FROM catalogue_products ORDER BY position");
        for (bool more = true; more && rows.step();) {
          more = each(CatalogueRecord{
              .product =
                  Product{.id = rows.column_text(0),
                          .title = rows.column_text(1),
                          .handle = rows.column_text(2),
                          .category = rows.column_text(3),
                          .price = rows.column_double(4),
                          .compare_at_price = rows.column_int(10) != 0
                                                  ? std::nullopt
                                                  : std::optional<double>(rows.column_double(5)),
                          .in_stock = rows.column_int(6) != 0,
                          .image_url = rows.column_text(7)},
              .vendor = rows.column_text(8),
              .tags = text_list_from_json(rows.column_text(9)),
              .product_type = rows.column_text(11),
              .category_levels = text_list_from_json(rows.column_text(12)),
              .skus = text_list_from_json(rows.column_text(13)),
              .option_values = text_list_from_json(rows.column_text(14)),
              .description = rows.column_text(15),
          });
        }
        db->exec("COMMIT");
      } catch (const SqliteError&) {
        db->exec("ROLLBACK");
        throw;
      }
      return imported;
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<StoredCatalogueSize> stored_catalogue_size() override {
    const std::scoped_lock lock(read_mutex_);
    try {
      // One read, so that the two agree.
      Statement size = reader_db_->prepare(
          "SELECT (SELECT value FROM counters WHERE name = 'catalogue_products'), "
          "EXISTS (SELECT 1 FROM settings WHERE name = 'catalogue' AND value = 'imported')");
      if (!size.step()) return StoreFailure{"the catalogue's size is not kept"};
      return StoredCatalogueSize{.imported = size.column_int(1) != 0,
                                 .products = static_cast<std::uint64_t>(size.column_int(0))};
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  std::optional<StoreFailure> replace_catalogue(const CatalogueSource& source) override {
    if (in_memory_) return std::nullopt;
    return write_and_wait([&source](WriterStatements& sql) {
      sql.clear_catalogue.fresh().run();
      std::int64_t kept = 0;
      const std::optional<std::string> fault = source([&](const CatalogueRecord& record) {
        bind_product(sql.upsert_product.fresh(), record);
        sql.upsert_product.run();
        ++kept;
      });
      // Thrown as the store's own failure, so that the transaction rolls back.
      if (fault) throw SqliteError(SQLITE_ABORT, *fault);
      sql.set_product_count.fresh().bind(1, kept).run();
      sql.mark_imported.fresh().run();
    });
  }

  void change_product(ProductChangeRecord change, ProductDone done) override {
    std::size_t bytes = 1024 + change.id.size() + change.delivery_id.size();
    for (const std::string& id : change.superseded_ids) bytes += id.size();
    if (change.record) {
      bytes += change.record->product.title.size() + change.record->product.image_url.size() +
               change.record->description.size();
    }
    struct Applied {
      ProductChangeRecord change;
      ProductChangeOutcome outcome = ProductChangeOutcome::applied;
    };
    auto shared = std::make_shared<Applied>(Applied{.change = std::move(change)});
    enqueue(WriteJob{.apply =
                         [shared](WriterStatements& sql) {
                           shared->outcome = apply_product_once(sql, shared->change);
                           return std::string();
                         },
                     .done =
                         [shared, done = std::move(done)](StoreResult<std::string> stored) {
                           if (!stored) return done(stored.failure());
                           done(shared->outcome);
                         },
                     .bytes = bytes});
  }

  void apply_checkout_event(CheckoutEventRecord record, CheckoutDone done) override {
    const std::size_t bytes = approximate_bytes(record.event) + record.delivery_id.size();
    struct Applied {
      CheckoutEventRecord record;
      std::optional<CheckoutRow> row;
    };
    auto shared = std::make_shared<Applied>(Applied{.record = std::move(record), .row = {}});
    enqueue(WriteJob{.apply =
                         [shared](WriterStatements& sql) {
                           shared->row = apply_once(sql, shared->record);
                           return std::string();
                         },
                     .done =
                         [shared, done = std::move(done)](StoreResult<std::string> stored) {
                           if (!stored) {
                             done(stored.failure());
                           } else {
                             done(std::move(shared->row));
                           }
                         },
                     .bytes = bytes});
  }

  void apply_order_event(OrderEventRecord record, const OrderSettings& settings, OrderScorer score,
                         OrderDone done) override {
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
                           shared->row = apply_order_once(sql, shared->record, shared->settings,
                                                          shared->score);
                           return std::string();
                         },
                     .done =
                         [shared, done = std::move(done)](StoreResult<std::string> stored) {
                           if (!stored) return done(stored.failure());
                           if (!shared->row) return done(StoreFailure{"the order is not kept"});
                           done(std::move(*shared->row));
                         },
                     .bytes = bytes});
  }

  void apply_whatsapp_updates(WhatsAppUpdates updates, CountDone done) override {
    std::size_t bytes = 256;
    for (const WhatsAppStatusUpdate& status : updates.statuses) {
      bytes += 64 + status.wamid.size() + status.error.size();
    }
    for (const WhatsAppOptOut& opt_out : updates.opt_outs) bytes += 64 + opt_out.phone.size();
    struct Applied {
      WhatsAppUpdates updates;
      std::size_t changed = 0;
    };
    auto shared = std::make_shared<Applied>(Applied{.updates = std::move(updates), .changed = 0});
    enqueue(WriteJob{.apply =
                         [shared](WriterStatements& sql) {
                           const WhatsAppTable::Applied applied =
                               sql.whatsapp.apply(shared->updates);
                           for (const std::string& phone : applied.stopped) {
                             sql.outbox.stop_phone(phone);
                           }
                           shared->changed = applied.changed;
                           return std::string();
                         },
                     .done =
                         [shared, done = std::move(done)](StoreResult<std::string> stored) {
                           if (!stored) return done(stored.failure());
                           done(shared->changed);
                         },
                     .bytes = bytes});
  }

  StoreResult<bool> phone_opted_out(std::string_view phone) override {
    return read([&] { return reader_whatsapp_.opted_out(phone); });
  }

  StoreResult<std::optional<WhatsAppOptOut>> whatsapp_opt_out(std::string_view phone) override {
    return read([&] { return reader_whatsapp_.opt_out(phone); });
  }

  StoreResult<std::optional<WhatsAppStatusUpdate>> whatsapp_status(
      std::string_view wamid) override {
    return read([&] { return reader_whatsapp_.status(wamid); });
  }

  StoreResult<ImportedOrders> import_orders(const std::vector<OrderEvent>& events,
                                            const OrderSettings& settings, const OrderScorer& score,
                                            std::int64_t now) override {
    ImportedOrders imported;
    // A failed commit rolls every row back; the counts are then not used.
    const std::optional<StoreFailure> failed = write_and_wait([&](WriterStatements& sql) {
      imported = ImportedOrders{};
      for (const OrderEvent& event : events) {
        const OrderTable::Applied order = sql.orders.apply(event, settings, now, score);
        if (order.changed) ++imported.orders;
        if (order.outcome_changed && is_labelled(order.row.outcome)) ++imported.outcomes;
      }
      sql.count_outcome.fresh().bind(1, static_cast<std::int64_t>(imported.outcomes)).run();
    });
    if (failed) return *failed;
    return imported;
  }

  StoreResult<std::size_t> settle_orders(std::int64_t now,
                                         std::int64_t settle_after_seconds) override {
    try {
      // Most rounds find nothing due: they need not take the write lock.
      const std::scoped_lock lock(read_mutex_);
      if (!reader_orders_.any_due(now, settle_after_seconds)) return std::size_t{0};
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
    std::size_t settled = 0;
    const std::optional<StoreFailure> failed = write_and_wait([&](WriterStatements& sql) {
      settled = sql.orders.settle_due(now, settle_after_seconds);
      sql.count_outcome.fresh().bind(1, static_cast<std::int64_t>(settled)).run();
    });
    if (failed) return *failed;
    return settled;
  }

  StoreResult<OrderPage> orders(const OrderQuery& query) override {
    const std::scoped_lock lock(read_mutex_);
    try {
      return reader_orders_.list(query);
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::optional<OrderRow>> order(std::string_view id_or_name) override {
    const std::scoped_lock lock(read_mutex_);
    try {
      return reader_orders_.find_named(id_or_name);
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::vector<OrderRow>> all_orders() override {
    const std::scoped_lock lock(read_mutex_);
    try {
      return reader_orders_.all();
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::vector<OrderRow>> orders_placed_after(std::int64_t since) override {
    const std::scoped_lock lock(read_mutex_);
    try {
      return reader_orders_.placed_after(since);
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::uint64_t> outcomes_recorded() override {
    const std::scoped_lock lock(read_mutex_);
    try {
      return static_cast<std::uint64_t>(
          reader_db_->query_int("SELECT value FROM counters WHERE name = 'outcomes_recorded'"));
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  std::optional<StoreFailure> keep_model(std::string model_json, std::int64_t trained_at) override {
    return write_and_wait([&](WriterStatements& sql) {
      sql.insert_model.fresh().bind(1, trained_at).bind(2, model_json).run();
    });
  }

  StoreResult<std::optional<std::string>> kept_model() override {
    const std::scoped_lock lock(read_mutex_);
    try {
      Statement newest =
          reader_db_->prepare("SELECT model FROM rto_models ORDER BY id DESC LIMIT 1");
      if (!newest.step()) return std::optional<std::string>();
      return std::optional<std::string>(newest.column_text(0));
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::size_t> abandon_overdue(
      std::int64_t now, std::int64_t abandon_after_seconds,
      const std::function<RiskAssessment(const CheckoutRow&)>& assess,
      const std::vector<SequenceStep>& sequence) override {
    try {
      // Most rounds find nothing due: they need not take the write lock.
      const std::scoped_lock lock(read_mutex_);
      if (!reader_checkouts_.any_open_since(now - abandon_after_seconds)) return std::size_t{0};
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
    std::size_t abandoned = 0;
    const std::optional<StoreFailure> failed = write_and_wait([&](WriterStatements& sql) {
      const std::vector<CheckoutRow> overdue =
          sql.checkouts.open_since(now - abandon_after_seconds);
      for (const CheckoutRow& row : overdue) {
        const CheckoutRow abandoned_row = abandon_checkout(row, now);
        sql.checkouts.put(abandoned_row);
        sql.outbox.plan(abandoned_row, sequence, now);
        insert_assessment(sql,
                          {.assessment = assess(abandoned_row), .delivery_id = {}, .answer = {}});
      }
      abandoned = overdue.size();
    });
    if (failed) return *failed;
    return abandoned;
  }

  StoreResult<std::vector<CheckoutRow>> checkouts(std::optional<CheckoutState> state,
                                                  std::size_t limit) override {
    const std::scoped_lock lock(read_mutex_);
    try {
      return reader_checkouts_.list(state, limit);
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<RecoveryAnalytics> recovery_analytics() override {
    const std::scoped_lock lock(read_mutex_);
    try {
      // The figures are a row per currency, read again only when something committed.
      const std::int64_t version = data_version();
      if (!analytics_ || analytics_version_ != version) {
        analytics_ = reader_checkouts_.analytics();
        analytics_->order_totals_by_currency = reader_orders_.totals_by_currency();
        analytics_->sequence = reader_outbox_.figures();
        analytics_version_ = version;
      }
      return *analytics_;
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::size_t> prune_checkouts(std::int64_t cutoff) override {
    std::size_t pruned = 0;
    for (;;) {
      std::size_t batch = 0;
      const std::optional<StoreFailure> failed = write_and_wait(
          [&](WriterStatements& sql) { batch = sql.checkouts.prune(cutoff, kPruneBatch); });
      if (failed) return *failed;
      pruned += batch;
      if (batch < kPruneBatch) return pruned;
    }
  }

  StoreResult<std::vector<DueStep>> due_steps(std::int64_t now, std::size_t limit) override {
    const std::scoped_lock lock(read_mutex_);
    try {
      return reader_outbox_.due(now, limit);
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  StoreResult<std::size_t> skip_earlier_steps(const std::string& token, int step) override {
    std::size_t skipped = 0;
    const std::optional<StoreFailure> failed = write_and_wait(
        [&](WriterStatements& sql) { skipped = sql.outbox.skip_earlier(token, step); });
    if (failed) return *failed;
    return skipped;
  }

  StoreResult<bool> claim_step(std::int64_t id, std::int64_t now,
                               const std::string& owner) override {
    bool claimed = false;
    const std::optional<StoreFailure> failed =
        write_and_wait([&](WriterStatements& sql) { claimed = sql.outbox.claim(id, now, owner); });
    if (failed) return *failed;
    return claimed;
  }

  std::optional<StoreFailure> finish_step(std::int64_t id, const StepResult& result) override {
    return write_and_wait([&](WriterStatements& sql) { sql.outbox.finish(id, result); });
  }

  StoreResult<std::string> keep_checkout_code(const std::string& token, const std::string& code,
                                              std::int64_t now) override {
    std::string kept;
    const std::optional<StoreFailure> failed = write_and_wait(
        [&](WriterStatements& sql) { kept = sql.outbox.keep_code(token, code, now); });
    if (failed) return *failed;
    return kept;
  }

  StoreResult<std::size_t> fail_interrupted_steps(
      const std::function<bool(const std::string&)>& owner_alive) override {
    std::size_t failed_steps = 0;
    const std::optional<StoreFailure> failed = write_and_wait(
        [&](WriterStatements& sql) { failed_steps = sql.outbox.fail_interrupted(owner_alive); });
    if (failed) return *failed;
    return failed_steps;
  }

  StoreResult<std::optional<CheckoutMessages>> checkout_messages(
      const std::string& token) override {
    const std::scoped_lock lock(read_mutex_);
    try {
      std::optional<CheckoutMessages> messages;
      std::optional<CheckoutRow> row = reader_checkouts_.find(token);
      if (!row || is_early(row->state)) return messages;
      messages = CheckoutMessages{.row = std::move(*row),
                                  .code = reader_outbox_.code_of(token),
                                  .steps = reader_outbox_.steps_of(token)};
      return messages;
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

  std::vector<StoreSnapshot> list_snapshots() override {
    const std::scoped_lock lock(read_mutex_);
    refresh(WithRecent::no);
    return cache_.snapshots;
  }

  StoreResult<AssessmentPage> assessments(std::size_t limit,
                                          std::optional<std::uint64_t> before) override {
    const std::scoped_lock lock(read_mutex_);
    try {
      Statement rows =
          reader_db_->prepare(std::string("SELECT ") + std::string(kAssessmentColumns) +
                              " FROM assessments WHERE id < ?1 ORDER BY id DESC "
                              "LIMIT ?2");
      const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      rows.bind(1, static_cast<std::int64_t>(std::min(before.value_or(max), max)));
      rows.bind(2, static_cast<std::int64_t>(limit) + 1);
      AssessmentPage page;
      std::int64_t last_id = 0;
      while (rows.step()) {
        if (page.items.size() == limit) {
          page.next_before = static_cast<std::uint64_t>(last_id);
          break;
        }
        last_id = rows.column_int(0);
        page.items.push_back(cut_for_display(assessment_row(rows)));
      }
      return page;
    } catch (const SqliteError& e) {
      return StoreFailure{e.what()};
    }
  }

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

  static std::string insert_assessment(WriterStatements& sql, const AssessmentRecord& record) {
    if (!record.delivery_id.empty()) {
      Statement& seen = sql.find_delivery.fresh().bind(1, record.delivery_id);
      std::optional<std::string> first_answer;
      if (seen.step()) first_answer = seen.column_text(0);
      seen.reset();
      if (first_answer) return std::move(*first_answer);
    }
    const RiskAssessment& a = record.assessment;
    const bool high_risk = is_high_risk(a);
    const std::int64_t now = unix_seconds_now();
    sql.insert_assessment.fresh()
        .bind(1, now)
        .bind(2, a.checkout_id)
        .bind(3, a.risk_score_pct)
        .bind(4, a.risk_category)
        .bind(5, text_list_json(a.reasons))
        .bind(6, a.recommended_action)
        .bind(7, a.whatsapp_recovery_message)
        .bind(8, std::int64_t{high_risk})
        .run();
    (high_risk ? sql.count_high_risk : sql.count_low_risk).fresh().run();
    if (!record.delivery_id.empty()) remember_delivery(sql, record.delivery_id, record.answer, now);
    return record.answer;
  }

  // Applies a checkout event unless its delivery id was seen; the row as it now stands.
  static std::optional<CheckoutRow> apply_once(WriterStatements& sql,
                                               const CheckoutEventRecord& record) {
    if (!record.delivery_id.empty()) {
      Statement& seen = sql.find_delivery.fresh().bind(1, record.delivery_id);
      const bool repeated = seen.step();
      seen.reset();
      if (repeated) return sql.checkouts.named_by(record.event);
      // The row's data is the answer; the id alone marks the delivery as applied.
      remember_delivery(sql, record.delivery_id, {}, record.received_at);
    }
    std::optional<CheckoutRow> row = sql.checkouts.apply(record.event, record.received_at);
    const auto* order = std::get_if<OrderFacts>(&record.event);
    sql.outbox.follow(row, order != nullptr ? order->discount_codes : std::vector<std::string>());
    return row;
  }

  // Applies an order's news unless its delivery id was seen; the order as it now stands.
  static std::optional<OrderRow> apply_order_once(WriterStatements& sql,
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
    if (record.completes_checkout) {
      sql.outbox.follow(
          sql.checkouts.apply(CheckoutEvent(*record.completes_checkout), record.received_at),
          record.completes_checkout->discount_codes);
    }
    const OrderTable::Applied order =
        sql.orders.apply(record.event, settings, record.received_at, score);
    if (order.outcome_changed && is_labelled(order.row.outcome)) {
      sql.count_outcome.fresh().bind(1, std::int64_t{1}).run();
    }
    return order.row;
  }

  // Applies a product change unless its delivery id was seen or the product changed later.
  static ProductChangeOutcome apply_product_once(WriterStatements& sql,
                                                 const ProductChangeRecord& change) {
    if (!change.delivery_id.empty()) {
      Statement& seen = sql.find_delivery.fresh().bind(1, change.delivery_id);
      const bool repeated = seen.step();
      seen.reset();
      if (repeated) return ProductChangeOutcome::repeated;
      remember_delivery(sql, change.delivery_id, {}, change.received_at);
    }
    if (!is_applicable(sql.product_versions.find(change.id), change.kind, change.changed_at)) {
      return ProductChangeOutcome::older;
    }
    sql.product_versions.record(change.id, change.kind, change.changed_at, change.received_at);
    // The catalogue of a store in memory lives in the engine's index only.
    if (sql.caps) return ProductChangeOutcome::applied;
    std::int64_t difference = 0;
    const auto remove = [&](const std::string& id) {
      sql.remove_product.fresh().bind(1, id).run();
      difference -= sqlite3_changes(sql.db.handle());
    };
    for (const std::string& id : change.superseded_ids) remove(id);
    if (change.record) {
      Statement& kept = sql.product_kept.fresh().bind(1, change.record->product.id);
      if (!kept.step()) ++difference;
      kept.reset();
      bind_product(sql.upsert_product.fresh(), *change.record);
      sql.upsert_product.run();
    } else {
      remove(change.id);
    }
    if (difference != 0) sql.count_products.fresh().bind(1, difference).run();
    return ProductChangeOutcome::applied;
  }

  static void insert_snapshot(WriterStatements& sql, const StoreSnapshot& s) {
    sql.insert_snapshot.fresh()
        .bind(1, s.snapshot_id)
        .bind(2, s.store_domain)
        .bind(3, static_cast<std::int64_t>(s.total_products_backed_up))
        .bind(4, static_cast<std::int64_t>(s.total_orders_backed_up))
        .bind(5, static_cast<std::int64_t>(s.archive_size_bytes))
        .bind(6, s.sha256_hash)
        .bind(7, s.created_at)
        .run();
    if (!sql.caps) return;
    MemoryCaps& caps = *sql.caps;
    Statement& rest = caps.insert_receipt_rest.fresh()
                          .bind(1, static_cast<std::int64_t>(s.total_checkouts_backed_up))
                          .bind(2, static_cast<std::int64_t>(s.total_assessments_backed_up))
                          .bind(3, std::int64_t{s.encrypted})
                          .bind(4, s.location)
                          .bind(5, s.status);
    if (s.total_shopify_products_backed_up) {
      rest.bind(6, static_cast<std::int64_t>(*s.total_shopify_products_backed_up));
    }
    rest.run();
  }

  // Marks the delivery applied, with the answer its retries get. In memory the oldest are
  // then forgotten first until both bounds hold (the new one too, when its answer is larger
  // than the byte bound on its own).
  static void remember_delivery(WriterStatements& sql, std::string_view id, std::string_view answer,
                                std::int64_t received_at) {
    sql.insert_delivery.fresh().bind(1, id).bind(2, answer).bind(3, received_at).run();
    if (!sql.caps) return;
    Statement& forget = sql.caps->forget_oldest_delivery;
    do {
      forget.fresh()
          .bind(1, static_cast<std::int64_t>(kRememberedDeliveries))
          .bind(2, static_cast<std::int64_t>(kRememberedDeliveryBytes))
          .run();
    } while (forget.changes() > 0);
  }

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

  void enqueue(WriteJob job) {
    if (in_memory_) return write_now(std::move(job));
    std::optional<StoreFailure> refused;
    {
      const std::scoped_lock lock(queue_mutex_);
      if (stopping_) {
        refused = StoreFailure{"the store is closing"};
      } else if (queued_bytes_ + job.bytes > kMaxQueuedBytes) {
        refused = StoreFailure{"too many changes are waiting to be written"};
      } else {
        queued_bytes_ += job.bytes;
        queue_.push_back(std::move(job));
      }
    }
    if (refused) {
      job.done(std::move(*refused));
      return;
    }
    wake_.notify_one();
  }

  // In memory there is no disk to wait for, and so nothing to share a commit with: the change
  // is applied on the caller's thread, under the lock the reads take.
  void write_now(WriteJob job) {
    std::string answer;
    std::optional<StoreFailure> failed;
    {
      const std::scoped_lock lock(read_mutex_);
      failed = in_transaction([&] { answer = job.apply(*sql_); });
      ++memory_version_;
    }
    if (failed) return job.done(std::move(*failed));
    job.done(std::move(answer));
  }

  // Expects read_mutex_. A value that differs from the last whenever something committed in
  // between. SQLite's data_version counts other connections' commits only, and in memory the
  // one connection makes them all.
  std::int64_t data_version() {
    if (in_memory_) return memory_version_;
    return reader_db_->query_int("PRAGMA data_version");
  }

  void write_loop() {
    SteadyClock::time_point last_flush = SteadyClock::now();
    SteadyClock::time_point last_expiry{};
    for (;;) {
      std::vector<WriteJob> batch;
      bool stop = false;
      {
        std::unique_lock lock(queue_mutex_);
        wake_.wait_for(lock, kSearchFlushInterval, [&] { return !queue_.empty() || stopping_; });
        batch.swap(queue_);
        queued_bytes_ = 0;
        stop = stopping_;
      }
      if (!batch.empty()) commit(batch);
      const SteadyClock::time_point now = SteadyClock::now();
      if (stop || now - last_flush >= kSearchFlushInterval) {
        flush_searches();
        last_flush = now;
      }
      if (last_expiry == SteadyClock::time_point{} || now - last_expiry >= kExpiryInterval) {
        expire_deliveries();
        last_expiry = now;
      }
      if (stop) return;
    }
  }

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

  void commit(std::vector<WriteJob>& batch) {
    std::vector<std::string> answers(batch.size());
    const std::optional<StoreFailure> failed = in_transaction([&] {
      for (std::size_t i = 0; i < batch.size(); ++i) answers[i] = batch[i].apply(*sql_);
    });
    if (!failed) {
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(answers[i]));
      return;
    }
    if (batch.size() == 1) {
      batch.front().done(*failed);
      return;
    }
    // One change that cannot be stored must not take the others down with it.
    for (WriteJob& job : batch) {
      std::string answer;
      const std::optional<StoreFailure> alone = in_transaction([&] { answer = job.apply(*sql_); });
      if (alone) {
        job.done(*alone);
      } else {
        job.done(std::move(answer));
      }
    }
  }

  void flush_searches() {
    if (pending_searches_.load() == 0) return;
    // Held from taking the count to the commit, so a reader never counts a search twice
    // (pending and stored) or not at all.
    const std::scoped_lock lock(read_mutex_);
    const std::uint64_t count = pending_searches_.exchange(0);
    const std::optional<StoreFailure> failed = in_transaction(
        [&] { sql_->count_searches.fresh().bind(1, static_cast<std::int64_t>(count)).run(); });
    if (failed) pending_searches_ += count;
  }

  void expire_deliveries() {
    in_transaction([&] {
      sql_->expire_deliveries.fresh().bind(1, unix_seconds_now() - kDeliveryRetentionSeconds).run();
      // Kept as long as the delivery ids: a retried checkout still finds its early order.
      sql_->checkouts.expire_early(unix_seconds_now() - kDeliveryRetentionSeconds);
      // And a deleted product stays deleted against them.
      sql_->product_versions.expire(unix_seconds_now() - kDeliveryRetentionSeconds);
    });
  }

  // Expects read_mutex_. Rereads the figures when anything committed since the last read (the
  // recent list only when asked for: a glance at the counters stays cheap on a large store);
  // a failed read keeps the last figures.
  void refresh(WithRecent with_recent) {
    try {
      const std::int64_t version = data_version();
      const bool needs_recent = with_recent == WithRecent::yes && !cache_.has_recent;
      if (version == cache_.data_version && !needs_recent) return;
      Cache fresh;
      fresh.data_version = version;
      // A recent list once read is kept up to date: the rows added since are all it reads.
      fresh.has_recent = with_recent == WithRecent::yes || cache_.has_recent;
      reader_db_->exec("BEGIN");
      try {
        read_figures(fresh, cache_);
        reader_db_->exec("COMMIT");
      } catch (const SqliteError&) {
        reader_db_->exec("ROLLBACK");
        throw;
      }
      // What is still current is moved over only now that nothing can fail.
      if (fresh.has_recent && cache_.has_recent) {
        std::vector<RiskAssessment>& recent = fresh.figures.recent_assessments;
        for (RiskAssessment& kept : cache_.figures.recent_assessments) {
          if (recent.size() == kRecentLimit) break;
          recent.push_back(std::move(kept));
        }
      }
      if (fresh.newest_snapshot == cache_.newest_snapshot) {
        fresh.snapshots = std::move(cache_.snapshots);
      }
      fresh.figures.store_snapshots_count = fresh.snapshots.size();
      cache_ = std::move(fresh);
    } catch (const SqliteError&) {
    }
  }

  // Expects read_mutex_, inside a read transaction: the figures into `cache`, of the lists
  // only the assessments added since `previous` was read, and the receipts if any was.
  void read_figures(Cache& cache, const Cache& previous) {
    Statement& counters = figure_sql_.counters.fresh();
    while (counters.step()) {
      const std::string name = counters.column_text(0);
      const auto value = static_cast<std::uint64_t>(counters.column_int(1));
      if (name == "searches_executed") cache.figures.total_searches_executed = value;
      if (name == "carts_intercepted") cache.figures.total_abandoned_carts_intercepted = value;
      if (name == "cod_blocked") cache.figures.high_risk_cod_blocked = value;
    }
    counters.reset();
    if (cache.has_recent) {
      const std::int64_t after = previous.has_recent ? previous.newest_assessment : 0;
      Statement& newer = figure_sql_.newer_assessments.fresh().bind(1, after).bind(
          2, static_cast<std::int64_t>(kRecentLimit));
      std::vector<RiskAssessment>& recent = cache.figures.recent_assessments;
      cache.newest_assessment = after;
      while (newer.step()) {
        if (recent.empty()) cache.newest_assessment = newer.column_int(0);
        recent.push_back(cut_for_display(assessment_row(newer)));
      }
      newer.reset();
    }
    Statement& newest = figure_sql_.newest_snapshot.fresh();
    cache.newest_snapshot = newest.step() ? newest.column_int(0) : 0;
    newest.reset();
    if (cache.newest_snapshot == previous.newest_snapshot) return;
    Statement& snapshots = figure_sql_.snapshots.fresh();
    snapshots.bind(1, static_cast<std::int64_t>(kMaxSnapshots));
    while (snapshots.step()) {
      cache.snapshots.push_back(StoreSnapshot{
          .snapshot_id = snapshots.column_text(0),
          .store_domain = snapshots.column_text(1),
          .total_products_backed_up = static_cast<std::uint64_t>(snapshots.column_int(2)),
          .total_orders_backed_up = static_cast<std::uint64_t>(snapshots.column_int(3)),
          .archive_size_bytes = static_cast<std::uint64_t>(snapshots.column_int(4)),
          .sha256_hash = snapshots.column_text(5),
          .created_at = snapshots.column_text(6),
          // The receipts table keeps the first seven fields; the vault (or, in memory,
          // receipt_rest) keeps the rest.
          .total_checkouts_backed_up = 0,
          .total_assessments_backed_up = 0,
          .encrypted = false,
          .location = {},
          .status = {},
          .total_shopify_products_backed_up = std::nullopt,
      });
      if (in_memory_) {
        StoreSnapshot& receipt = cache.snapshots.back();
        receipt.total_checkouts_backed_up = static_cast<std::uint64_t>(snapshots.column_int(7));
        receipt.total_assessments_backed_up = static_cast<std::uint64_t>(snapshots.column_int(8));
        receipt.encrypted = snapshots.column_int(9) != 0;
        receipt.location = snapshots.column_text(10);
        receipt.status = snapshots.column_text(11);
        if (!snapshots.column_is_null(12)) {
          receipt.total_shopify_products_backed_up =
              static_cast<std::uint64_t>(snapshots.column_int(12));
        }
      }
    }
    snapshots.reset();
  }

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

std::string folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path().string() : std::string(".");
}

// Why the open failed, in words for the merchant.
std::string open_reason(const SqliteError& e) {
  switch (e.code()) {
    case SQLITE_NOTADB:
      return "it is not an SQLite database";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "it is locked by another program (waited " + std::to_string(kBusyTimeoutMs / 1000) +
             " s)";
    case SQLITE_CORRUPT:
      return "it is damaged (" + std::string(e.what()) + ")";
    default:
      return sqlite::describe(e);
  }
}

// A write that failed without saying why (SQLite does not always keep the errno): the two
// causes that are common and can be seen from here.
std::string write_failure(const SqliteError& e, const std::filesystem::path& path) {
  if (e.code() != SQLITE_IOERR && e.code() != SQLITE_FULL) return open_reason(e);
  struct statvfs space {};
  if (::statvfs(folder_of(path).c_str(), &space) == 0 &&
      static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < 64 * 1024) {
    return "disk full";
  }
  rlimit limit{};
  if (e.system_errno() != ENOSPC && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    return "the file size limit is reached (ulimit -f " + std::to_string(limit.rlim_cur / 1024) +
           " KiB)";
  }
  return open_reason(e);
}

// The log and its index are created beside the file: a folder that refuses new files refuses
// the store, whatever the file's own permissions.
std::optional<std::string> folder_problem(const std::filesystem::path& path) {
  if (::access(folder_of(path).c_str(), W_OK | X_OK) == 0) return std::nullopt;
  if (errno == EROFS) return "read-only folder (the file system is mounted read-only)";
  if (errno == EACCES || errno == EPERM) {
    return "read-only folder: permission denied to create its -wal and -shm files beside it";
  }
  return std::nullopt;
}

std::string create_failure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "disk full: it cannot be created";
    case EROFS:
      return "read-only folder (the file system is mounted read-only): it cannot be created";
    case EACCES:
    case EPERM:
      return "read-only folder: permission denied to create it";
    default:
      return std::string("cannot create it: ") + std::strerror(error);
  }
}

// Creates the folder and an empty file readable by its owner only: the store holds
// shoppers' names and phone numbers.
std::optional<std::string> create_missing(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) return "it is a directory";
  if (std::filesystem::exists(status)) return std::nullopt;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      return "cannot create its folder: " + (error == std::errc::permission_denied
                                                 ? std::string("permission denied")
                                                 : error.message());
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) return create_failure(errno);
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

// Checks the file without writing to it, then migrates it and turns on the write-ahead log.
std::optional<std::string> prepare_store(Database& db, StoreCheck check_scope) {
  if (db.read_only()) return "permission denied: no permission to write it";
  const std::int64_t version = db.query_int("PRAGMA user_version");
  if (version > kStoreSchemaVersion) {
    return "its schema version " + std::to_string(version) + " is newer than this program's (" +
           std::to_string(kStoreSchemaVersion) + ")";
  }
  // A new file has no tables yet: quick_check of the whole (empty) file.
  const bool whole = check_scope == StoreCheck::whole_file || version < kStoreSchemaVersion;
  std::vector<const char*> checks{"PRAGMA quick_check(counters)", "PRAGMA quick_check(snapshots)"};
  if (check_scope == StoreCheck::catalogue_tables) {
    checks.push_back("PRAGMA quick_check(catalogue_products)");
  }
  if (whole) checks = {"PRAGMA quick_check"};
  for (const char* pragma : checks) {
    const std::string check = db.query_text(pragma);
    if (check != "ok") return "it failed its integrity check (" + check + ")";
  }
  if (db.query_text("PRAGMA journal_mode = WAL") != "wal") {
    return "it cannot use a write-ahead log";
  }
  const auto ours = static_cast<std::int64_t>(store_schema::kApplicationId);
  if (version == kStoreSchemaVersion && db.query_int("PRAGMA application_id") == ours) {
    return std::nullopt;
  }
  db.exec("BEGIN IMMEDIATE");
  try {
    const auto migrations = store_schema::migrations();
    // Read again inside the transaction: another process may have migrated meanwhile.
    for (auto v = db.query_int("PRAGMA user_version"); v < kStoreSchemaVersion; ++v) {
      db.exec(migrations[static_cast<std::size_t>(v)]);
      db.exec(("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
    }
    // A header field, not a schema change: files made before it are adopted here, once.
    db.exec(("PRAGMA application_id = " + std::to_string(ours)).c_str());
    db.exec("COMMIT");
  } catch (const SqliteError&) {
    // SQLite may have rolled back already (a full disk does): the first failure is the cause.
    try {
      db.exec("ROLLBACK");
    } catch (const SqliteError&) {
    }
    throw;
  }
  return std::nullopt;
}

static_assert(kStoreSchemaVersion == 12, "add the new migration and its test from an old file");
static_assert(CartInterceptor::kRecentLimit == Ledger::kRecentLimit);
static_assert(SnapshotVault::kMaxSnapshots == Ledger::kMaxSnapshots);

}  // namespace

std::unique_ptr<Ledger> make_memory_ledger() {
  auto db = std::make_unique<Database>(":memory:");
  // Sorts, statement journals and temporary tables in memory as well: without a file nothing
  // is written to disk.
  db->exec("PRAGMA temp_store = MEMORY");
  for (const char* migration : store_schema::migrations()) db->exec(migration);
  db->exec(memory_tables().c_str());
  return std::make_unique<SqliteLedger>(":memory:", std::move(db), nullptr);
}

OpenedLedger open_sqlite_ledger(const std::string& path, StoreCheck check_scope) {
  const auto refuse = [&](const std::string& reason) {
    return OpenedLedger{.ledger = nullptr,
                        .error = "the store \"" + path + "\" cannot be used: " + reason};
  };
  if (std::string problem = store_file::special_name_problem(path); !problem.empty()) {
    return refuse(problem);
  }
  // Looked at before anything opens it for writing: another program's file, or one of a newer
  // version, is left exactly as it was.
  const store_file::Inspection inspection = store_file::inspect(path, kStoreSchemaVersion);
  if (inspection.verdict == store_file::Verdict::refused) return refuse(inspection.reason);
  const bool creating = inspection.verdict == store_file::Verdict::absent;
  if (!creating) {
    if (std::optional<std::string> problem = folder_problem(path)) return refuse(*problem);
  }
  if (std::optional<std::string> problem = create_missing(path)) return refuse(*problem);
  // A creation that fails leaves nothing behind: no empty file to be mistaken for a store.
  const auto undo_creation = [&] {
    if (!creating) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
  };
  try {
    auto writer_db = open_connection(path);
    if (std::optional<std::string> problem = prepare_store(*writer_db, check_scope)) {
      writer_db.reset();
      undo_creation();
      return refuse(*problem);
    }
    writer_db->exec("PRAGMA synchronous = FULL");
    // A write that fires the figures' triggers keeps a statement journal: in memory, not in a
    // temporary file written for every webhook.
    writer_db->exec("PRAGMA temp_store = MEMORY");
    auto reader_db = open_connection(path);
    return OpenedLedger{
        .ledger = std::make_unique<SqliteLedger>(path, std::move(writer_db), std::move(reader_db)),
        .error = {}};
  } catch (const SqliteError& e) {
    undo_creation();
    return refuse(write_failure(e, path));
  }
}

}  // namespace vantorell

#include "engine/engine.h"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "cart_interceptor/scorer.h"
#include "catalog/catalogue_file.h"
#include "search/catalogue.h"
#include "store/memory_ledger.h"
#include "store/sqlite_ledger.h"

namespace vantorell {
namespace {

constexpr std::string_view kAcknowledged = R"({"status":"ok"})";

}  // namespace

SuiteEngine::SuiteEngine(std::vector<Product> catalogue, std::unique_ptr<Ledger> ledger)
    : index_(std::make_unique<InvertedIndex>(build_index(std::move(catalogue)))),
      ledger_(std::move(ledger)) {}

SuiteEngine::SuiteEngine(std::vector<IndexEntry> catalogue, std::unique_ptr<Ledger> ledger)
    : index_(std::make_unique<InvertedIndex>(build_entry_index(std::move(catalogue)))),
      ledger_(std::move(ledger)) {}

std::vector<SearchHit> SuiteEngine::search(std::string_view query, std::size_t limit,
                                           SearchCounting counting) {
  if (counting == SearchCounting::counted) ledger_->count_searches(1);
  const std::shared_lock lock(index_mutex_);
  return index_->search(query, limit);
}

StoreResult<RiskAssessment> SuiteEngine::evaluate_cart(const ShopifyAbandonedCartPayload& payload) {
  RiskAssessment assessment = score_cart(payload);
  std::promise<StoreResult<std::string>> stored;
  ledger_->record_assessment(
      {.assessment = assessment, .delivery_id = {}, .answer = {}},
      [&stored](StoreResult<std::string> result) { stored.set_value(std::move(result)); });
  const StoreResult<std::string> result = stored.get_future().get();
  if (!result) return result.failure();
  return assessment;
}

StoreResult<RiskAssessment> SuiteEngine::assess_cart(
    const ShopifyAbandonedCartPayload& payload) const {
  return score_cart(payload);
}

void SuiteEngine::answer_delivery(const ShopifyAbandonedCartPayload& payload,
                                  std::string delivery_id, Ledger::AnswerDone done) {
  RiskAssessment assessment = score_cart(payload);
  std::string answer = write_assessment_compact(assessment);
  ledger_->record_assessment({.assessment = std::move(assessment),
                              .delivery_id = std::move(delivery_id),
                              .answer = std::move(answer)},
                             std::move(done));
}

void SuiteEngine::receive_checkout_event(CheckoutEvent event, std::string delivery_id,
                                         std::int64_t received_at, Ledger::AnswerDone done) {
  const bool answers_assessment = std::holds_alternative<CheckoutFacts>(event);
  // Kept apart from the ids of the suite's own deliveries, whose remembered answers they
  // would otherwise be taken for.
  if (!delivery_id.empty()) delivery_id.insert(0, "checkout-event:");
  ledger_->apply_checkout_event({.event = std::move(event),
                                 .delivery_id = std::move(delivery_id),
                                 .received_at = received_at},
                                [this, answers_assessment, done = std::move(done)](
                                    StoreResult<std::optional<CheckoutRow>> stored) {
                                  if (!stored) return done(stored.failure());
                                  if (!answers_assessment || !stored.value())
                                    return done(std::string(kAcknowledged));
                                  done(write_assessment_compact(checkout_assessment(
                                      *stored.value(), checkout_settings().discount_code)));
                                });
}

StoreResult<std::size_t> SuiteEngine::abandon_overdue_checkouts() {
  const CheckoutSettings settings = checkout_settings();
  return ledger_->abandon_overdue(unix_seconds_now(), settings.abandon_after_seconds,
                                  [&settings](const CheckoutRow& row) {
                                    return checkout_assessment(row, settings.discount_code);
                                  });
}

void SuiteEngine::start_abandoning_checkouts() {
  abandoner_ = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      // A failure (a full disk, a busy file) is retried on the next round: the rows stay open.
      abandon_overdue_checkouts();
      // Wakes early only to stop.
      wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  });
}

StoreResult<CheckoutList> SuiteEngine::checkouts(std::optional<CheckoutState> state,
                                                 std::size_t limit) const {
  StoreResult<std::vector<CheckoutRow>> rows = ledger_->checkouts(state, limit);
  if (!rows) return rows.failure();
  return CheckoutList{.rows = std::move(rows.value()),
                      .discount_code = checkout_settings().discount_code};
}

StoreResult<std::string> SuiteEngine::checkouts_json(std::optional<CheckoutState> state,
                                                     std::size_t limit) const {
  const StoreResult<CheckoutList> list = checkouts(state, limit);
  if (!list) return list.failure();
  JsonWriter out(JsonLayout::compact);
  write_checkout_list(out, list.value());
  return out.take();
}

StoreResult<RecoveryAnalytics> SuiteEngine::recovery_analytics() const {
  return ledger_->recovery_analytics();
}

StoreResult<std::string> SuiteEngine::recovery_analytics_json() const {
  const StoreResult<RecoveryAnalytics> analytics = recovery_analytics();
  if (!analytics) return analytics.failure();
  JsonWriter out(JsonLayout::compact);
  write_recovery_analytics(out, analytics.value());
  return out.take();
}

void SuiteEngine::set_checkout_settings(CheckoutSettings settings) {
  const std::scoped_lock lock(settings_mutex_);
  settings_ = std::move(settings);
}

CheckoutSettings SuiteEngine::checkout_settings() const {
  const std::scoped_lock lock(settings_mutex_);
  return settings_;
}

StoreResult<StoreSnapshot> SuiteEngine::create_snapshot(std::string_view store_domain,
                                                        std::string_view payload) {
  std::shared_ptr<const VaultSettings> vault;
  VaultUpload upload = VaultUpload::before_answer;
  {
    const std::scoped_lock lock(settings_mutex_);
    vault = vault_;
    upload = vault_upload_;
  }
  if (vault) {
    VaultResult<StoreSnapshot> kept =
        snapshot_store(*vault, store_domain,
                       upload == VaultUpload::in_background ? RemoteUpload::later
                                                            : RemoteUpload::now);
    if (!kept) return StoreFailure{kept.error()};
    if (vault->remote && upload == VaultUpload::in_background) {
      {
        const std::scoped_lock lock(settings_mutex_);
        upload_wanted_ = true;
      }
      upload_wake_.notify_one();
    }
    return ledger_->record_snapshot(std::move(kept.value()));
  }
  StoreSnapshot snapshot = take_snapshot(store_domain, payload);
  {
    const std::shared_lock lock(index_mutex_);
    snapshot.total_products_backed_up = index_->product_count();
  }
  const StoreResult<RecoveryAnalytics> checkouts = ledger_->recovery_analytics();
  if (!checkouts) return checkouts.failure();
  const RecoveryAnalytics& seen = checkouts.value();
  snapshot.total_orders_backed_up = seen.converted + seen.recovered;
  snapshot.total_checkouts_backed_up =
      seen.open + seen.abandoned + seen.converted + seen.recovered + seen.closed;
  snapshot.total_assessments_backed_up =
      ledger_->figures(WithRecent::no).total_abandoned_carts_intercepted;
  snapshot.status = std::string(kNothingStoredStatus);
  return ledger_->record_snapshot(std::move(snapshot));
}

void SuiteEngine::set_vault(std::shared_ptr<const VaultSettings> vault, VaultUpload upload) {
  const bool background = vault && vault->remote && upload == VaultUpload::in_background;
  {
    const std::scoped_lock lock(settings_mutex_);
    vault_ = vault;
    vault_upload_ = upload;
    upload_wanted_ = background;
  }
  if (!background || uploader_.joinable()) return;
  uploader_ = std::jthread([this, vault = std::move(vault)](std::stop_token stop) {
    std::unique_lock lock(settings_mutex_);
    while (!stop.stop_requested()) {
      upload_wake_.wait_for(lock, stop, std::chrono::minutes(1), [this] { return upload_wanted_; });
      if (stop.stop_requested()) return;
      upload_wanted_ = false;
      lock.unlock();
      // A failure (the service down) is tried again after the next snapshot or minute: the
      // snapshots wait in the folder meanwhile.
      const VaultResult<std::size_t> done = upload_pending(*vault);
      if (!done) std::fprintf(stderr, "error: snapshots not uploaded: %s\n", done.error().c_str());
      lock.lock();
    }
  });
}

std::optional<VaultResult<std::vector<StoreSnapshot>>> SuiteEngine::vault_snapshots() const {
  std::shared_ptr<const VaultSettings> vault;
  {
    const std::scoped_lock lock(settings_mutex_);
    vault = vault_;
  }
  if (!vault) return std::nullopt;
  return vault->folder.list();
}

void SuiteEngine::start_snapshotting(std::string domain, std::chrono::seconds period) {
  snapshotter_ = std::jthread([this, domain = std::move(domain), period](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The first after one period: the command line's own snapshot, if wanted, is `backup`.
    while (!wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
      // A failure (a full disk) is tried again at the next period; nothing is claimed.
      const StoreResult<StoreSnapshot> taken = create_snapshot(domain, {});
      if (!taken) std::fprintf(stderr, "error: scheduled snapshot not kept: %s\n",
                               taken.failure().reason.c_str());
    }
  });
}

SuiteFigures SuiteEngine::figures(WithRecent with_recent) const {
  std::uint64_t products = 0;
  {
    const std::shared_lock lock(index_mutex_);
    products = index_->product_count();
  }
  LedgerFigures recorded = ledger_->figures(with_recent);
  return SuiteFigures{
      .total_products_indexed = products,
      .total_searches_executed = recorded.total_searches_executed,
      .total_abandoned_carts_intercepted = recorded.total_abandoned_carts_intercepted,
      .high_risk_cod_blocked = recorded.high_risk_cod_blocked,
      .store_snapshots_count = recorded.store_snapshots_count,
      .recent_assessments = std::move(recorded.recent_assessments),
  };
}

InterceptorStats SuiteEngine::interceptor_stats() const {
  LedgerFigures recorded = ledger_->figures(WithRecent::yes);
  InterceptorStats stats;
  stats.total_abandoned_carts_intercepted = recorded.total_abandoned_carts_intercepted;
  stats.high_risk_cod_blocked = recorded.high_risk_cod_blocked;
  stats.recent_assessments = std::move(recorded.recent_assessments);
  return stats;
}

std::vector<StoreSnapshot> SuiteEngine::list_snapshots() const { return ledger_->list_snapshots(); }

StoreResult<AssessmentPage> SuiteEngine::assessments(std::size_t limit,
                                                     std::optional<std::uint64_t> before) const {
  return ledger_->assessments(limit, before);
}

void SuiteEngine::replace_catalogue(std::vector<Product> catalogue) {
  auto index = std::make_unique<InvertedIndex>(build_index(std::move(catalogue)));
  std::unique_ptr<InvertedIndex> old;
  {
    const std::unique_lock lock(index_mutex_);
    old = std::exchange(index_, std::move(index));
  }
  // The old index is freed here, outside the lock.
}

void SuiteEngine::upsert_product(Product product, std::string_view extra_terms) {
  const std::unique_lock lock(index_mutex_);
  index_->upsert_product(std::move(product), extra_terms);
}

bool SuiteEngine::remove_product(std::string_view id) {
  const std::unique_lock lock(index_mutex_);
  return index_->remove_product(id);
}

void SuiteEngine::change_product(ProductChange change, Ledger::AnswerDone done) {
  std::vector<std::string> removed = std::move(change.superseded_ids);
  if (!change.active) removed.push_back(std::move(change.inactive_id));
  auto applied = std::make_shared<ProductChange>(ProductChange{
      .active = std::move(change.active), .inactive_id = {}, .superseded_ids = removed});
  // The index follows the ledger, in the order the ledger stored the changes, and takes each
  // change whole under one lock.
  ledger_->change_products(
      std::move(removed), applied->active,
      [this, applied, done = std::move(done)](StoreResult<std::string> stored) {
        if (stored) {
          const std::unique_lock lock(index_mutex_);
          for (const std::string& id : applied->superseded_ids) index_->remove_product(id);
          if (applied->active) {
            IndexEntry entry = index_entry(*applied->active);
            index_->upsert_product(std::move(entry.product), entry.extra_terms);
          }
        }
        done(std::move(stored));
      });
}

namespace {

std::vector<IndexEntry> entries_of(const std::vector<CatalogueRecord>& records, bool after_demo) {
  std::vector<IndexEntry> entries;
  if (after_demo) {
    for (Product& product : demo_catalogue()) {
      entries.push_back({.product = std::move(product), .extra_terms = {}});
    }
  }
  for (const CatalogueRecord& record : records) entries.push_back(index_entry(record));
  return entries;
}

}  // namespace

std::shared_ptr<SuiteEngine> create_engine(std::optional<std::vector<CatalogueRecord>> imported) {
  if (!imported) return std::make_shared<SuiteEngine>(demo_catalogue(), make_memory_ledger());
  return std::make_shared<SuiteEngine>(entries_of(*imported, false), make_memory_ledger());
}

OpenedEngine open_engine(const std::string& store_path, StoreCheck check_scope,
                         std::optional<std::vector<CatalogueRecord>> imported) {
  OpenedLedger opened = open_sqlite_ledger(store_path, check_scope);
  if (!opened.ledger) return {.engine = nullptr, .error = std::move(opened.error)};
  std::vector<IndexEntry> entries;
  if (imported) {
    if (std::optional<StoreFailure> failed = opened.ledger->replace_catalogue(*imported)) {
      return {.engine = nullptr,
              .error = "the catalogue was not stored in \"" + store_path + "\": " + failed->reason};
    }
    entries = entries_of(*imported, false);
  } else {
    StoreResult<StoredCatalogue> stored = opened.ledger->stored_catalogue();
    if (!stored) {
      return {.engine = nullptr,
              .error = "the catalogue in \"" + store_path +
                       "\" cannot be read: " + stored.failure().reason};
    }
    entries = entries_of(stored.value().records, !stored.value().imported);
  }
  return {.engine = std::make_shared<SuiteEngine>(std::move(entries), std::move(opened.ledger)),
          .error = {}};
}

}  // namespace vantorell

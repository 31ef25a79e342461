// The engine: what every front end (console, dashboard, MCP, the receiver) works on.
//
// It owns what the capabilities share (the ledger where everything recorded is kept, in
// memory or in a store file; the settings; the background threads, started here and stopped
// when it goes) and hands out one object per capability, each with its own header:
//   catalogue()  the catalogue and its search, synonyms and sales   engine/catalogue_search.h
//   checkouts()  carts scored, checkouts and their recovery          engine/checkouts.h
//   orders()     orders and their risk: the model and its training  engine/orders.h
//   snapshots()  snapshots of the store and the vault               engine/snapshots.h
//   whatsapp()   WhatsApp sending, statuses and stops               engine/whatsapp_messaging.h
// A capability lives as long as the engine; every one is thread-safe and returns values,
// never references into its state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/catalogue_search.h"
#include "engine/checkouts.h"
#include "engine/engine_settings.h"
#include "engine/orders.h"
#include "engine/recovery_sender.h"
#include "engine/snapshots.h"
#include "engine/whatsapp_messaging.h"
#include "store/ledger.h"
#include "store/sqlite_ledger.h"

namespace vantorell {

// The figures of one moment, across the capabilities.
struct SuiteFigures {
  std::uint64_t total_products_indexed = 0;
  std::uint64_t total_searches_executed = 0;
  std::uint64_t total_abandoned_carts_intercepted = 0;
  std::uint64_t high_risk_cod_blocked = 0;
  std::uint64_t store_snapshots_count = 0;
  // Newest first; filled only when asked for (see figures()).
  std::vector<RiskAssessment> recent_assessments;
};

class SuiteEngine {
 public:
  // An engine over `catalogue` (indexed in the given order) that records into `ledger`.
  SuiteEngine(std::vector<Product> catalogue, std::unique_ptr<Ledger> ledger);
  // A merchant's catalogue, searched by `rules`.
  SuiteEngine(std::vector<IndexEntry> catalogue, std::unique_ptr<Ledger> ledger,
              const SearchRules& rules = merchant_search_rules());
  // The catalogue its ledger keeps, read later (CatalogueSearch::load_stored).
  struct StoredCatalogueLater {};
  SuiteEngine(std::unique_ptr<Ledger> ledger, StoredCatalogueLater);

  SuiteEngine(const SuiteEngine&) = delete;
  SuiteEngine& operator=(const SuiteEngine&) = delete;

  CatalogueSearch& catalogue() { return catalogue_; }
  const CatalogueSearch& catalogue() const { return catalogue_; }
  Checkouts& checkouts() { return checkouts_; }
  const Checkouts& checkouts() const { return checkouts_; }
  Orders& orders() { return orders_; }
  const Orders& orders() const { return orders_; }
  Snapshots& snapshots() { return snapshots_; }
  const Snapshots& snapshots() const { return snapshots_; }
  WhatsAppMessaging& whatsapp() { return whatsapp_; }
  const WhatsAppMessaging& whatsapp() const { return whatsapp_; }

  // Read by every capability from its next call on.
  void set_checkout_settings(CheckoutSettings settings) {
    settings_.set_checkout(std::move(settings));
  }
  CheckoutSettings checkout_settings() const { return settings_.checkout(); }
  void set_rto_settings(RtoSettings settings) { settings_.set_rto(std::move(settings)); }
  RtoSettings rto_settings() const { return settings_.rto(); }

  SuiteFigures figures(WithRecent with_recent) const;

  // The background work, each on a thread of its own, stopped with the engine.
  // The stored catalogue read and indexed (CatalogueSearch::load_stored), so that the front
  // ends serve meanwhile.
  void load_stored_catalogue_in_background();
  // Snapshots go to this vault from now on (Snapshots::set_vault); with a vault in object
  // storage uploaded in the background, the uploader starts here.
  void set_vault(std::shared_ptr<const VaultSettings> vault,
                 Snapshots::VaultUpload upload = Snapshots::VaultUpload::before_answer);
  // A snapshot of `domain` every `period`, the first after one period.
  void start_snapshotting(std::string domain, std::chrono::seconds period);
  // Once a second: abandons overdue checkouts, settles orders, retrains the order model when
  // due and drops the sales that left their window.
  void start_abandoning_checkouts();
  // Checkouts abandoned from now on have `settings`' sequence planned when their buyer may be
  // sent to, and a sender thread sends the steps that come due (every settings.tick_ms). Steps
  // left attempted by an earlier process are failed first: they are never sent twice.
  void start_sending(RecoverySenderSettings settings);

 private:
  // The capabilities come before the ledger, so that it is destroyed first: its writer's last
  // callbacks still reach them. Each is made over the ledger the constructor was given.
  EngineSettings settings_;
  CatalogueSearch catalogue_;
  Orders orders_;
  WhatsAppMessaging whatsapp_;
  Checkouts checkouts_;
  Snapshots snapshots_;

  // Fixed at construction; thread-safe itself.
  const std::unique_ptr<Ledger> ledger_;

  // Last, so that they stop before the ledger and the capabilities go.
  std::jthread abandoner_;
  std::jthread snapshotter_;
  std::jthread uploader_;
  std::jthread sender_;
  std::jthread catalogue_loader_;
};

// A ready engine recording in memory, over the imported catalogue or else the demo one.
std::shared_ptr<SuiteEngine> create_engine(
    std::optional<std::vector<CatalogueRecord>> imported = std::nullopt);

// The same over the store at `path` (see open_sqlite_ledger). An imported catalogue replaces
// the stored one (in one transaction); without one, the stored catalogue is used: the
// imported one, else the demo catalogue followed by the products webhooks added. On failure,
// nothing and the error line's text.
struct OpenedEngine {
  std::shared_ptr<SuiteEngine> engine;
  std::string error;
};
// When the stored catalogue is read and indexed: before open_engine returns; in the
// background, while the caller serves (a large catalogue takes seconds to index; one of at
// most 10,000 products is indexed at once all the same); or never, for a glance at the
// figures that searches nothing.
enum class CatalogueLoad { at_once, in_background, never };
OpenedEngine open_engine(const std::string& store_path, StoreCheck check_scope,
                         std::optional<std::vector<CatalogueRecord>> imported = std::nullopt,
                         CatalogueLoad load = CatalogueLoad::at_once);
// The same, with the catalogue imported from `source` (read as it is stored, so that a large
// file is never held as records), all or nothing.
OpenedEngine open_engine(const std::string& store_path, StoreCheck check_scope,
                         const Ledger::CatalogueSource& source, CatalogueLoad load);

}  // namespace vantorell

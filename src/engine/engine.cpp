/*
 * Builds the engine over a ledger, in memory or in a store file, and runs its background work. A
 * store is opened by open_engine, which replaces the kept catalogue when one is given, then by
 * engine_over, which decides when the stored catalogue is indexed. The periodic jobs each have a
 * std::jthread and sleep in a wait tied to its stop token, so destroying the engine ends the sleep
 * at once and joins the thread. Opening reports a failure in OpenedEngine, while the loader and
 * the snapshotter can only print theirs to stderr.
 */
#include "engine/engine.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <utility>

#include "search/catalogue.h"
#include "store/memory_ledger.h"
#include "store/sqlite_ledger.h"

namespace vantorell {

// Members are initialised in the order the class declares them, whatever the order written here.
// The ledger_ member is declared after the five capabilities, so the parameter still holds the
// ledger while they are made over it; declared earlier, it would leave them dereferencing a
// moved-from, null pointer.
SuiteEngine::SuiteEngine(std::vector<Product> catalogue, std::unique_ptr<Ledger> ledger)
    : catalogue_(*ledger, build_index(std::move(catalogue))),
      orders_(*ledger, settings_, catalogue_),
      whatsapp_(*ledger, settings_),
      checkouts_(*ledger, settings_, orders_, whatsapp_),
      snapshots_(*ledger, catalogue_),
      ledger_(std::move(ledger)) {}

SuiteEngine::SuiteEngine(std::vector<IndexEntry> catalogue, std::unique_ptr<Ledger> ledger,
                         const SearchRules& rules)
    : catalogue_(*ledger, build_entry_index(std::move(catalogue), rules)),
      orders_(*ledger, settings_, catalogue_),
      whatsapp_(*ledger, settings_),
      checkouts_(*ledger, settings_, orders_, whatsapp_),
      snapshots_(*ledger, catalogue_),
      ledger_(std::move(ledger)) {}

// The tag only selects this constructor. The stored catalogue still has to be loaded afterwards,
// as engine_over does, directly or through load_stored_catalogue_in_background.
SuiteEngine::SuiteEngine(std::unique_ptr<Ledger> ledger, StoredCatalogueLater)
    : catalogue_(*ledger, CatalogueSearch::StoredLater{}),
      orders_(*ledger, settings_, catalogue_),
      whatsapp_(*ledger, settings_),
      checkouts_(*ledger, settings_, orders_, whatsapp_),
      snapshots_(*ledger, catalogue_),
      ledger_(std::move(ledger)) {}

// The product count comes from the catalogue and the rest from a single ledger read. The
// assessments are moved out of that local result, not copied.
SuiteFigures SuiteEngine::figures(WithRecent with_recent) const {
  const std::uint64_t products = catalogue_.product_count();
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

void SuiteEngine::load_stored_catalogue_in_background() {
  catalogue_loader_ = std::jthread([this](std::stop_token stop) {
    // The engine's destructor joins this thread, so it waits until load_stored returns; the stop
    // token is passed on for that reason.
    const StoreResult<std::optional<std::size_t>> loaded = catalogue_.load_stored(stop);
    if (!loaded) {
      std::fprintf(stderr, "error: the catalogue cannot be read from the store: %s\n",
                   loaded.failure().reason.c_str());
    }
  });
}

void SuiteEngine::set_vault(std::shared_ptr<const VaultSettings> vault,
                            Snapshots::VaultUpload upload) {
  // The vault is passed as a copy of the pointer because it is moved into the thread below. A
  // thread is needed only when set_vault asks for background uploads, and at most one is started.
  const bool background = snapshots_.set_vault(vault, upload);
  if (!background || uploader_.joinable()) return;
  // The lambda owns a share of the vault, so the reference given to upload_until_stopped stays
  // valid for as long as the thread runs.
  uploader_ = std::jthread([this, vault = std::move(vault)](std::stop_token stop) {
    snapshots_.upload_until_stopped(stop, *vault);
  });
}

void SuiteEngine::start_snapshotting(std::string domain, std::chrono::seconds period) {
  snapshotter_ = std::jthread([this, domain = std::move(domain), period](std::stop_token stop) {
    // The mutex guards no data: it is local and exists because the condition variable needs a lock
    // to wait with. Nobody notifies `wake`, so a wait ends by timeout or by the stop request.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The first after one period: the command line's own snapshot, if wanted, is `backup`.
    while (!wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
      // A failure (a full disk) is tried again at the next period; nothing is claimed.
      const StoreResult<StoreSnapshot> taken = snapshots_.create(domain, {});
      if (!taken)
        std::fprintf(stderr, "error: scheduled snapshot not kept: %s\n",
                     taken.failure().reason.c_str());
    }
  });
}

// The rounds run one after another on this thread, the pause coming after the work. A training
// inside train_when_due therefore delays the next abandonment by as long as it takes.
void SuiteEngine::start_abandoning_checkouts() {
  abandoner_ = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      // A failure (a full disk, a busy file) is retried on the next round: the rows stay open.
      checkouts_.abandon_overdue();
      orders_.settle();
      orders_.train_when_due();
      catalogue_.expire_sales();
      // Wakes early only to stop.
      wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  });
}

void SuiteEngine::start_sending(RecoverySenderSettings settings) {
  // One immutable object is shared by the settings and the thread, so the thread can read tick_ms
  // without a lock.
  auto shared = std::make_shared<const RecoverySenderSettings>(std::move(settings));
  // Set before the thread starts, so that the settings are in place at the first send_due, which
  // runs at once and not after a first tick.
  settings_.set_sender(shared);
  // Another process sending from the same file keeps its steps in flight; only the steps of
  // an owner gone are failed.
  ledger_->fail_interrupted_steps(sender_alive);
  sender_ = std::jthread([this, shared](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      whatsapp_.send_due();
      // Wakes early only to stop.
      wake.wait_for(lock, stop, std::chrono::milliseconds(shared->tick_ms), [] { return false; });
    }
  });
}

namespace {

// Entries keep the order of the records, which is the order they are indexed in.
std::vector<IndexEntry> entries_of(const std::vector<CatalogueRecord>& records, bool after_demo) {
  std::vector<IndexEntry> entries;
  if (after_demo) {
    for (Product& product : demo_catalogue()) {
      entries.push_back({.product = std::move(product), .texts = {}});
    }
  }
  for (const CatalogueRecord& record : records) entries.push_back(index_entry(record));
  return entries;
}

}  // namespace

// Only an absent import selects the demo catalogue; an import with no records gives an engine with
// an empty one. The records are read again for their product keys, so entries_of must not consume
// them.
std::shared_ptr<SuiteEngine> create_engine(std::optional<std::vector<CatalogueRecord>> imported) {
  if (!imported) return std::make_shared<SuiteEngine>(demo_catalogue(), make_memory_ledger());
  auto engine = std::make_shared<SuiteEngine>(entries_of(*imported, false), make_memory_ledger());
  engine->catalogue().add_product_keys(*imported);
  return engine;
}

namespace {

// Up to this many stored products, a catalogue loaded in the background is loaded at once.
constexpr std::uint64_t kIndexedBeforeServing = 10'000;

// The engine over an opened ledger whose catalogue is stored already, read when `load` says.
OpenedEngine engine_over(std::unique_ptr<Ledger> ledger, const std::string& store_path,
                         CatalogueLoad load) {
  if (load == CatalogueLoad::in_background) {
    // A small catalogue is indexed in well under a second: before the caller serves, so that
    // its first searches are answered.
    const StoreResult<StoredCatalogueSize> size = ledger->stored_catalogue_size();
    // If the size cannot be read, the load stays in the background. A store of 10,000 products is
    // indexed before returning, one of 10,001 is not.
    if (size && size.value().products <= kIndexedBeforeServing) load = CatalogueLoad::at_once;
  }
  auto engine =
      std::make_shared<SuiteEngine>(std::move(ledger), SuiteEngine::StoredCatalogueLater{});
  switch (load) {
    case CatalogueLoad::at_once:
      // The half-made engine is dropped on failure, so the caller gets either a searchable engine
      // or an error, never both.
      if (const auto loaded = engine->catalogue().load_stored(); !loaded) {
        return {.engine = nullptr,
                .error = "the catalogue in \"" + store_path +
                         "\" cannot be read: " + loaded.failure().reason};
      }
      break;
    case CatalogueLoad::in_background:
      // A read failure from here on no longer reaches the caller: the engine is returned as
      // opened, and the thread prints the error.
      engine->load_stored_catalogue_in_background();
      break;
    case CatalogueLoad::never:
      break;
  }
  return {.engine = std::move(engine), .error = {}};
}

}  // namespace

OpenedEngine open_engine(const std::string& store_path, StoreCheck check_scope,
                         std::optional<std::vector<CatalogueRecord>> imported, CatalogueLoad load) {
  if (!imported) {
    // An empty source means no import: the other overload tests it and leaves the stored catalogue
    // as it is.
    return open_engine(store_path, check_scope, Ledger::CatalogueSource(), load);
  }
  return open_engine(
      store_path, check_scope,
      [&imported](const Ledger::ProductKeeper& keep) -> std::optional<std::string> {
        // An import with no records still counts as an import, so it replaces the stored catalogue
        // with nothing. The captured reference holds because `imported` outlives the nested
        // open_engine call.
        for (const CatalogueRecord& record : *imported) keep(record);
        return std::nullopt;
      },
      load);
}

OpenedEngine open_engine(const std::string& store_path, StoreCheck check_scope,
                         const Ledger::CatalogueSource& source, CatalogueLoad load) {
  OpenedLedger opened = open_sqlite_ledger(store_path, check_scope);
  if (!opened.ledger) return {.engine = nullptr, .error = std::move(opened.error)};
  if (source) {
    // Replaced before the engine is made, so that whatever engine_over loads is already the new
    // catalogue.
    if (std::optional<StoreFailure> failed = opened.ledger->replace_catalogue(source)) {
      return {.engine = nullptr,
              .error = "the catalogue was not stored in \"" + store_path + "\": " + failed->reason};
    }
  }
  return engine_over(std::move(opened.ledger), store_path, load);
}

}  // namespace vantorell

// The engine: the one façade every front end (console, dashboard, MCP) works on.
//
// It owns the catalogue's index and the ledger where everything recorded is kept (the
// counters, the assessments, the snapshot receipts, the answered deliveries): in memory, or
// in a store file. Every method is thread-safe and returns values, never references into its
// state. Searching, scoring and hashing happen outside every lock, so no caller waits behind
// another's work.
//
// The catalogue can change while the program runs, whole or one product at a time: a search
// sees it as it was before a change or after it, never half changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/writer_first_mutex.h"
#include "cart_interceptor/cart_interceptor.h"
#include "cart_interceptor/cart_records.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "engine/recovery_sender.h"
#include "engine/sales_window.h"
#include "engine/store_snapshots.h"
#include "rto/model.h"
#include "rto/order.h"
#include "search/inverted_index.h"
#include "store/ledger.h"
#include "store/sqlite_ledger.h"
#include "vault/snapshot_vault.h"

namespace vantorell {

// The figures of one moment.
struct SuiteFigures {
  std::uint64_t total_products_indexed = 0;
  std::uint64_t total_searches_executed = 0;
  std::uint64_t total_abandoned_carts_intercepted = 0;
  std::uint64_t high_risk_cod_blocked = 0;
  std::uint64_t store_snapshots_count = 0;
  // Newest first; filled only when asked for (see figures()).
  std::vector<RiskAssessment> recent_assessments;
};

enum class SearchCounting { not_counted, counted };

// How a store's checkouts are followed.
struct CheckoutSettings {
  // An open checkout with no update for this long is abandoned.
  std::int64_t abandon_after_seconds = 3600;
  // The merchant's own discount code for recovery links; empty: none.
  std::string discount_code;
};

// How a store's orders are read and scored.
struct RtoSettings {
  OrderSettings orders;
  // A risk above this is in the high band whatever the model's card says.
  std::optional<double> rto_high;
};

// One pincode's record, as the pincode list shows it.
struct PincodeRecord {
  std::string pincode;
  std::uint32_t orders = 0;  // delivered or returned
  std::uint32_t rto = 0;
  double rate = 0.0;
  double smoothed_rate = 0.0;
};

class SuiteEngine {
 public:
  // An engine over `catalogue` (indexed in the given order) that records into `ledger`.
  SuiteEngine(std::vector<Product> catalogue, std::unique_ptr<Ledger> ledger);
  // A merchant's catalogue, searched by `rules`.
  SuiteEngine(std::vector<IndexEntry> catalogue, std::unique_ptr<Ledger> ledger,
              const SearchRules& rules = merchant_search_rules());
  // The catalogue its ledger keeps, read later (load_stored_catalogue): until then searches
  // find nothing and catalogue_unready() says why, and the product count is the stored one.
  struct StoredCatalogueLater {};
  SuiteEngine(std::unique_ptr<Ledger> ledger, StoredCatalogueLater);

  SuiteEngine(const SuiteEngine&) = delete;
  SuiteEngine& operator=(const SuiteEngine&) = delete;

  // Reads the ledger's catalogue (the imported one, else the demo catalogue followed by the
  // products webhooks added), indexes it outside every lock and makes it the one searched;
  // the product changes stored meanwhile are applied to it first, and sales counted again.
  // How many products it holds. A stop asked for while the catalogue is read leaves it
  // unloaded (nothing when stopped).
  StoreResult<std::optional<std::size_t>> load_stored_catalogue(std::stop_token stop = {});
  // The same on a thread of its own, so that the front ends serve meanwhile; stopped with
  // the engine.
  void load_stored_catalogue_in_background();
  // Why a search cannot be answered now (the catalogue is still being read and indexed), or
  // nothing when it can.
  std::optional<std::string> catalogue_unready() const;

  // Ranked hits, at most `limit` (see InvertedIndex::search). A counted search adds one to
  // total_searches_executed, also when nothing matches.
  std::vector<SearchHit> search(std::string_view query, std::size_t limit, SearchCounting counting);
  // The same as one slice of the ranked hits with the number that matched in all (see
  // InvertedIndex::search_page).
  SearchPage search_page(std::string_view query, const SearchRequest& request,
                         SearchCounting counting);

  // Synonyms read from the file at `path`, applied to every later search (nothing to
  // re-index); reload_synonyms() reads that file again.
  void set_synonyms(std::string path, std::shared_ptr<const SynonymSet> synonyms);
  struct SynonymsReload {
    enum class Outcome { reloaded, no_file, failed } outcome;
    std::size_t groups = 0;  // of the set now applied
    std::string error;       // when failed: the file's path and what is wrong with it
  };
  // A file that cannot be read or parsed keeps the synonyms applied so far.
  SynonymsReload reload_synonyms();

  // Scores the checkout (score_cart), then counts and keeps the assessment; returns it once
  // stored, or the failure (nothing counted).
  StoreResult<RiskAssessment> evaluate_cart(const ShopifyAbandonedCartPayload& payload);
  // Scores the checkout only: a what-if, neither counted nor kept. Never fails; the result
  // type matches evaluate_cart's so that callers can take either.
  StoreResult<RiskAssessment> assess_cart(const ShopifyAbandonedCartPayload& payload) const;

  // A webhook delivery: scored and kept once per non-empty delivery id. `done` gets the
  // answer (the assessment as compact JSON; for a repeated id, the first answer) once it is
  // stored, or the failure; it may run on another thread, or before this returns.
  void answer_delivery(const ShopifyAbandonedCartPayload& payload, std::string delivery_id,
                       Ledger::AnswerDone done);

  // With a vault (set_vault): a snapshot of the store file kept in it (snapshot_store),
  // its receipt recorded. Without one: a fingerprint of the payload (take_snapshot) with the
  // engine's own counts, its status saying that nothing was stored. Returns the receipt once
  // recorded, or the failure (nothing claimed). Blocks for the copy: call it from a command,
  // a background worker or a request that may wait for the disk. With `shopify` (a vault is
  // then needed), Shopify's exported catalogue is kept in the snapshot too.
  StoreResult<StoreSnapshot> create_snapshot(std::string_view store_domain,
                                             std::string_view payload,
                                             const ShopifyExportRows* shopify = nullptr);
  // Snapshots go to this vault from now on. With a vault in object storage, `upload` says
  // whether create_snapshot uploads before it returns (a command), or leaves it to a
  // background uploader started here (a server: no request waits for the network), which
  // uploads what is pending at once, after each snapshot and every minute.
  enum class VaultUpload { before_answer, in_background };
  void set_vault(std::shared_ptr<const VaultSettings> vault,
                 VaultUpload upload = VaultUpload::before_answer);
  // The snapshots in the vault, newest first; nothing when there is no vault.
  std::optional<VaultResult<std::vector<StoreSnapshot>>> vault_snapshots() const;
  // From now until the engine is destroyed, a snapshot of `domain` every `period`.
  void start_snapshotting(std::string domain, std::chrono::seconds period);

  // A store's event about one of its checkouts, received at `received_at` (Unix seconds),
  // applied once per non-empty delivery id.
  // `done` gets the answer once it is stored: for a checkout, its assessment as it now stands
  // (compact JSON, its message built with the discount code), also when the delivery was
  // stale or repeated; for an order or a deletion, {"status":"ok"}. It may run on another
  // thread, or before this returns.
  void receive_checkout_event(CheckoutEvent event, std::string delivery_id,
                              std::int64_t received_at, Ledger::AnswerDone done);
  // Abandons the open checkouts that waited abandon_after_seconds since their latest update;
  // returns how many.
  StoreResult<std::size_t> abandon_overdue_checkouts();
  // From now until the engine is destroyed, abandons overdue checkouts once a second, and
  // settles orders and retrains the order model when due.
  void start_abandoning_checkouts();

  // From now until the engine is destroyed, checkouts abandoned from now on have `settings`'
  // sequence planned when their buyer may be sent to, and a sender thread sends the steps that
  // come due (every settings.tick_ms). Steps left attempted by an earlier process are failed
  // first: they are never sent twice.
  void start_sending(RecoverySenderSettings settings);
  // One round of the sender on the wall clock (what the thread does each tick).
  SendRound send_due_recovery();
  // The checkout with its messages (their statuses as Meta reported them) and its own code, as
  // JSON: the row as listed, then "code" (null when none was made) and "messages"; nothing when
  // the checkout is not kept.
  StoreResult<std::optional<std::string>> checkout_json(const std::string& token) const;
  // What a WhatsApp delivery reported (message statuses, buyers stopping or resuming
  // marketing messages), kept by the ledger's rules (Ledger::apply_whatsapp_updates). `done`
  // gets how many rows changed once stored, or the failure; it may run on another thread, or
  // before this returns.
  void receive_whatsapp_updates(WhatsAppUpdates updates, Ledger::CountDone done);
  // Whether the buyer at `phone` asked to stop marketing messages and has not resumed them.
  // The phone is read as the outbox keeps it (opt_out_phone: "+91 98765-43210", "09876543210"
  // and "919876543210" are one phone); false for a text that is no phone. True also when the
  // store cannot be read: nothing is sent while unsure.
  bool phone_opted_out(std::string_view phone) const;

  // Up to `limit` checkouts, in `state` when given, the newest change first, with the
  // discount code their links carry.
  StoreResult<CheckoutList> checkouts(std::optional<CheckoutState> state, std::size_t limit) const;
  // The same as {"items":[...]}.
  StoreResult<std::string> checkouts_json(std::optional<CheckoutState> state,
                                          std::size_t limit) const;
  StoreResult<RecoveryAnalytics> recovery_analytics() const;
  // Removes the store's finished checkouts last changed before `cutoff` (Unix seconds),
  // keeping every figure; how many (see Ledger::prune_checkouts).
  StoreResult<std::size_t> prune_checkouts(std::int64_t cutoff);
  // The same as a JSON object.
  StoreResult<std::string> recovery_analytics_json() const;

  // A store's news about one of its orders (see rto/order.h), applied once per non-empty
  // delivery id; an order that completes a checkout converts or recovers it too. A new
  // order is scored with the active model. `done` gets {"status":"ok"} once stored, or the
  // failure; it may run on another thread, or before this returns.
  void receive_order_event(OrderEvent event, std::optional<OrderFacts> completes_checkout,
                           std::string delivery_id, std::int64_t received_at,
                           Ledger::AnswerDone done);
  // The orders of an export and the outcomes of a courier's report, all in one transaction.
  StoreResult<ImportedOrders> import_orders(std::vector<OrderEvent> events);
  // Trains on every order kept, keeps the model and makes it the one new orders are scored
  // with (the learned score only when it wins, see RtoModel::train); its card.
  StoreResult<ModelCard> train_rto_model();
  // Retrains when a day has passed since the last training or 200 outcomes were recorded
  // since; whether it did.
  StoreResult<bool> train_when_due();
  ModelCard rto_model_card() const;
  // The card of the model kept in the store, read without the orders (the rules' empty card
  // when none is kept or it cannot be read): what a glance at the store shows.
  StoreResult<ModelCard> kept_rto_model_card() const;
  // The order's score with the active model, as if it arrived now: stored nowhere.
  OrderScore score_order(const ShopOrder& order) const;
  StoreResult<OrderPage> orders(const OrderQuery& query) const;
  StoreResult<std::optional<OrderRow>> order(std::string_view id_or_name) const;
  // The pincodes with the highest smoothed return rate first.
  StoreResult<std::vector<PincodeRecord>> rto_pincodes(std::size_t limit) const;
  // The same as the API answers them (see write_model_card, write_order_row).
  std::string rto_model_json() const;
  StoreResult<std::string> orders_json(const OrderQuery& query) const;  // {"items","next"}
  StoreResult<std::optional<std::string>> order_json(std::string_view id_or_name) const;
  StoreResult<std::string> rto_pincodes_json(std::size_t limit) const;  // {"items":[...]}

  // Units sold per product over the last 90 days (SalesWindow), the tie-break of a merchant
  // catalogue's search: counted again from the kept orders in one query, replacing the
  // figures so far; how many orders count. Orders that arrive or are imported later are
  // counted as they are stored, and the background thread drops those that age out.
  StoreResult<std::size_t> recount_sales();
  // Orders name the products of the catalogue's records by id, SKU or title (ProductKeys);
  // without this, by id and title only.
  void add_product_keys(const std::vector<CatalogueRecord>& records);
  std::uint64_t units_sold(std::string_view product_id) const;
  // Drops the sales that have left the window; how many products changed.
  std::size_t expire_sales();

  // Settles the shipped orders old enough to count as delivered; how many.
  StoreResult<std::size_t> settle_orders();

  // Loads the kept model, scoring against the kept orders (the rules when none is kept or it
  // cannot be read). Until then new orders are scored with the rules.
  StoreResult<bool> load_rto_model();

  void set_rto_settings(RtoSettings settings);
  RtoSettings rto_settings() const;

  void set_checkout_settings(CheckoutSettings settings);
  CheckoutSettings checkout_settings() const;

  SuiteFigures figures(WithRecent with_recent) const;
  InterceptorStats interceptor_stats() const;
  std::vector<StoreSnapshot> list_snapshots() const;
  // Up to `limit` kept assessments, newest first, recorded before the cursor `before`.
  StoreResult<AssessmentPage> assessments(std::size_t limit,
                                          std::optional<std::uint64_t> before) const;

  // Indexes `catalogue` (outside the lock) and makes it the one later searches use.
  void replace_catalogue(std::vector<Product> catalogue);
  // One product added or replaced under its id (found by its new text only), or removed;
  // each waits for the searches running on the index and costs the length of the product's
  // postings, not a rebuild. `extra_terms` (a vendor, tags) is searched with the title.
  void upsert_product(Product product, std::string_view extra_terms = {});
  bool remove_product(std::string_view id);

  // A product webhook's change, received at `received_at` and stamped by the store at
  // `changed_at` (its updated_at, when it gave one; a deletion is stamped when received):
  // applied once per non-empty delivery id and never over a later change of the product
  // (see Ledger::change_product). Kept in the ledger, then applied to the index (whose
  // rules become a merchant catalogue's with the first product the store adds). `done` gets
  // what became of it once both are done, or the failure to store (the index unchanged);
  // it may run on another thread.
  void change_product(ProductChange change, std::optional<std::int64_t> changed_at,
                      std::string delivery_id, std::int64_t received_at,
                      Ledger::ProductDone done);

 private:
  // Held shared by searches and readers of the product count, exclusively by changes.
  mutable WriterFirstMutex index_mutex_;
  // Guarded by index_mutex_.
  std::unique_ptr<InvertedIndex> index_;
  // Until the stored catalogue is indexed: the product changes stored meanwhile, in the
  // order they were stored, to apply to it before it is searched.
  bool catalogue_ready_ = true;
  std::vector<std::shared_ptr<const ProductChangeRecord>> changes_while_loading_;
  // With index_mutex_ held: the change applied to `index`, its keys to `keys`.
  static void apply_to_index(const ProductChangeRecord& change, InvertedIndex& index,
                             ProductKeys& keys);
  std::uint64_t product_count() const;

  // Held through a reload, so that an older read never replaces a newer one.
  std::mutex synonyms_reload_mutex_;
  mutable std::mutex synonyms_mutex_;
  // Guarded by synonyms_mutex_: replaced whole by a reload, searched with outside the lock.
  std::string synonyms_path_;
  std::shared_ptr<const SynonymSet> synonyms_;

  mutable std::mutex settings_mutex_;
  // Guarded by settings_mutex_.
  CheckoutSettings settings_;
  RtoSettings rto_settings_;
  // Set once by start_sending, before the sender thread starts; empty: drafts only.
  std::shared_ptr<const RecoverySenderSettings> sender_settings_;
  // The outcomes recorded when the model was last trained.
  std::uint64_t trained_outcomes_ = 0;

  mutable std::mutex model_mutex_;
  // Guarded by model_mutex_: replaced whole by training, scored with outside the lock.
  std::shared_ptr<const RtoModel> model_ = std::make_shared<RtoModel>();
  // Held while training, so that two trainings never run at once.
  std::mutex training_mutex_;

  std::shared_ptr<const RtoModel> active_model() const;
  // Whether the checkout's phone stopped marketing messages; false for a phone WhatsApp cannot
  // reach.
  StoreResult<bool> checkout_opted_out(const CheckoutRow& row) const;
  OrderScorer order_scorer() const;

  // Held before index_mutex_ when both are: the figures reach the index in the order they
  // change.
  mutable std::mutex sales_mutex_;
  // Guarded by sales_mutex_.
  ProductKeys product_keys_;
  SalesWindow sales_;
  void count_sale(const OrderRow& row);
  // With sales_mutex_ held.
  void apply_sales(const SalesWindow::Changes& changes);

  // Guarded by settings_mutex_; the settings themselves are constant.
  std::shared_ptr<const VaultSettings> vault_;
  VaultUpload vault_upload_ = VaultUpload::before_answer;
  bool upload_wanted_ = false;
  std::condition_variable_any upload_wake_;

  // Fixed at construction; thread-safe itself. After the index, so that it is destroyed
  // first: its writer's last callbacks still reach the index.
  const std::unique_ptr<Ledger> ledger_;

  // Last, so that they stop before the ledger goes.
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

/*
 * Keeps the searchable index of products together with the units sold that feed its ranking. A
 * search copies the pointer to the synonym set, then reads the index under a shared lock; a
 * product change goes to the ledger first and reaches the index from the ledger's callback. Over a
 * stored catalogue the object starts with an empty index: load_stored builds the real one aside
 * while changes queue up, then plays them in and swaps it in under both locks. Product keys tie
 * order lines to products, so sales are counted again once the loaded keys are in place.
 */
#include "engine/catalogue_search.h"

#include <iterator>
#include <utility>

#include "base/clock.h"
#include "search/catalogue.h"

namespace vantorell {
namespace {

// Walks the index by ordinal and skips an id that yields no product. The second argument stays
// empty because the index offers only the product here, so orders can match these by id or title
// but not by SKU.
void add_index_keys(ProductKeys& keys, const InvertedIndex& index) {
  for (std::uint32_t ordinal = 0; ordinal < index.product_count(); ++ordinal) {
    if (const Product* product = index.find_product(index.id_at(ordinal))) {
      keys.add(*product, {});
    }
  }
}

}  // namespace

CatalogueSearch::CatalogueSearch(Ledger& ledger, InvertedIndex index)
    : ledger_(ledger), index_(std::make_unique<InvertedIndex>(std::move(index))) {
  // Reads through index_, since the parameter `index` has already been moved from.
  add_index_keys(product_keys_, *index_);
}

// Starts on an index built from no entries rather than a null pointer, because searches and sales
// counts dereference index_ without checking it, even before load_stored has run.
CatalogueSearch::CatalogueSearch(Ledger& ledger, StoredLater)
    : ledger_(ledger),
      index_(std::make_unique<InvertedIndex>(build_entry_index({}, merchant_search_rules()))),
      ready_(false) {}

StoreResult<std::optional<std::size_t>> CatalogueSearch::load_stored(std::stop_token stop) {
  // Read straight into index entries and keys: the records themselves are never all held.
  std::vector<IndexEntry> entries;
  ProductKeys keys;
  // Returning false ends the read early, so a stop request takes effect between records. The keys
  // are taken before the record is left behind, as the index entry alone does not feed
  // product_keys_.
  const StoreResult<bool> imported = ledger_.read_catalogue([&](CatalogueRecord&& record) {
    keys.add(record);
    entries.push_back(index_entry(record));
    return !stop.stop_requested();
  });
  if (!imported) return imported.failure();
  // An empty optional tells a stopped load from a failed one; nothing has been swapped yet, so the
  // object stays unready and goes on queueing changes.
  if (stop.stop_requested()) return std::optional<std::size_t>();
  // Three cases follow: an imported catalogue uses the merchant rules alone; no import and no
  // stored products gives the demo catalogue with the demo rules; no import but, say, two products
  // from webhooks gives the demo catalogue, then those two, under the merchant rules.
  const SearchRules* rules = &merchant_search_rules();
  if (!imported.value()) {
    // Only the demo catalogue alone keeps the demo's rules.
    if (entries.empty()) rules = &demo_search_rules();
    std::vector<IndexEntry> demo;
    for (Product& product : demo_catalogue()) {
      keys.add(product, {});
      demo.push_back({.product = std::move(product), .texts = {}});
    }
    entries.insert(entries.begin(), std::make_move_iterator(demo.begin()),
                   std::make_move_iterator(demo.end()));
  }
  auto index = std::make_unique<InvertedIndex>(build_entry_index(std::move(entries), *rules));
  // Declared outside the locked block so that the replaced index is destroyed after both locks are
  // released and searches do not wait for it.
  std::unique_ptr<InvertedIndex> old;
  std::size_t products = 0;
  {
    const std::scoped_lock sales_lock(sales_mutex_);
    const std::unique_lock lock(index_mutex_);
    // Plays the queued changes into the new index and keys before anyone can search them. A change
    // the read had already picked up is simply applied again: its upsert replaces the entry under
    // the same id, and the stored order leaves the latest change in force.
    for (const auto& change : changes_while_loading_) apply_to_index(*change, *index, keys);
    changes_while_loading_.clear();
    index->set_units_sold(sales_.units());
    product_keys_ = std::move(keys);
    old = std::exchange(index_, std::move(index));
    // Set under the same lock that emptied the queue. A change therefore either was queued and has
    // just been applied, or sees ready_ and goes to the new index itself; none can fall between
    // the two.
    ready_ = true;
    products = index_->product_count();
  }
  // Lines that name products by SKU are matched now that the keys are all known.
  recount_sales();
  return std::optional<std::size_t>(products);
}

// Lets go of the index lock before asking the ledger, so a slow query holds up no change to the
// index. When the size cannot be read, the message still comes out, with general words in place of
// the number.
std::optional<std::string> CatalogueSearch::unready() const {
  {
    const std::shared_lock lock(index_mutex_);
    if (ready_) return std::nullopt;
  }
  const StoreResult<StoredCatalogueSize> size = ledger_.stored_catalogue_size();
  return "the catalogue is still being indexed (" +
         (size ? std::to_string(size.value().products) + " products"
               : std::string("the store's products")) +
         "); try again in a few seconds";
}

std::uint64_t CatalogueSearch::product_count() const {
  {
    const std::shared_lock lock(index_mutex_);
    if (ready_) return index_->product_count();
  }
  // Counted as stored, as the index will hold them: the demo catalogue, unless one was
  // imported, and the store's products.
  const StoreResult<StoredCatalogueSize> size = ledger_.stored_catalogue_size();
  // A ledger failure during loading shows as 0 here, since the return type has no room for an
  // error.
  if (!size) return 0;
  return size.value().products + (size.value().imported ? 0 : demo_catalogue().size());
}

std::vector<SearchHit> CatalogueSearch::search(std::string_view query, std::size_t limit,
                                               SearchCounting counting) {
  return search_page(query, SearchRequest{.limit = limit, .offset = 0, .prefix = false}, counting)
      .hits;
}

SearchPage CatalogueSearch::search_page(std::string_view query, const SearchRequest& request,
                                        SearchCounting counting) {
  if (counting == SearchCounting::counted) ledger_.count_searches(1);
  // This copy keeps the set alive until the search returns: the request carries only a raw
  // pointer, and a reload may replace synonyms_ in the meantime.
  std::shared_ptr<const SynonymSet> synonyms;
  {
    const std::lock_guard lock(synonyms_mutex_);
    synonyms = synonyms_;
  }
  SearchRequest with_synonyms = request;
  // Replaces whatever synonyms the caller put in the request, so the set applied is the one held
  // here.
  with_synonyms.synonyms = synonyms.get();
  const std::shared_lock lock(index_mutex_);
  return index_->search_page(query, with_synonyms);
}

void CatalogueSearch::set_synonyms(std::string path, std::shared_ptr<const SynonymSet> synonyms) {
  const std::lock_guard lock(synonyms_mutex_);
  synonyms_path_ = std::move(path);
  synonyms_ = std::move(synonyms);
}

CatalogueSearch::SynonymsReload CatalogueSearch::reload_synonyms() {
  const std::lock_guard reloading(synonyms_reload_mutex_);
  std::string path;
  {
    const std::lock_guard lock(synonyms_mutex_);
    path = synonyms_path_;
  }
  if (path.empty()) return {.outcome = SynonymsReload::Outcome::no_file, .groups = 0, .error = {}};
  // Read outside the lock: searches keep the old set meanwhile.
  SynonymsRead read = read_synonyms_file(path);
  // Returns before synonyms_ is touched, which is what keeps the earlier set in use after a bad
  // file.
  if (!read.synonyms) {
    return {
        .outcome = SynonymsReload::Outcome::failed, .groups = 0, .error = path + ": " + read.error};
  }
  // Counted before the move below, which leaves read.synonyms empty.
  const std::size_t groups = read.synonyms->group_count();
  const std::lock_guard lock(synonyms_mutex_);
  synonyms_ = std::move(read.synonyms);
  return {.outcome = SynonymsReload::Outcome::reloaded, .groups = groups, .error = {}};
}

void CatalogueSearch::replace(std::vector<Product> catalogue) {
  auto index = std::make_unique<InvertedIndex>(build_index(std::move(catalogue)));
  // Outlives the locked block, so the exclusive lock covers just a pointer swap.
  std::unique_ptr<InvertedIndex> old;
  {
    const std::unique_lock lock(index_mutex_);
    old = std::exchange(index_, std::move(index));
  }
  // The old index is freed here, outside the lock.
}

void CatalogueSearch::upsert_product(Product product, std::string_view extra_terms) {
  const std::unique_lock lock(index_mutex_);
  index_->upsert_product(std::move(product), extra_terms);
}

bool CatalogueSearch::remove_product(std::string_view id) {
  const std::unique_lock lock(index_mutex_);
  return index_->remove_product(id);
}

// Removes the superseded ids first, so that a product stored under a new id does not also turn up
// under its old ones. A change without a record is a removal and ends there. Works on the index
// and keys it is given, which lets load_stored use it on a catalogue not yet in service.
void CatalogueSearch::apply_to_index(const ProductChangeRecord& change, InvertedIndex& index,
                                     ProductKeys& keys) {
  for (const std::string& id : change.superseded_ids) index.remove_product(id);
  if (!change.record) {
    index.remove_product(change.id);
    return;
  }
  // The demo catalogue's rules end with the first product of the store's own.
  index.set_rules(merchant_search_rules());
  index.upsert_entry(index_entry(*change.record));
  keys.add(*change.record);
}

void CatalogueSearch::change_product(ProductChange change, std::optional<std::int64_t> changed_at,
                                     std::string delivery_id, std::int64_t received_at,
                                     Ledger::ProductDone done) {
  // Shared because the callback may run after this method has returned, and during loading the
  // same record waits in changes_while_loading_.
  auto record = std::make_shared<ProductChangeRecord>();
  record->superseded_ids = std::move(change.superseded_ids);
  if (change.active) {
    record->kind = ProductChangeKind::kept;
    // Copied before the next line moves the product away.
    record->id = change.active->product.id;
    record->record = std::move(change.active);
    record->changed_at = changed_at;
  } else if (change.deleted) {
    record->kind = ProductChangeKind::deleted;
    record->id = std::move(change.inactive_id);
    // A deletion is dated by its receipt, whereas the other two kinds keep the store's own time,
    // which may be absent.
    record->changed_at = received_at;
  } else {
    record->kind = ProductChangeKind::inactive;
    record->id = std::move(change.inactive_id);
    record->changed_at = changed_at;
  }
  // Kept apart from the ids of other deliveries, whose remembered answers they would
  // otherwise be taken for.
  if (!delivery_id.empty()) delivery_id.insert(0, "product-event:");
  // An empty id stays empty: prefixed, it would become one shared id for all deliveries without
  // one, and the ledger would take the second of them for a repeat.
  record->delivery_id = std::move(delivery_id);
  record->received_at = received_at;
  // The index follows the ledger, in the order the ledger stored the changes, and takes each
  // change whole under one lock.
  ledger_.change_product(
      *record, [this, record, done = std::move(done)](StoreResult<ProductChangeOutcome> stored) {
        // Other outcomes and failures leave the index as it was, but still reach `done` below.
        if (stored && stored.value() == ProductChangeOutcome::applied) {
          const std::scoped_lock sales_lock(sales_mutex_);
          const std::unique_lock lock(index_mutex_);
          if (!ready_) {
            // The index in place is still the empty one and will be thrown away, so the change
            // waits for load_stored.
            changes_while_loading_.push_back(record);
          } else {
            apply_to_index(*record, *index_, product_keys_);
            if (record->record) {
              // Orders counted before the product existed name it by id, SKU or title.
              sales_.adopt(*record->record, product_keys_);
              const std::string& id = record->id;
              // Gives the new entry its tie-break figure under the same lock, so no search sees
              // the product without its sales.
              index_->set_units_sold_of(id, sales_.units_of(id));
            }
          }
        }
        // Called with both locks released, so `done` may itself search or change the catalogue
        // without deadlock.
        done(std::move(stored));
      });
}

void CatalogueSearch::count_sale(const OrderRow& row) {
  const std::scoped_lock lock(sales_mutex_);
  apply_sales(sales_.record(row, unix_seconds_now(), product_keys_));
}

// Takes the index lock itself, so a caller must not hold it. With no changes it returns before
// locking, and an order that moves no figure does not hold up searches.
void CatalogueSearch::apply_sales(const SalesWindow::Changes& changes) {
  if (changes.empty()) return;
  const std::unique_lock lock(index_mutex_);
  // No sales at all: ties fall back to the catalogue's order, as for a store without orders.
  if (sales_.units().empty()) return index_->set_units_sold({});
  for (const auto& [id, units] : changes) index_->set_units_sold_of(id, units);
}

StoreResult<std::size_t> CatalogueSearch::recount_sales() {
  // Held across the query and the rebuild, so count_sale cannot add to a window that is about to
  // be replaced.
  const std::scoped_lock lock(sales_mutex_);
  const std::int64_t now = unix_seconds_now();
  StoreResult<std::vector<OrderRow>> rows =
      ledger_.orders_placed_after(now - SalesWindow::kWindowSeconds);
  // The old window is reset only after this check, so a failed query keeps the earlier figures.
  if (!rows) return rows.failure();
  sales_ = SalesWindow();
  std::size_t counted = 0;
  for (const OrderRow& row : rows.value()) {
    // An order counts when recording it changes some product's units: of five orders, two of which
    // change nothing, the result is 3.
    if (!sales_.record(row, now, product_keys_).empty()) ++counted;
  }
  const std::unique_lock index_lock(index_mutex_);
  index_->set_units_sold(sales_.units());
  return counted;
}

void CatalogueSearch::add_product_keys(const std::vector<CatalogueRecord>& records) {
  const std::scoped_lock lock(sales_mutex_);
  for (const CatalogueRecord& record : records) product_keys_.add(record);
}

std::uint64_t CatalogueSearch::units_sold(std::string_view product_id) const {
  const std::scoped_lock lock(sales_mutex_);
  return sales_.units_of(product_id);
}

std::size_t CatalogueSearch::expire_sales() {
  const std::scoped_lock lock(sales_mutex_);
  const SalesWindow::Changes changes = sales_.expire(unix_seconds_now());
  // Applied before the sales lock is released, so a later sale cannot reach the index ahead of
  // these figures.
  apply_sales(changes);
  return changes.size();
}

}  // namespace vantorell

// The catalogue and its search: the index searched, the synonyms applied to every search, and
// the units sold over the sales window, the tie-break of a merchant catalogue's ranking.
//
// Owned by the engine, over its ledger (which must outlive it). Every method is thread-safe
// and returns values. Searches hold the index's lock shared; a change of the catalogue or of
// the sales holds it exclusively, so a search sees the catalogue before or after a change,
// never half changed. Lock order: the sales' lock before the index's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer_first_mutex.h"
#include "catalog/catalogue_file.h"
#include "engine/sales_window.h"
#include "search/inverted_index.h"
#include "store/ledger.h"

namespace vantorell {

enum class SearchCounting { not_counted, counted };

class CatalogueSearch {
 public:
  // Over `index`, ready to search.
  CatalogueSearch(Ledger& ledger, InvertedIndex index);
  // Over the catalogue the ledger keeps, read later (load_stored): until then searches find
  // nothing, unready() says why, and the product count is the stored one.
  struct StoredLater {};
  CatalogueSearch(Ledger& ledger, StoredLater);

  // Reads the ledger's catalogue (the imported one, else the demo catalogue followed by the
  // products webhooks added), indexes it outside every lock and makes it the one searched; the
  // product changes stored meanwhile are applied to it first, and sales counted again. How
  // many products it holds; nothing when `stop` was asked for while reading.
  StoreResult<std::optional<std::size_t>> load_stored(std::stop_token stop = {});
  // Why a search cannot be answered now (the catalogue is still being read and indexed), or
  // nothing when it can.
  std::optional<std::string> unready() const;
  std::uint64_t product_count() const;

  // Ranked hits, at most `limit` (see InvertedIndex::search). A counted search adds one to
  // total_searches_executed, also when nothing matches.
  std::vector<SearchHit> search(std::string_view query, std::size_t limit, SearchCounting counting);
  // One slice of the ranked hits with the number that matched in all (InvertedIndex::search_page).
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

  // Indexes `catalogue` (outside the lock) and makes it the one later searches use.
  void replace(std::vector<Product> catalogue);
  // One product added or replaced under its id, or removed; each costs the length of the
  // product's postings, not a rebuild. `extra_terms` (a vendor, tags) is searched with the title.
  void upsert_product(Product product, std::string_view extra_terms = {});
  bool remove_product(std::string_view id);
  // A product webhook's change, stamped by the store at `changed_at` (a deletion: when
  // received): kept in the ledger once per non-empty delivery id and never over a later
  // change of the product (Ledger::change_product), then applied to the index. `done` gets
  // what became of it once both are done, or the failure to store (the index unchanged); it
  // may run on the ledger's writer thread.
  void change_product(ProductChange change, std::optional<std::int64_t> changed_at,
                      std::string delivery_id, std::int64_t received_at, Ledger::ProductDone done);

  // Units sold per product over the last 90 days (SalesWindow), counted again from the kept
  // orders in one query; how many orders count.
  StoreResult<std::size_t> recount_sales();
  // One stored order's units, counted as it is stored.
  void count_sale(const OrderRow& row);
  // Orders name the products of the records by id, SKU or title; without this, id and title.
  void add_product_keys(const std::vector<CatalogueRecord>& records);
  std::uint64_t units_sold(std::string_view product_id) const;
  // Drops the sales that have left the window; how many products changed.
  std::size_t expire_sales();

 private:
  // With index_mutex_ held: the change applied to `index`, its keys to `keys`.
  static void apply_to_index(const ProductChangeRecord& change, InvertedIndex& index,
                             ProductKeys& keys);
  // With sales_mutex_ held.
  void apply_sales(const SalesWindow::Changes& changes);

  Ledger& ledger_;

  // Held shared by searches and readers of the product count, exclusively by changes.
  mutable WriterFirstMutex index_mutex_;
  // Guarded by index_mutex_.
  std::unique_ptr<InvertedIndex> index_;
  // Until the stored catalogue is indexed: the product changes stored meanwhile, in the
  // order they were stored, to apply to it before it is searched.
  bool ready_ = true;
  std::vector<std::shared_ptr<const ProductChangeRecord>> changes_while_loading_;

  // Held through a reload, so that an older read never replaces a newer one.
  std::mutex synonyms_reload_mutex_;
  mutable std::mutex synonyms_mutex_;
  // Guarded by synonyms_mutex_: replaced whole by a reload, searched with outside the lock.
  std::string synonyms_path_;
  std::shared_ptr<const SynonymSet> synonyms_;

  // Held before index_mutex_ when both are: the figures reach the index in the order they
  // change.
  mutable std::mutex sales_mutex_;
  // Guarded by sales_mutex_.
  ProductKeys product_keys_;
  SalesWindow sales_;
};

}  // namespace vantorell

// The engine: the one façade every front end (console, dashboard, MCP) works on.
//
// It owns the catalogue's index, the search counter, the interception tally and the
// snapshot vault. Every method is thread-safe and returns values, never references into its
// state. One lock guards all of it, held only to copy figures or record a result: searching,
// scoring and hashing happen outside it, so no caller waits behind another's work, and
// every read of the figures is one consistent moment.
//
// The catalogue can be replaced while the program runs: a search works on the index that was
// current when it started, which stays alive until the last such search ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "cart_interceptor/cart_interceptor.h"
#include "cart_interceptor/cart_records.h"
#include "search/inverted_index.h"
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
enum class WithRecent { no, yes };

class SuiteEngine {
 public:
  // An engine over `catalogue` (indexed in the given order), counters zero, lists empty.
  explicit SuiteEngine(std::vector<Product> catalogue);

  SuiteEngine(const SuiteEngine&) = delete;
  SuiteEngine& operator=(const SuiteEngine&) = delete;

  // Ranked hits, at most `limit` (see InvertedIndex::search). A counted search adds one to
  // total_searches_executed, also when nothing matches.
  std::vector<SearchHit> search(std::string_view query, std::size_t limit, SearchCounting counting);

  // Scores the checkout (score_cart), then counts and records the assessment.
  RiskAssessment evaluate_cart(const ShopifyAbandonedCartPayload& payload);

  // Fingerprints the payload (take_snapshot) and keeps the receipt in the vault.
  StoreSnapshot create_snapshot(std::string_view store_domain, std::string_view payload);

  SuiteFigures figures(WithRecent with_recent) const;
  InterceptorStats interceptor_stats() const;
  std::vector<StoreSnapshot> list_snapshots() const;

  // Indexes `catalogue` (outside the lock) and makes it the one later searches use.
  void replace_catalogue(std::vector<Product> catalogue);

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<const InvertedIndex> index_;
  std::uint64_t total_searches_executed_ = 0;
  CartInterceptor cart_interceptor_;
  SnapshotVault vault_;
};

// A ready engine over the demo catalogue.
std::shared_ptr<SuiteEngine> create_engine();

}  // namespace vantorell

#include "engine/engine.h"

#include <utility>

#include "cart_interceptor/scorer.h"
#include "search/catalogue.h"

namespace vantorell {

SuiteEngine::SuiteEngine(std::vector<Product> catalogue)
    : index_(std::make_shared<const InvertedIndex>(build_index(std::move(catalogue)))) {}

std::vector<SearchHit> SuiteEngine::search(std::string_view query, std::size_t limit,
                                           SearchCounting counting) {
  std::shared_ptr<const InvertedIndex> index;
  {
    const std::scoped_lock lock(mutex_);
    if (counting == SearchCounting::counted) ++total_searches_executed_;
    index = index_;
  }
  return index->search(query, limit);
}

RiskAssessment SuiteEngine::evaluate_cart(const ShopifyAbandonedCartPayload& payload) {
  RiskAssessment assessment = score_cart(payload);
  const std::scoped_lock lock(mutex_);
  cart_interceptor_.record(assessment);
  return assessment;
}

StoreSnapshot SuiteEngine::create_snapshot(std::string_view store_domain,
                                           std::string_view payload) {
  StoreSnapshot snapshot = take_snapshot(store_domain, payload);
  const std::scoped_lock lock(mutex_);
  vault_.record(snapshot);
  return snapshot;
}

SuiteFigures SuiteEngine::figures(WithRecent with_recent) const {
  const std::scoped_lock lock(mutex_);
  const InterceptorCounts& counts = cart_interceptor_.interceptor_counts();
  SuiteFigures figures{
      .total_products_indexed = index_->product_count(),
      .total_searches_executed = total_searches_executed_,
      .total_abandoned_carts_intercepted = counts.total_abandoned_carts_intercepted,
      .high_risk_cod_blocked = counts.high_risk_cod_blocked,
      .store_snapshots_count = vault_.snapshot_count(),
      .recent_assessments = {},
  };
  if (with_recent == WithRecent::yes) {
    figures.recent_assessments = cart_interceptor_.interceptor_stats().recent_assessments;
  }
  return figures;
}

InterceptorStats SuiteEngine::interceptor_stats() const {
  const std::scoped_lock lock(mutex_);
  return cart_interceptor_.interceptor_stats();
}

std::vector<StoreSnapshot> SuiteEngine::list_snapshots() const {
  const std::scoped_lock lock(mutex_);
  return vault_.list_snapshots();
}

void SuiteEngine::replace_catalogue(std::vector<Product> catalogue) {
  auto index = std::make_shared<const InvertedIndex>(build_index(std::move(catalogue)));
  std::shared_ptr<const InvertedIndex> old;
  {
    const std::scoped_lock lock(mutex_);
    old = std::exchange(index_, std::move(index));
  }
  // The old index, when this was its last user, is freed here, outside the lock.
}

std::shared_ptr<SuiteEngine> create_engine() {
  return std::make_shared<SuiteEngine>(demo_catalogue());
}

}  // namespace vantorell

#include "cart_interceptor/cart_interceptor.h"

#include "cart_interceptor/scorer.h"

namespace vantorell {

RiskAssessment CartInterceptor::evaluate_cart(const ShopifyAbandonedCartPayload& payload) {
  RiskAssessment assessment = score_cart(payload);
  record(assessment);
  return assessment;
}

void CartInterceptor::record(const RiskAssessment& assessment) {
  ++counts_.total_abandoned_carts_intercepted;
  if (is_high_risk(assessment)) ++counts_.high_risk_cod_blocked;
  recent_.push_front(assessment);
  if (recent_.size() > kRecentLimit) recent_.pop_back();
}

InterceptorStats CartInterceptor::interceptor_stats() const {
  InterceptorStats stats;
  static_cast<InterceptorCounts&>(stats) = counts_;
  stats.recent_assessments.assign(recent_.begin(), recent_.end());
  return stats;
}

}  // namespace vantorell

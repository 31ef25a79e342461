// The interception tally: how many abandoned checkouts were scored, how many of them were
// high risk, and the most recent assessments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "cart_interceptor/cart_records.h"

namespace vantorell {

struct InterceptorCounts {
  std::uint64_t total_abandoned_carts_intercepted = 0;
  std::uint64_t high_risk_cod_blocked = 0;

  friend bool operator==(const InterceptorCounts&, const InterceptorCounts&) = default;
};

struct InterceptorStats : InterceptorCounts {
  std::vector<RiskAssessment> recent_assessments;  // newest first, at most kRecentLimit
};

// The form shown in lists: texts longer than a display line are cut at a character boundary
// and end in "…" (the id after 120 bytes, each reason after 240, the message after 480), so
// that a list of the recent assessments stays small whatever senders put in a checkout.
RiskAssessment cut_for_display(const RiskAssessment& assessment);

// A plain value: not synchronised. The engine keeps the one shared tally behind its lock.
class CartInterceptor {
 public:
  static constexpr std::size_t kRecentLimit = 100;

  // Scores the checkout (score_cart), records the assessment and returns it.
  RiskAssessment evaluate_cart(const ShopifyAbandonedCartPayload& payload);

  // Counts the assessment (as blocked too when high risk) and puts its display form
  // (cut_for_display) at the front of the recent list, dropping the oldest beyond
  // kRecentLimit.
  void record(const RiskAssessment& assessment);

  const InterceptorCounts& interceptor_counts() const { return counts_; }
  InterceptorStats interceptor_stats() const;

 private:
  InterceptorCounts counts_;
  std::deque<RiskAssessment> recent_;  // newest first
};

}  // namespace vantorell

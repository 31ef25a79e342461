// Scores abandoned checkouts for the risk that a cash-on-delivery order is returned to
// origin, keeps the interception statistics, and builds simulated checkouts.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_writer.h"
#include "cart_interceptor/cart_records.h"

namespace vantorell {

struct InterceptorCounts {
  std::uint64_t total_abandoned_carts_intercepted = 0;
  std::uint64_t high_risk_cod_blocked = 0;
};

struct InterceptorStats : InterceptorCounts {
  std::vector<RiskAssessment> recent_assessments;  // newest first, at most 100
};

class CartInterceptor {
 public:
  static constexpr std::size_t kRecentLimit = 100;

  // Scores the checkout, counts it (and counts it as blocked when high risk) and records a
  // copy at the front of the recent list. Evaluations run one at a time: the intercepted
  // lock is held for the whole call, then the blocked lock, then the recent lock inside it.
  RiskAssessment evaluate_cart(const ShopifyAbandonedCartPayload& payload);

  // Copies the three parts one after the other, never holding two locks at once.
  InterceptorStats interceptor_stats() const;
  // The two counts alone, read the same way, for reports that do not show the list.
  InterceptorCounts interceptor_counts() const;

 private:
  mutable std::mutex intercepted_mutex_;
  std::uint64_t total_abandoned_carts_intercepted_ = 0;  // guarded by intercepted_mutex_

  mutable std::mutex blocked_mutex_;
  std::uint64_t high_risk_cod_blocked_ = 0;  // guarded by blocked_mutex_

  mutable std::mutex recent_mutex_;
  std::deque<RiskAssessment> recent_assessments_;  // guarded by recent_mutex_
};

// The WhatsApp recovery message with the prepaid-discount link; name and id verbatim.
std::string build_recovery_message(std::string_view customer_name, std::string_view checkout_id);

// The cart-test command's simulated checkout ("chk_test_" and a fresh random UUID).
ShopifyAbandonedCartPayload cart_test_payload(std::string_view name, double price,
                                              std::string_view gateway);

// The MCP cart tool's simulated checkout; mistyped or missing arguments take defaults.
ShopifyAbandonedCartPayload mcp_cart_payload(const Json& arguments);

// A random version-4 UUID as 32 lower-case hexadecimal digits, no hyphens.
std::string random_uuid_v4_hex();

}  // namespace vantorell

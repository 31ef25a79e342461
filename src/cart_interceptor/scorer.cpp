#include "cart_interceptor/scorer.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

constexpr double kHighValueThreshold = 3500.0;
constexpr double kBaseScoreNotCod = 15.0;
constexpr double kBaseScoreCod = 40.0;
constexpr double kBaseScoreCodHighValue = 75.0;
constexpr double kPhonePenalty = 30.0;
constexpr double kBulkPenalty = 20.0;
constexpr double kScoreCap = 100.0;
constexpr double kHighRiskScore = 70.0;
constexpr double kMediumRiskScore = 40.0;
constexpr std::size_t kMinPhoneDigits = 10;
constexpr std::uint32_t kMaxRetailQuantity = 4;

constexpr std::string_view kCodReason =
    "Payment method is Cash-on-Delivery (Elevated RTO probability)";
constexpr std::string_view kPhoneReason = "Invalid or truncated mobile phone number";
constexpr std::string_view kBulkReason = "Bulk single-item quantity detected on retail checkout";

constexpr std::string_view kHighRiskCategory = "HIGH_RISK_FRAUD";
constexpr std::string_view kMediumRiskCategory = "MEDIUM_RISK";
constexpr std::string_view kLowRiskCategory = "LOW_RISK_SAFE";
constexpr std::string_view kHighRiskAction = "CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK";
constexpr std::string_view kMediumRiskAction = "TRIGGER_WHATSAPP_OTP_CONFIRMATION";
constexpr std::string_view kLowRiskAction = "APPROVE_AUTOMATED_DISPATCH";

// Counting bytes is exact: in UTF-8 the bytes '0'..'9' never occur inside a multi-byte
// sequence, and digits of other scripts must not count.
std::size_t count_ascii_digits(std::string_view phone) {
  return static_cast<std::size_t>(
      std::count_if(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

bool has_bulk_line(const std::vector<ShopifyCartItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const ShopifyCartItem& item) {
    return item.quantity > kMaxRetailQuantity;
  });
}

// printf's "%.0f" is the agreed form of the total: nearest whole number, ties to even,
// no separators, "inf" for an infinite total. Sized in two passes because a huge total
// prints hundreds of digits.
std::string format_whole_rupees(double total) {
  const int length = std::snprintf(nullptr, 0, "%.0f", total);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.0f", total);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string high_value_reason(double total) {
  return "High-value COD order (\u20B9" + format_whole_rupees(total) +
         " exceeds safe threshold \u20B93,500)";
}

}  // namespace

RiskAssessment score_cart(const ShopifyAbandonedCartPayload& payload, ScoringOptions options) {
  std::vector<std::string> reasons;
  double score = kBaseScoreNotCod;
  if (is_cod_gateway(payload.payment_gateway)) {
    reasons.emplace_back(kCodReason);
    // A NaN total compares false here, so it is never "high value".
    if (payload.total_price > kHighValueThreshold) {
      reasons.push_back(high_value_reason(payload.total_price));
      score = kBaseScoreCodHighValue;
    } else {
      score = kBaseScoreCod;
    }
  }
  const bool absent = payload.phone.empty() && !options.absent_phone_is_invalid;
  if (!absent && count_ascii_digits(payload.phone) < kMinPhoneDigits) {
    reasons.emplace_back(kPhoneReason);
    score += kPhonePenalty;
  }
  if (has_bulk_line(payload.items)) {
    reasons.emplace_back(kBulkReason);
    score += kBulkPenalty;
  }
  score = std::min(score, kScoreCap);

  std::string_view category;
  std::string_view action;
  if (score >= kHighRiskScore) {
    category = kHighRiskCategory;
    action = kHighRiskAction;
  } else if (score >= kMediumRiskScore) {
    category = kMediumRiskCategory;
    action = kMediumRiskAction;
  } else {
    category = kLowRiskCategory;
    action = kLowRiskAction;
  }

  return RiskAssessment{
      .checkout_id = payload.checkout_id,
      .risk_score_pct = score,
      .risk_category = std::string(category),
      .reasons = std::move(reasons),
      .recommended_action = std::string(action),
      .whatsapp_recovery_message =
          build_recovery_message(payload.customer_name, payload.checkout_id),
  };
}

// Stores report the gateway in any case and script ("COD", "Cash on Delivery"), so the
// markers are looked for in the fully lower-cased text.
bool is_cod_gateway(std::string_view gateway) {
  const std::string lower = to_lower_full(gateway);
  return lower.find("cod") != std::string::npos || lower.find("cash") != std::string::npos;
}

bool is_high_risk(const RiskAssessment& assessment) {
  return assessment.risk_category == kHighRiskCategory;
}

}  // namespace vantorell

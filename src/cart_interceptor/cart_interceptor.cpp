/*
 * Scores abandoned checkouts and keeps a running tally with a bounded list of the latest results.
 * evaluate_cart returns the full assessment to its caller, while record stores only the shortened
 * copy. The counters go on growing after old entries have left the list.
 */
#include "cart_interceptor/cart_interceptor.h"

#include <string>

#include "cart_interceptor/scorer.h"

namespace vantorell {
namespace {

constexpr std::size_t kIdDisplayBytes = 120;
constexpr std::size_t kReasonDisplayBytes = 240;
constexpr std::size_t kMessageDisplayBytes = 480;

std::string cut(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped. If a three-byte character starts at byte 119 and the
  // limit is 120, end moves back to 119. The ellipsis then adds three bytes, so a result can
  // exceed max_bytes.
  std::size_t end = max_bytes;
  // Never inside a UTF-8 sequence: back off over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  return text.substr(0, end) + "\u2026";
}

}  // namespace

RiskAssessment cut_for_display(const RiskAssessment& assessment) {
  RiskAssessment shown = assessment;
  shown.checkout_id = cut(assessment.checkout_id, kIdDisplayBytes);
  for (std::string& reason : shown.reasons) reason = cut(reason, kReasonDisplayBytes);
  shown.whatsapp_recovery_message = cut(assessment.whatsapp_recovery_message, kMessageDisplayBytes);
  return shown;
}

RiskAssessment CartInterceptor::evaluate_cart(const ShopifyAbandonedCartPayload& payload) {
  RiskAssessment assessment = score_cart(payload);
  record(assessment);
  return assessment;
}

void CartInterceptor::record(const RiskAssessment& assessment) {
  ++counts_.total_abandoned_carts_intercepted;
  if (is_high_risk(assessment)) ++counts_.high_risk_cod_blocked;
  recent_.push_front(cut_for_display(assessment));
  // Each call adds one entry, so removing one restores the limit.
  if (recent_.size() > kRecentLimit) recent_.pop_back();
}

InterceptorStats CartInterceptor::interceptor_stats() const {
  InterceptorStats stats;
  // Assigns the counter part alone; the list is copied separately below.
  static_cast<InterceptorCounts&>(stats) = counts_;
  stats.recent_assessments.assign(recent_.begin(), recent_.end());
  return stats;
}

}  // namespace vantorell

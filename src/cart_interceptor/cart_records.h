// The cart-recovery records: an abandoned checkout, its cart lines, and its assessment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace vantorell {

struct ShopifyCartItem {
  std::string product_id;
  std::string title;
  double price = 0.0;
  std::uint32_t quantity = 0;

  friend bool operator==(const ShopifyCartItem&, const ShopifyCartItem&) = default;
};

struct ShopifyAbandonedCartPayload {
  std::string checkout_id;
  std::string customer_name;
  std::string phone;
  std::string email;
  std::string shipping_pincode;
  std::string shipping_city;
  std::vector<ShopifyCartItem> items;
  double total_price = 0.0;
  std::string payment_gateway;
  std::uint64_t abandoned_epoch = 0;

  friend bool operator==(const ShopifyAbandonedCartPayload&,
                         const ShopifyAbandonedCartPayload&) = default;
};

struct RiskAssessment {
  std::string checkout_id;
  double risk_score_pct = 0.0;
  std::string risk_category;
  std::vector<std::string> reasons;
  std::string recommended_action;
  std::string whatsapp_recovery_message;

  friend bool operator==(const RiskAssessment&, const RiskAssessment&) = default;
};

// Reads a payload strictly: every field required, unknown members skipped (but checked for
// well-formedness), a member given twice rejected, the array form accepted. On failure the
// error carries the reader's message and position; no partial record is returned.
JsonResult<ShopifyAbandonedCartPayload> read_cart_payload(std::string_view text);

// Writes the six members in declaration order.
void write_assessment(JsonWriter& out, const RiskAssessment& assessment);
std::string write_assessment_compact(const RiskAssessment& assessment);
std::string write_assessment_pretty(const RiskAssessment& assessment);

// The form embedded in the dashboard's status object: members sorted by name, as in every
// generic object there.
void write_assessment_sorted(JsonWriter& out, const RiskAssessment& assessment);

}  // namespace vantorell

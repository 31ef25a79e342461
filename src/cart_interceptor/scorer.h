// The COD RTO risk rules: how likely an abandoned cash-on-delivery checkout is to be refused
// and returned to origin, what to do about it, and the WhatsApp message that wins it back.
#pragma once

#include <string_view>

#include "cart_interceptor/cart_records.h"

namespace vantorell {

// Scores one checkout. Pure: reads nothing but the payload (the message embeds its name and
// id), changes nothing, safe from any thread.
//
// 40 for a COD gateway ("cod" or "cash" in the fully lower-cased gateway), 75 when the COD
// total is above 3,500; 15 otherwise. +30 for a phone with fewer than 10 ASCII digits, +20
// for a cart line of 5 or more units; capped at 100. 70 or more is HIGH_RISK_FRAUD, 40 or
// more MEDIUM_RISK, otherwise LOW_RISK_SAFE; each with its action and reasons in rule order.
//
// A store's checkout is read before the shopper has typed everything: with
// `absent_phone_is_invalid` false, a phone that is not there yet (empty) is not counted as an
// invalid one.
struct ScoringOptions {
  bool absent_phone_is_invalid = true;
};
RiskAssessment score_cart(const ShopifyAbandonedCartPayload& payload, ScoringOptions options = {});

// Whether the assessment is in the high-risk category: what the "COD blocked" figure counts.
bool is_high_risk(const RiskAssessment& assessment);

// Whether a payment gateway's name means cash on delivery ("cod" or "cash", any case).
bool is_cod_gateway(std::string_view gateway);

}  // namespace vantorell

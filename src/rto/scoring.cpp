#include "rto/internal/scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <utility>

#include "base/unicode.h"
#include "cart_interceptor/recovery.h"
#include "cart_interceptor/scorer.h"
#include "rto/internal/features.h"
#include "rto/internal/fitting.h"
#include "rto/model.h"

namespace vantorell {
namespace {

using rto_internal::at;
using rto_internal::india_second_of_day;
using rto_internal::indian_pincode;
using rto_internal::kRulesMedium;
using rto_internal::plural;
using rto_internal::sigmoid;
using rto_internal::store_rate;

constexpr std::size_t kMaxReasons = 3;

constexpr std::string_view kConfirmAction = "CONFIRM_COD_ON_WHATSAPP";

// Which way each feature can be a reason: +1 only when more of it raises the risk, -1 only
// when less of it does, 0 either way. Correlated features share their weight unpredictably,
// and a weight that runs against the feature's meaning ("3 earlier orders delivered to this
// customer" raising the risk) must never be given as why an order is risky.
constexpr std::array<int, kFeatureCount> kReasonDirection{
    0,  0,  0,       // the place: named only when its record is worse than the store's
    -1, +1, +1,      // customer: delivered, returned, first order
    +1, 0,  +1, 0,   // cod, value, discount share, units
    0,               // the hour: named only when its record is worse than the store's
    +1, +1, +1, +1,  // phone and address flags
};

std::string place_reason(std::string_view place, PastOrders past) {
  return std::string(place) + ": " + std::to_string(past.rto) + " of " +
         plural(past.orders, "past order", "past orders") + " returned";
}

std::string two_digits(std::int64_t n) {
  return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

std::string percent_text(double share) {
  return std::to_string(static_cast<long long>(std::lround(share * 100.0))) + "%";
}

// Where the order goes, as one cause: the pincode, its district and its state move together,
// and the model's split of weight between them says little. Named by the place with the
// worst record (by its smoothed rate), when that is worse than the store's.
std::string place_words(const OrderRow& row, const OrderFeatures& f, double store_rate) {
  const std::string pin = indian_pincode(row.order.pincode);
  const std::string_view state = trim_white_space(row.order.province);
  std::string words;
  double worst = store_rate;
  const auto consider = [&](bool known, PastOrders past, Feature feature, std::string place) {
    const double rate = f.values[at(feature)];
    if (!known || past.orders == 0 || rate <= worst) return;
    worst = rate;
    words = place_reason(place, past);
  };
  consider(!state.empty(), f.state, Feature::state_rate, std::string(state));
  consider(!pin.empty(), f.district, Feature::district_rate,
           "PIN area " + pin.substr(0, std::min<std::size_t>(3, pin.size())) + "xxx");
  consider(!pin.empty(), f.pincode, Feature::pincode_rate, "PIN " + pin);
  return words;
}

// The words for one feature that raises this order's risk; empty when its value says nothing
// a person could check (a place with no past orders, a flag that is off).
std::string reason_words(Feature feature, const OrderRow& row, const OrderFeatures& f,
                         double store_rate) {
  const ShopOrder& o = row.order;
  const double value = f.values[at(feature)];
  switch (feature) {
    case Feature::pincode_rate:
    case Feature::district_rate:
    case Feature::state_rate:
      return place_words(row, f, store_rate);
    case Feature::customer_delivered:
      if (f.customer.orders > f.customer.rto) return {};
      return "No earlier order delivered to this customer";
    case Feature::customer_rto:
      if (f.customer.rto == 0) return {};
      return plural(f.customer.rto, "earlier order", "earlier orders") +
             " refused by this customer";
    case Feature::first_order:
      return value > 0 ? "First order from this customer" : "";
    case Feature::cod:
      return value > 0 ? "Cash on delivery" : "";
    case Feature::order_value:
      return "Order value " + money_text(o.total) + (o.currency.empty() ? "" : " " + o.currency);
    case Feature::discount_share:
      if (value <= 0) return {};
      return "Discount is " + percent_text(value) + " of the order";
    case Feature::item_count:
      return plural(o.items, "item", "items") + " in the order";
    case Feature::hour_rate: {
      if (f.at_hour.orders == 0 || value <= store_rate) return {};
      const std::int64_t s = india_second_of_day(o.created_at);
      return "Placed at " + two_digits(s / 3600) + ":" + two_digits(s % 3600 / 60) +
             " India time: " + std::to_string(f.at_hour.rto) + " of " +
             plural(f.at_hour.orders, "past order", "past orders") +
             " placed in that hour returned";
    }
    case Feature::phone_unreachable:
      if (value <= 0) return {};
      return trim_white_space(o.phone).empty() ? "No phone number" : "No reachable WhatsApp number";
    case Feature::address_short:
      if (value <= 0) return {};
      return trim_white_space(o.address).empty() ? "No address" : "Address is very short";
    case Feature::address_no_number:
      return value > 0 ? "Address has no house number" : "";
    case Feature::address_repeated:
      return value > 0 ? "Address repeats a word" : "";
    case Feature::count:
      break;
  }
  return {};
}

std::string band_of(double risk, const ModelCard& card, const ScoreOptions& options) {
  if (risk >= card.high_threshold || (options.rto_high && risk > *options.rto_high)) return "high";
  if (risk >= card.medium_threshold) return "medium";
  return "low";
}

std::string confirmation_message(const ShopOrder& o, std::string_view discount_code) {
  const std::string_view name = trim_white_space(o.customer_name);
  std::string message = "Hi " + std::string(name.empty() ? "there" : name) +
                        ", thank you for your order " + o.name + " of " + money_text(o.total) +
                        (o.currency.empty() ? "" : " " + o.currency) +
                        ", to be paid in cash on delivery. Please reply YES to confirm it and we "
                        "will ship it.";
  if (!discount_code.empty()) {
    message += " Prefer to pay online instead? Use the code " + std::string(discount_code) +
               " at payment.";
  }
  return message;
}

}  // namespace

namespace rto_internal {

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace rto_internal

OrderScore rules_score(const OrderRow& row) {
  const ShopOrder& o = row.order;
  ShopifyAbandonedCartPayload payload;
  payload.checkout_id = o.id;
  payload.customer_name = o.customer_name;
  // No phone at all is not a truncated one.
  payload.phone = trim_white_space(o.phone).empty() ? std::string() : o.phone;
  payload.email = o.email;
  payload.shipping_pincode = o.pincode;
  payload.shipping_city = o.city;
  payload.items.push_back({o.id, "", 0.0, o.items});
  payload.total_price = money_as_double(o.total);
  if (row.cod) {
    payload.payment_gateway = "cod";
  } else if (!o.gateways.empty() && !is_cod_gateway(o.gateways.front())) {
    // The rules read "cash" anywhere as COD: a prepaid "Cashfree" order must not be.
    payload.payment_gateway = o.gateways.front();
  }
  RiskAssessment assessment = score_cart(payload, {.absent_phone_is_invalid = false});
  OrderScore score;
  score.rto_risk = assessment.risk_score_pct / 100.0;
  score.band = is_high_risk(assessment)         ? "high"
               : score.rto_risk >= kRulesMedium ? "medium"
                                                : "low";
  score.reasons = std::move(assessment.reasons);
  if (score.reasons.size() > kMaxReasons) score.reasons.resize(kMaxReasons);
  score.model = "rules";
  return score;
}

OrderScore RtoModel::score(const OrderRow& row, const ScoreOptions& options) const {
  OrderScore score;
  if (learned()) {
    const OrderFeatures f = order_features(row, history_);
    std::array<double, kFeatureCount> contribution{};
    double z = bias_;
    for (std::size_t i = 0; i < kFeatureCount; ++i) {
      contribution[i] = weights_[i] * (f.values[i] - means_[i]) / scales_[i];
      z += contribution[i];
    }
    score.rto_risk = sigmoid(z);
    score.model = "learned";
    // The place is one cause told in three numbers.
    contribution[at(Feature::pincode_rate)] +=
        contribution[at(Feature::district_rate)] + contribution[at(Feature::state_rate)];
    contribution[at(Feature::district_rate)] = 0.0;
    contribution[at(Feature::state_rate)] = 0.0;
    const PastOrders all = history_.all();
    std::array<std::size_t, kFeatureCount> ranked{};
    std::iota(ranked.begin(), ranked.end(), std::size_t{0});
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
      return contribution[a] > contribution[b];
    });
    for (const std::size_t i : ranked) {
      if (contribution[i] <= 0 || score.reasons.size() == kMaxReasons) break;
      if (kReasonDirection[i] * weights_[i] < 0) continue;
      std::string words = reason_words(static_cast<Feature>(i), row, f, store_rate(all));
      if (!words.empty()) score.reasons.push_back(std::move(words));
    }
  } else {
    score = rules_score(row);
  }
  score.band = band_of(score.rto_risk, card_, options);
  if (row.cod && score.band == "high") {
    score.action = std::string(kConfirmAction);
    score.message = confirmation_message(row.order, options.discount_code);
    if (const auto digits = whatsapp_digits(row.order.phone)) {
      score.whatsapp_link = whatsapp_link(*digits, score.message);
    }
  }
  return score;
}

}  // namespace vantorell

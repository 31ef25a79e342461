// The learned COD return-to-origin risk: features known when an order is placed, an L2
// logistic regression over them (Eigen), its honest evaluation on the newest orders held out
// against the fixed rules, and the scorer the engine keeps: the learned one when it wins, the
// rules otherwise. Pure values: no locks, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rto/order.h"

namespace vantorell {

// What is known of an order when it is placed; the value of each is in OrderFeatures.
enum class Feature : std::size_t {
  pincode_rate,        // smoothed RTO rate of the pincode's earlier orders
  district_rate,       // of its 3-digit sorting district
  state_rate,          // of its state
  customer_delivered,  // log(1 + the customer's earlier delivered orders)
  customer_rto,        // log(1 + the customer's earlier returned orders)
  first_order,         // 1 when the customer has no earlier order
  cod,                 // 1 for cash on delivery
  order_value,         // log(1 + total)
  discount_share,      // discounts / (total + discounts)
  item_count,          // log(1 + units)
  hour_rate,           // smoothed RTO rate of earlier orders placed in the same hour of day
                       // in India; an hour with none is the store's rate
  phone_unreachable,   // 1 when WhatsApp cannot reach the phone (or there is none)
  address_short,       // 1 when the address has fewer than 15 characters
  address_no_number,   // 1 when the address has no digit (no house number)
  address_repeated,    // 1 when a word of the address is repeated
  count,
};
inline constexpr std::size_t kFeatureCount = static_cast<std::size_t>(Feature::count);

// Earlier labelled orders of one place or one customer.
struct PastOrders {
  std::uint32_t orders = 0;
  std::uint32_t rto = 0;
};

// The store's history as counts of labelled orders (delivered or rto), added in time order.
class OrderHistory {
 public:
  void add(const OrderRow& row);                        // ignored unless labelled and seen
  PastOrders pincode(std::string_view pincode) const;   // only 6-digit Indian pincodes
  PastOrders district(std::string_view pincode) const;  // by the pincode's first 3 digits
  PastOrders state(std::string_view province) const;    // case-insensitive
  PastOrders customer(std::string_view key) const;
  PastOrders hour(int india_hour) const;  // 0 to 23; none outside
  PastOrders all() const { return all_; }

 private:
  std::unordered_map<std::string, PastOrders> pincodes_;
  std::unordered_map<std::string, PastOrders> districts_;
  std::unordered_map<std::string, PastOrders> states_;
  std::unordered_map<std::string, PastOrders> customers_;
  std::array<PastOrders, 24> hours_{};
  PastOrders all_;
};

struct OrderFeatures {
  std::array<double, kFeatureCount> values{};
  // The counts the values came from, for reasons in words.
  PastOrders pincode, district, state, customer, at_hour;
  int hour = 0;  // India time
};
// A pincode's return rate as the pincode feature takes it, pulled towards its district's and
// the store's: a pincode with few orders says little of its own.
double smoothed_pincode_rate(const OrderHistory& history, std::string_view pincode);

// The features of `row` from `history`, which must hold only orders placed before it.
OrderFeatures order_features(const OrderRow& row, const OrderHistory& history);

// Scores against the truth on held-out orders. precision/recall_at_20: of the riskiest 20%
// (by score), the share that were returned, and the share of the returns they hold.
struct Metrics {
  double auc = 0.0;
  double pr_auc = 0.0;
  double precision_at_20 = 0.0;
  double recall_at_20 = 0.0;
  double brier = 0.0;
};
Metrics evaluate(const std::vector<double>& scores, const std::vector<bool>& returned);

// What training found, kept with the model and shown as its card.
struct ModelCard {
  std::string active = "rules";  // "learned" or "rules"
  std::int64_t trained_at = 0;
  double training_seconds = 0.0;
  std::uint64_t labelled = 0;  // delivered or rto, every gateway
  std::uint64_t rto = 0;
  std::uint64_t labelled_cod = 0;
  std::uint64_t rto_cod = 0;
  std::uint64_t holdout_orders = 0;
  std::optional<Metrics> learned;  // nothing when there was too little to train on
  std::optional<Metrics> rules;
  std::string why;              // when the rules are active: the reason, in words
  double high_threshold = 0.7;  // the risk from which an order is in the high band
  double medium_threshold = 0.4;
};

struct ScoreOptions {
  std::optional<double> rto_high;  // --rto-high: a risk above it is high whatever the card
  std::string discount_code;       // offered for paying online instead, when set
};

// The scorer the engine keeps. Rules alone until a learned model wins.
class RtoModel {
 public:
  RtoModel();  // the rules, with an empty card

  // The order's risk at placement, its band, up to three reasons in words with their numbers
  // ("PIN 110094: 18 of 47 past orders returned", "2 earlier orders refused by this
  // customer"), and for a COD order in the high band the action and WhatsApp draft asking
  // the buyer to confirm. Prepaid orders are scored but get no action.
  OrderScore score(const OrderRow& row, const ScoreOptions& options) const;

  const ModelCard& card() const { return card_; }
  bool learned() const { return card_.active == "learned"; }

  // The weights and the card as JSON text, to keep in the store; the history is not kept
  // (it is rebuilt from the orders, see with_history).
  std::string to_json() const;
  static std::optional<RtoModel> from_json(std::string_view text);
  // The same model scoring against `history` (every labelled order kept).
  RtoModel with_history(OrderHistory history) const;

  // Trains on every kept order at `now`: features in time order (each order's from the
  // outcomes known before it was placed), the newest 20% of the labelled orders held out, the
  // learned score and the rules evaluated side by side on them. The learned score is active only
  // with at least 200 labelled COD orders, 20 of them returned, and a held-out AUC at least 0.02
  // above the rules'; else the rules stay active and the card says why. Deterministic: the
  // same rows give the same model.
  static RtoModel train(std::vector<OrderRow> rows, std::int64_t now);

 private:
  ModelCard card_;
  // Standardised features: x' = (x - mean) / scale; risk = sigmoid(bias + weights . x').
  std::array<double, kFeatureCount> means_{};
  std::array<double, kFeatureCount> scales_{};
  std::array<double, kFeatureCount> weights_{};
  double bias_ = 0.0;
  OrderHistory history_;
};

// The fixed rules' view of an order (the checkout scorer's rules on its gateway, total,
// phone and units), as a risk from 0 to 1 with the rules' reasons.
OrderScore rules_score(const OrderRow& row);

}  // namespace vantorell

namespace vantorell {

// The card as the API shows it: "active", "trained_at" (RFC 3339, null before any training),
// "training_seconds", "labelled", "rto", "labelled_cod", "rto_cod", "holdout" ({"orders",
// "learned", "rules"}, each metrics object or null), "why" (empty when the learned score is
// active) and "thresholds" ({"high", "medium"}).
void write_model_card(JsonWriter& out, const ModelCard& card);

// A score as a what-if answers it: "rto_risk", "band", "reasons", "model", "action",
// "message", "whatsapp_link" (or null).
void write_order_score(JsonWriter& out, const OrderScore& score);

}  // namespace vantorell

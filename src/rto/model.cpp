#include "rto/model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

#include <Eigen/Dense>

#include "base/unicode.h"
#include "cart_interceptor/recovery.h"
#include "cart_interceptor/scorer.h"
#include "json/json_writer.h"
#include "rto/internal/placement.h"

namespace vantorell {
namespace {

// Pseudo-orders of the overall rate added to each place's own: a pincode with a handful of
// orders says little, a state with thousands speaks for itself.
constexpr double kPincodeSmoothing = 5.0;
constexpr double kDistrictSmoothing = 10.0;
constexpr double kStateSmoothing = 20.0;
// An hour of the day is pulled toward the store's rate the same way. Told as a rate rather
// than a position on the clock's circle, an hour the history never saw is the store's rate,
// not the far end of a curve fitted to the hours it did see.
constexpr double kHourSmoothing = 20.0;

constexpr std::int64_t kIndiaOffsetSeconds = 5 * 3600 + 30 * 60;
constexpr std::int64_t kDaySeconds = 24 * 3600;
constexpr std::size_t kShortAddress = 15;

// An outcome with no time of its own (an imported history) is taken as known this long after
// the order: by then a shipped order is settled (the default --settle-after).
constexpr std::int64_t kOutcomeKnownWithin = 30 * kDaySeconds;

constexpr double kHoldoutShare = 0.2;
// The riskiest fifth is what a merchant can afford to call or confirm: measured and banded.
constexpr double kFlaggedShare = 0.2;
constexpr std::size_t kMinTrainOrders = 20;
constexpr double kL2 = 1.0;
constexpr int kMaxNewtonSteps = 50;

constexpr std::uint64_t kMinLabelledCod = 200;
constexpr std::uint64_t kMinRtoCod = 20;
constexpr double kMinAucGain = 0.02;
constexpr double kRulesHigh = 0.7;
constexpr double kRulesMedium = 0.4;
constexpr std::size_t kMaxReasons = 3;

constexpr std::string_view kConfirmAction = "CONFIRM_COD_ON_WHATSAPP";

constexpr std::array<std::string_view, kFeatureCount> kFeatureNames{
    "pincode_rate",
    "district_rate",
    "state_rate",
    "customer_delivered",
    "customer_rto",
    "first_order",
    "cod",
    "order_value",
    "discount_share",
    "item_count",
    "hour_rate",
    "phone_unreachable",
    "address_short",
    "address_no_number",
    "address_repeated",
};

constexpr std::size_t at(Feature f) { return static_cast<std::size_t>(f); }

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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "110094", also written "110 094": six digits, the first not zero. Empty for anything else
// (an order abroad), which then adds nothing to the pincode features.
std::string indian_pincode(std::string_view text) {
  std::string digits;
  for (const char c : trim_white_space(text)) {
    if (c == ' ') continue;
    if (!is_ascii_digit(c) || digits.size() == 6) return {};
    digits += c;
  }
  if (digits.size() != 6 || digits[0] == '0') return {};
  return digits;
}

std::string state_key(std::string_view province) {
  return to_lower_full(trim_white_space(province));
}

PastOrders find(const std::unordered_map<std::string, PastOrders>& map, const std::string& key) {
  if (key.empty()) return {};
  const auto it = map.find(key);
  return it == map.end() ? PastOrders{} : it->second;
}

void count(std::unordered_map<std::string, PastOrders>& map, const std::string& key,
           bool returned) {
  if (key.empty()) return;
  PastOrders& past = map[key];
  ++past.orders;
  if (returned) ++past.rto;
}

// Before any outcome is known the rate is taken as even, and moves to the store's own fast.
double store_rate(PastOrders all) { return (all.rto + 1.0) / (all.orders + 2.0); }

double smoothed(PastOrders past, double prior, double k) {
  return (past.rto + k * prior) / (past.orders + k);
}

// Seconds into the day in India (UTC+5:30), for any instant including before 1970.
std::int64_t india_second_of_day(std::int64_t created_at) {
  const std::int64_t s = (created_at + kIndiaOffsetSeconds) % kDaySeconds;
  return s < 0 ? s + kDaySeconds : s;
}

bool has_repeated_word(std::string_view address) {
  const std::string lower = to_lower_full(address);
  std::vector<std::string_view> words;
  const auto keep = [&](std::size_t from, std::size_t to) {
    const std::string_view word = std::string_view(lower).substr(from, to - from);
    // Single letters ("A block, B wing") repeat in honest addresses.
    if (count_code_points(word) > 1) words.push_back(word);
  };
  std::size_t pos = 0;
  std::optional<std::size_t> word_start;
  while (pos < lower.size()) {
    const std::size_t before = pos;
    if (is_alphanumeric(next_code_point(lower, pos))) {
      if (!word_start) word_start = before;
    } else if (word_start) {
      keep(*word_start, before);
      word_start.reset();
    }
  }
  if (word_start) keep(*word_start, lower.size());
  std::sort(words.begin(), words.end());
  return std::adjacent_find(words.begin(), words.end()) != words.end();
}

double sigmoid(double z) {
  return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
}

// log(1 + e^z) without overflow.
double softplus(double z) { return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z)); }

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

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

// Sorted ascending: the score from which the top `share` of them lie.
double top_share_threshold(std::vector<double> scores, double share) {
  if (scores.empty()) return 1.0;
  std::sort(scores.begin(), scores.end());
  const auto n = scores.size();
  const auto k = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::ceil(share * static_cast<double>(n) - 1e-9)));
  return scores[n - std::min(k, n)];
}

Json metrics_json(const std::optional<Metrics>& m) {
  if (!m) return nullptr;
  return Json{{"auc", m->auc},
              {"pr_auc", m->pr_auc},
              {"precision_at_20", m->precision_at_20},
              {"recall_at_20", m->recall_at_20},
              {"brier", m->brier}};
}

const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::uint64_t> count_of(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> text_of(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A metrics member: nothing when malformed, an empty optional inside when null.
std::optional<std::optional<Metrics>> metrics_of(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v) return std::nullopt;
  if (v->is_null()) return std::optional<Metrics>{};
  if (!v->is_object()) return std::nullopt;
  const auto auc = number(*v, "auc");
  const auto pr_auc = number(*v, "pr_auc");
  const auto precision = number(*v, "precision_at_20");
  const auto recall = number(*v, "recall_at_20");
  const auto brier = number(*v, "brier");
  if (!auc || !pr_auc || !precision || !recall || !brier) return std::nullopt;
  return std::optional<Metrics>{Metrics{*auc, *pr_auc, *precision, *recall, *brier}};
}

std::optional<std::array<double, kFeatureCount>> vector_of(const Json& object,
                                                           std::string_view name) {
  const Json* v = member(object, name);
  if (!v || !v->is_array() || v->size() != kFeatureCount) return std::nullopt;
  std::array<double, kFeatureCount> out{};
  for (std::size_t i = 0; i < kFeatureCount; ++i) {
    const Json& e = (*v)[i];
    if (!e.is_number()) return std::nullopt;
    out[i] = e.get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

std::string fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

void OrderHistory::add(const OrderRow& row) {
  if (!row.seen_order || !is_labelled(row.outcome)) return;
  const bool returned = row.outcome == OrderOutcome::rto;
  ++all_.orders;
  if (returned) ++all_.rto;
  const std::string pin = indian_pincode(row.order.pincode);
  if (!pin.empty()) {
    count(pincodes_, pin, returned);
    count(districts_, pin.substr(0, 3), returned);
  }
  count(states_, state_key(row.order.province), returned);
  count(customers_, row.customer_key, returned);
  PastOrders& at_hour = hours_[india_second_of_day(row.order.created_at) / 3600];
  ++at_hour.orders;
  if (returned) ++at_hour.rto;
}

PastOrders OrderHistory::pincode(std::string_view pincode) const {
  return find(pincodes_, indian_pincode(pincode));
}

PastOrders OrderHistory::district(std::string_view pincode) const {
  const std::string pin = indian_pincode(pincode);
  return pin.empty() ? PastOrders{} : find(districts_, pin.substr(0, 3));
}

PastOrders OrderHistory::state(std::string_view province) const {
  return find(states_, state_key(province));
}

PastOrders OrderHistory::customer(std::string_view key) const {
  return find(customers_, std::string(key));
}

PastOrders OrderHistory::hour(int india_hour) const {
  return india_hour >= 0 && india_hour < 24 ? hours_[static_cast<std::size_t>(india_hour)]
                                            : PastOrders{};
}

double smoothed_pincode_rate(const OrderHistory& history, std::string_view pincode) {
  OrderRow row;
  row.order.pincode = std::string(pincode);
  return order_features(row, history).values[at(Feature::pincode_rate)];
}

OrderFeatures order_features(const OrderRow& row, const OrderHistory& history) {
  const ShopOrder& o = row.order;
  OrderFeatures f;
  auto& v = f.values;
  const double prior = store_rate(history.all());
  f.pincode = history.pincode(o.pincode);
  f.district = history.district(o.pincode);
  f.state = history.state(o.province);
  f.customer = history.customer(row.customer_key);
  // Each place is pulled toward the one around it: a pincode with three orders is mostly its
  // district, one with three hundred is itself.
  const double state = smoothed(f.state, prior, kStateSmoothing);
  const double district = smoothed(f.district, state, kDistrictSmoothing);
  v[at(Feature::pincode_rate)] = smoothed(f.pincode, district, kPincodeSmoothing);
  v[at(Feature::district_rate)] = district;
  v[at(Feature::state_rate)] = state;
  v[at(Feature::customer_delivered)] = std::log1p(f.customer.orders - f.customer.rto);
  v[at(Feature::customer_rto)] = std::log1p(f.customer.rto);
  v[at(Feature::first_order)] = f.customer.orders == 0 ? 1.0 : 0.0;
  v[at(Feature::cod)] = row.cod ? 1.0 : 0.0;
  const double total = std::max(0.0, money_as_double(o.total));
  const double discounts = std::max(0.0, money_as_double(o.discounts));
  v[at(Feature::order_value)] = std::log1p(total);
  v[at(Feature::discount_share)] =
      total + discounts > 0 ? std::min(1.0, discounts / (total + discounts)) : 0.0;
  v[at(Feature::item_count)] = std::log1p(o.items);
  f.hour = static_cast<int>(india_second_of_day(o.created_at) / 3600);
  f.at_hour = history.hour(f.hour);
  v[at(Feature::hour_rate)] = smoothed(f.at_hour, prior, kHourSmoothing);
  v[at(Feature::phone_unreachable)] = whatsapp_digits(o.phone) ? 0.0 : 1.0;
  const std::string_view address = trim_white_space(o.address);
  v[at(Feature::address_short)] = count_code_points(address) < kShortAddress ? 1.0 : 0.0;
  v[at(Feature::address_no_number)] =
      std::none_of(address.begin(), address.end(), is_ascii_digit) ? 1.0 : 0.0;
  v[at(Feature::address_repeated)] = has_repeated_word(address) ? 1.0 : 0.0;
  return f;
}

Metrics evaluate(const std::vector<double>& scores, const std::vector<bool>& returned) {
  Metrics m;
  const std::size_t n = std::min(scores.size(), returned.size());
  if (n == 0) return m;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Riskiest first; ties keep their given order, and every measure below treats a run of
  // equal scores as one step so that the order within it never matters.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  const double positives =
      static_cast<double>(std::count(returned.begin(), returned.begin() + n, true));
  const double negatives = static_cast<double>(n) - positives;

  double brier = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = scores[i] - (returned[i] ? 1.0 : 0.0);
    brier += d * d;
  }
  m.brier = brier / static_cast<double>(n);

  // One pass over the runs of equal scores: each negative is outranked by every positive
  // above its run and, half counted, by those in it (the Mann-Whitney count); average
  // precision steps once a run.
  const std::size_t top =
      static_cast<std::size_t>(std::ceil(kFlaggedShare * static_cast<double>(n) - 1e-9));
  double pairs = 0.0;
  double positives_above = 0.0;
  double precision_sum = 0.0;
  double flagged_positives = 0.0;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start;
    double run_positives = 0.0;
    while (end < n && scores[order[end]] == scores[order[start]]) {
      if (returned[order[end]]) ++run_positives;
      ++end;
    }
    const double run_negatives = static_cast<double>(end - start) - run_positives;
    pairs += run_negatives * (positives_above + 0.5 * run_positives);
    positives_above += run_positives;
    if (run_positives > 0)
      precision_sum += run_positives * positives_above / static_cast<double>(end);
    // A run across the cut of the top 20% counts in proportion: what picking at random
    // among equal scores would flag on average.
    if (start < top) {
      const double taken = static_cast<double>(std::min(end, top) - start);
      flagged_positives += run_positives * taken / static_cast<double>(end - start);
    }
    start = end;
  }
  m.auc = positives > 0 && negatives > 0 ? pairs / (positives * negatives) : 0.5;
  m.pr_auc = positives > 0 ? precision_sum / positives : 0.0;
  m.precision_at_20 = top > 0 ? flagged_positives / static_cast<double>(top) : 0.0;
  m.recall_at_20 = positives > 0 ? flagged_positives / positives : 0.0;
  return m;
}

namespace rto_internal {

Placement placement_features(const std::vector<OrderRow>& rows) {
  const auto placed_before = [&](std::size_t a, std::size_t b) {
    const ShopOrder& x = rows[a].order;
    const ShopOrder& y = rows[b].order;
    if (x.created_at != y.created_at) return x.created_at < y.created_at;
    return x.id < y.id;
  };
  std::vector<std::size_t> placed;
  std::vector<std::pair<std::int64_t, std::size_t>> known;  // when each outcome was known
  placed.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OrderRow& row = rows[i];
    if (!row.seen_order) continue;
    placed.push_back(i);
    if (!is_labelled(row.outcome)) continue;
    const std::int64_t created = row.order.created_at;
    const std::int64_t settled = created + kOutcomeKnownWithin;
    const std::int64_t at = std::min(row.outcome_at.value_or(settled), settled);
    known.emplace_back(std::max(at, created), i);
  }
  std::sort(placed.begin(), placed.end(), placed_before);
  std::sort(known.begin(), known.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return placed_before(a.second, b.second);
  });

  Placement placement;
  auto next_known = known.begin();
  for (const std::size_t i : placed) {
    const OrderRow& row = rows[i];
    // Only the outcomes known before this order was placed: those of the same second, or
    // of earlier orders still on their way back, were not.
    for (; next_known != known.end() && next_known->first < row.order.created_at; ++next_known) {
      placement.history.add(rows[next_known->second]);
    }
    if (!is_labelled(row.outcome)) continue;
    placement.orders.push_back(
        LabelledOrder{i, order_features(row, placement.history), row.outcome == OrderOutcome::rto});
  }
  for (; next_known != known.end(); ++next_known) placement.history.add(rows[next_known->second]);
  return placement;
}

}  // namespace rto_internal

RtoModel::RtoModel() { scales_.fill(1.0); }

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

std::string RtoModel::to_json() const {
  Json features = Json::array();
  for (const std::string_view name : kFeatureNames) features.push_back(name);
  const ModelCard& c = card_;
  Json card{{"active", c.active},
            {"trained_at", c.trained_at},
            {"training_seconds", c.training_seconds},
            {"labelled", c.labelled},
            {"rto", c.rto},
            {"labelled_cod", c.labelled_cod},
            {"rto_cod", c.rto_cod},
            {"holdout_orders", c.holdout_orders},
            {"learned", metrics_json(c.learned)},
            {"rules", metrics_json(c.rules)},
            {"why", c.why},
            {"high_threshold", c.high_threshold},
            {"medium_threshold", c.medium_threshold}};
  Json model{{"features", features}, {"means", means_}, {"scales", scales_},
             {"weights", weights_},  {"bias", bias_},   {"card", card}};
  return model.dump();
}

std::optional<RtoModel> RtoModel::from_json(std::string_view text) {
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const Json* features = member(j, "features");
  if (!features || !features->is_array() || features->size() != kFeatureCount) return std::nullopt;
  // A model kept by a build with other features would score nonsense: it is not read.
  for (std::size_t i = 0; i < kFeatureCount; ++i) {
    if (!(*features)[i].is_string() || (*features)[i].get<std::string>() != kFeatureNames[i]) {
      return std::nullopt;
    }
  }
  const auto means = vector_of(j, "means");
  const auto scales = vector_of(j, "scales");
  const auto weights = vector_of(j, "weights");
  const auto bias = number(j, "bias");
  const Json* card = member(j, "card");
  if (!means || !scales || !weights || !bias || !card || !card->is_object()) return std::nullopt;
  if (std::any_of(scales->begin(), scales->end(), [](double s) { return !(s > 0); })) {
    return std::nullopt;
  }
  RtoModel model;
  ModelCard& c = model.card_;
  const auto active = text_of(*card, "active");
  const auto trained_at = member(*card, "trained_at");
  const auto training_seconds = number(*card, "training_seconds");
  const auto labelled = count_of(*card, "labelled");
  const auto rto = count_of(*card, "rto");
  const auto labelled_cod = count_of(*card, "labelled_cod");
  const auto rto_cod = count_of(*card, "rto_cod");
  const auto holdout = count_of(*card, "holdout_orders");
  const auto learned = metrics_of(*card, "learned");
  const auto rules = metrics_of(*card, "rules");
  const auto why = text_of(*card, "why");
  const auto high = number(*card, "high_threshold");
  const auto medium = number(*card, "medium_threshold");
  if (!active || (*active != "learned" && *active != "rules") || !trained_at ||
      !trained_at->is_number_integer() || !training_seconds || !labelled || !rto || !labelled_cod ||
      !rto_cod || !holdout || !learned || !rules || !why || !high || !medium) {
    return std::nullopt;
  }
  c.active = *active;
  c.trained_at = trained_at->get<std::int64_t>();
  c.training_seconds = *training_seconds;
  c.labelled = *labelled;
  c.rto = *rto;
  c.labelled_cod = *labelled_cod;
  c.rto_cod = *rto_cod;
  c.holdout_orders = *holdout;
  c.learned = *learned;
  c.rules = *rules;
  c.why = *why;
  c.high_threshold = *high;
  c.medium_threshold = *medium;
  model.means_ = *means;
  model.scales_ = *scales;
  model.weights_ = *weights;
  model.bias_ = *bias;
  return model;
}

RtoModel RtoModel::with_history(OrderHistory history) const {
  RtoModel model = *this;
  model.history_ = std::move(history);
  return model;
}

RtoModel RtoModel::train(std::vector<OrderRow> rows, std::int64_t now) {
  const auto started = std::chrono::steady_clock::now();
  rto_internal::Placement placement = rto_internal::placement_features(rows);
  const std::vector<rto_internal::LabelledOrder>& labelled = placement.orders;

  RtoModel model;
  ModelCard& card = model.card_;
  card.trained_at = now;
  for (const auto& order : labelled) {
    const bool cod = rows[order.row].cod;
    ++card.labelled;
    if (order.returned) ++card.rto;
    if (cod) ++card.labelled_cod;
    if (cod && order.returned) ++card.rto_cod;
  }

  const std::size_t n = labelled.size();
  const std::size_t holdout =
      std::min(n, static_cast<std::size_t>(std::ceil(kHoldoutShare * static_cast<double>(n))));
  const std::size_t train_n = n - holdout;
  card.holdout_orders = holdout;

  std::vector<bool> truth;
  std::vector<double> rules;
  truth.reserve(holdout);
  rules.reserve(holdout);
  for (std::size_t i = train_n; i < n; ++i) {
    truth.push_back(labelled[i].returned);
    rules.push_back(rules_score(rows[labelled[i].row]).rto_risk);
  }
  if (holdout > 0) card.rules = evaluate(rules, truth);

  const std::size_t train_rto = static_cast<std::size_t>(
      std::count_if(labelled.begin(), labelled.begin() + static_cast<std::ptrdiff_t>(train_n),
                    [](const auto& o) { return o.returned; }));
  if (train_n >= kMinTrainOrders && train_rto > 0 && train_rto < train_n && holdout > 0) {
    constexpr auto d = static_cast<Eigen::Index>(kFeatureCount);
    const auto rows_n = static_cast<Eigen::Index>(train_n);
    // Column 0 is the intercept, unpenalised; the features follow, standardised.
    Eigen::MatrixXd x(rows_n, d + 1);
    Eigen::VectorXd y(rows_n);
    for (Eigen::Index r = 0; r < rows_n; ++r) {
      const auto& order = labelled[static_cast<std::size_t>(r)];
      x(r, 0) = 1.0;
      for (Eigen::Index c = 0; c < d; ++c)
        x(r, c + 1) = order.features.values[static_cast<std::size_t>(c)];
      y(r) = order.returned ? 1.0 : 0.0;
    }
    for (Eigen::Index c = 1; c <= d; ++c) {
      const double mean = x.col(c).mean();
      const double sd = std::sqrt((x.col(c).array() - mean).square().mean());
      // A feature that never varied carries no signal; a unit scale keeps it at zero.
      const double scale = sd > 1e-9 ? sd : 1.0;
      x.col(c) = (x.col(c).array() - mean) / scale;
      model.means_[static_cast<std::size_t>(c - 1)] = mean;
      model.scales_[static_cast<std::size_t>(c - 1)] = scale;
    }
    Eigen::VectorXd penalty = Eigen::VectorXd::Constant(d + 1, kL2);
    penalty(0) = 0.0;
    const auto loss = [&](const Eigen::VectorXd& w) {
      const Eigen::VectorXd z = x * w;
      double sum = 0.0;
      for (Eigen::Index r = 0; r < rows_n; ++r) sum += softplus(z(r)) - y(r) * z(r);
      return sum + 0.5 * (penalty.array() * w.array().square()).sum();
    };
    Eigen::VectorXd w = Eigen::VectorXd::Zero(d + 1);
    const double rate = static_cast<double>(train_rto) / static_cast<double>(train_n);
    w(0) = std::log(rate / (1.0 - rate));
    double current = loss(w);
    for (int step = 0; step < kMaxNewtonSteps; ++step) {
      const Eigen::VectorXd z = x * w;
      Eigen::VectorXd p(rows_n);
      Eigen::VectorXd weight(rows_n);
      for (Eigen::Index r = 0; r < rows_n; ++r) {
        p(r) = sigmoid(z(r));
        weight(r) = p(r) * (1.0 - p(r));
      }
      const Eigen::VectorXd gradient =
          x.transpose() * (p - y) + (penalty.array() * w.array()).matrix();
      Eigen::MatrixXd hessian = x.transpose() * weight.asDiagonal() * x;
      hessian.diagonal() += penalty;
      const Eigen::VectorXd delta = hessian.ldlt().solve(gradient);
      // Newton's full step can overshoot far from the optimum; halve it until the loss falls.
      double t = 1.0;
      Eigen::VectorXd next = w - delta;
      double next_loss = loss(next);
      while (next_loss > current && t > 1e-6) {
        t *= 0.5;
        next = w - t * delta;
        next_loss = loss(next);
      }
      if (next_loss > current) break;
      w = next;
      current = next_loss;
      if ((t * delta).cwiseAbs().maxCoeff() < 1e-8) break;
    }
    model.bias_ = w(0);
    for (std::size_t i = 0; i < kFeatureCount; ++i) {
      model.weights_[i] = w(static_cast<Eigen::Index>(i) + 1);
    }

    std::vector<double> learned;
    learned.reserve(holdout);
    for (std::size_t i = train_n; i < n; ++i) {
      double z = model.bias_;
      for (std::size_t f = 0; f < kFeatureCount; ++f) {
        z += model.weights_[f] * (labelled[i].features.values[f] - model.means_[f]) /
             model.scales_[f];
      }
      learned.push_back(sigmoid(z));
    }
    card.learned = evaluate(learned, truth);
    const bool enough = card.labelled_cod >= kMinLabelledCod && card.rto_cod >= kMinRtoCod;
    if (enough && card.learned->auc >= card.rules->auc + kMinAucGain) {
      card.active = "learned";
      card.high_threshold = top_share_threshold(learned, kFlaggedShare);
      card.medium_threshold = top_share_threshold(learned, 0.5);
    }
  }

  if (card.active == "rules") {
    card.high_threshold = kRulesHigh;
    card.medium_threshold = kRulesMedium;
    if (card.labelled_cod < kMinLabelledCod) {
      card.why =
          "Only " +
          plural(card.labelled_cod, "cash-on-delivery order has", "cash-on-delivery orders have") +
          " a known outcome; the learned score needs at least " + std::to_string(kMinLabelledCod) +
          ".";
    } else if (card.rto_cod < kMinRtoCod) {
      card.why =
          "Only " +
          plural(card.rto_cod, "cash-on-delivery order was", "cash-on-delivery orders were") +
          " returned; the learned score needs at least " + std::to_string(kMinRtoCod) + ".";
    } else if (!card.learned) {
      card.why =
          "The orders kept before the newest 20% are too few, or all of one outcome, to learn "
          "from.";
    } else {
      card.why = "On the newest " + plural(holdout, "order", "orders") +
                 ", held out, the learned score's AUC " + fixed2(card.learned->auc) +
                 " is not at least " + fixed2(kMinAucGain) + " above the rules' " +
                 fixed2(card.rules->auc) + ".";
    }
  }
  model.history_ = std::move(placement.history);
  card.training_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return model;
}

}  // namespace vantorell

#include "rto/internal/features.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/unicode.h"
#include "cart_interceptor/recovery.h"
#include "rto/internal/placement.h"
#include "rto/model.h"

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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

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

double smoothed(PastOrders past, double prior, double k) {
  return (past.rto + k * prior) / (past.orders + k);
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

}  // namespace

namespace rto_internal {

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

// Before any outcome is known the rate is taken as even, and moves to the store's own fast.
double store_rate(PastOrders all) { return (all.rto + 1.0) / (all.orders + 2.0); }

std::int64_t india_second_of_day(std::int64_t created_at) {
  const std::int64_t s = (created_at + kIndiaOffsetSeconds) % kDaySeconds;
  return s < 0 ? s + kDaySeconds : s;
}

}  // namespace rto_internal

using rto_internal::at;
using rto_internal::india_second_of_day;
using rto_internal::indian_pincode;
using rto_internal::store_rate;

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

}  // namespace vantorell

/*
 * Builds an order history by drawing a pool of customers first, then orders that pick from it, so
 * traits such as refusing or a bad address persist over a customer's orders. Each order gets its
 * details, a probability of return computed from them, and then an outcome stored in its row. One
 * seeded generator feeds all the draws in sequence, so adding, dropping or moving a draw changes
 * what follows it. Rows are sorted by time only at the end.
 */
#include "rto_testing/synthetic_orders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "base/money.h"

namespace vantorell {
namespace {

// SplitMix64: the same numbers from every standard library, unlike <random>'s distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // The state moves on by a fixed step and wraps at 64 bits; the mixing works on a copy and never
  // feeds back into it.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into 0 up to but not
  // including 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Gives 0 to n - 1, because uniform() never reaches 1: with n = 6, a draw of 0.99 gives 5.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(uniform() * n); }
  bool chance(double p) { return uniform() < p; }

 private:
  std::uint64_t state_;
};

struct District {
  std::string_view prefix;
  std::string_view state;
};

// Districts 110 and 845 must stay in the table, or the planted places would get no orders. Bihar
// appears twice, so the state alone doesn't single out 845.
constexpr std::array<District, 16> kDistricts{{
    {"110", "Delhi"},
    {"122", "Haryana"},
    {"226", "Uttar Pradesh"},
    {"302", "Rajasthan"},
    {"380", "Gujarat"},
    {"400", "Maharashtra"},
    {"411", "Maharashtra"},
    {"452", "Madhya Pradesh"},
    {"500", "Telangana"},
    {"560", "Karnataka"},
    {"600", "Tamil Nadu"},
    {"682", "Kerala"},
    {"700", "West Bengal"},
    {"751", "Odisha"},
    {"800", "Bihar"},
    {"845", "Bihar"},
}};
constexpr std::size_t kPincodesPerDistrict = 6;

struct Customer {
  std::string name;
  std::string phone;
  std::string email;
  std::string pincode;
  std::string state;
  std::string address;
  bool refuser = false;
  bool bad_address = false;
};

Customer make_customer(std::size_t index, Rng& rng) {
  Customer c;
  c.name = "Customer " + std::to_string(index);
  // One draw picks among three kinds: 5% have no phone, 4% a five-digit one, and the other 91% a
  // full number.
  const double phone_kind = rng.uniform();
  if (phone_kind < 0.05) {
    c.phone = "";
  } else if (phone_kind < 0.09) {
    c.phone = "12345";
  } else {
    c.phone = synthetic_phone(index);
  }
  c.email = "customer" + std::to_string(index) + "@example.com";
  const District& d = kDistricts[rng.below(kDistricts.size())];
  if (d.prefix == "110" && rng.chance(0.3)) {
    c.pincode = PlantedCauses::kRiskyPincode;
  } else {
    // Gives, for example, "845003". More than nine pincodes per district would make this seven
    // digits long.
    c.pincode = std::string(d.prefix) + "00" + std::to_string(1 + rng.below(kPincodesPerDistrict));
  }
  c.state = std::string(d.state);
  // Customers 0, 23, 46 and so on. Low indexes also order most often, so customer 0 builds a long
  // record of refusals.
  c.refuser = index % PlantedCauses::kRefuserEvery == 0;
  c.bad_address = rng.chance(0.1);
  if (!c.bad_address) {
    c.address = "Flat " + std::to_string(1 + rng.below(400)) + ", Shanti Nagar Road, Sector " +
                std::to_string(1 + rng.below(60));
  } else {
    c.address = rng.chance(0.5) ? "near old temple" : "gali gali chowk";
  }
  return c;
}

}  // namespace

std::string synthetic_phone(std::size_t index) {
  // The remainder keeps this at nine digits for any index: 7 gives 100000007, hence "+91
  // 9100000007". Numbers repeat after 900 million customers.
  std::string digits = std::to_string(100'000'000 + index % 900'000'000);
  return "+91 9" + digits;
}

std::vector<OrderRow> synthetic_orders(const SyntheticOptions& options) {
  Rng rng(options.seed);
  // A third as many customers as orders, some far more often back than others.
  const std::size_t customer_count = std::max<std::size_t>(1, options.orders / 3);
  std::vector<Customer> customers;
  customers.reserve(customer_count);
  for (std::size_t i = 0; i < customer_count; ++i) customers.push_back(make_customer(i, rng));

  std::vector<OrderRow> rows;
  rows.reserve(options.orders);
  // Counts by index, before sorting: with 5000 orders and a share of 0.03, roughly the last 150
  // stay open.
  const auto open_from =
      static_cast<std::size_t>(static_cast<double>(options.orders) * (1.0 - options.open_share));
  for (std::size_t i = 0; i < options.orders; ++i) {
    const double skew = rng.uniform();
    // Squaring favours low indexes: half of the draws are below 0.5 and land in the first quarter
    // of the customers. The square stays below 1, so the index is in range.
    const Customer& c = customers[static_cast<std::size_t>(skew * skew * customer_count)];

    ShopOrder o;
    o.id = std::to_string(5'000'000'000ULL + i);
    o.name = "#" + std::to_string(1001 + i);
    o.currency = "INR";
    o.customer_name = c.name;
    o.phone = c.phone;
    o.email = c.email;
    o.pincode = c.pincode;
    o.city = "City";
    o.province = c.state;
    o.address = c.address;
    const bool cod = rng.chance(c.refuser ? 0.9 : 0.65);
    o.gateways = {cod ? "Cash on Delivery (COD)" : "Razorpay"};
    // Even on a log scale from 300 to 9000, so small orders are commoner; a draw of 0.5 gives
    // about 1643.
    const double value = std::exp(std::log(300.0) + rng.uniform() * std::log(9000.0 / 300.0));
    const double discount = rng.chance(0.3) ? value * (0.05 + 0.35 * rng.uniform()) : 0.0;
    o.total = Money{static_cast<std::int64_t>(std::llround(value)) * 10'000};
    o.discounts = Money{static_cast<std::int64_t>(std::llround(discount)) * 10'000};
    o.items = rng.chance(0.04) ? 5 + static_cast<std::uint32_t>(rng.below(3))
                               : 1 + static_cast<std::uint32_t>(rng.below(3));
    // Spread evenly over the days; placed at night (India) about one time in eight.
    const bool night = rng.chance(0.12);
    // Multiplies before dividing, so whole-number division doesn't drop the gap between orders,
    // about 3110 seconds with the defaults.
    const std::int64_t base =
        options.start + static_cast<std::int64_t>(i) * options.days * 86'400 /
                            static_cast<std::int64_t>(std::max<std::size_t>(1, options.orders));
    // Midnight in India, 19,800 seconds ahead of UTC, expressed in UTC. The first orders can
    // therefore fall up to 5.5 hours before options.start.
    const std::int64_t india_day = (base + 19'800) / 86'400 * 86'400 - 19'800;
    const std::int64_t hour = night ? static_cast<std::int64_t>(rng.below(6))
                                    : 6 + static_cast<std::int64_t>(rng.below(18));
    o.created_at = india_day + hour * 3600 + static_cast<std::int64_t>(rng.below(3600));
    // A few orders share their second with another.
    if (i % 97 == 1) o.created_at = rows.back().order.created_at;
    o.updated_at = o.created_at;
    // Read from the final time and not from `night`, since an order that took over its neighbour's
    // second may have changed between day and night.
    const bool at_night = (o.created_at + 19'800) % 86'400 < 6 * 3600;

    const bool unreachable = c.phone.size() < 10;
    const bool truncated = unreachable && !c.phone.empty();
    // The rate when nothing matters: 1 / (1 + e^1.4), about 20%.
    double logit = -1.4;
    if (options.truth == SyntheticOptions::Truth::planted) {
      // A daytime COD order of 1500 with no other cause scores -2.0, about a 12% chance of return;
      // a refuser's scores 1.0, about 73%. The value term is zero at 1500 and negative below it.
      logit = -3.4 + (cod ? 1.4 : 0.0) + 0.6 * std::log(value / 1500.0) + (at_night ? 1.0 : 0.0) +
              (c.pincode == PlantedCauses::kRiskyPincode ? 2.0 : 0.0) +
              (c.pincode.starts_with(PlantedCauses::kRiskyDistrict) ? 1.6 : 0.0) +
              (c.refuser ? 3.0 : 0.0) + (c.bad_address ? 0.8 : 0.0) + (unreachable ? 0.9 : 0.0);
    } else if (options.truth == SyntheticOptions::Truth::rules) {
      // COD at 4000 reaches 0, an even chance. An empty phone adds nothing here, only a short one.
      logit = -2.6 + (cod ? 1.4 : 0.0) + (cod && value > 3500.0 ? 1.2 : 0.0) +
              (truncated ? 1.0 : 0.0) + (o.items >= 5 ? 0.8 : 0.0);
    }
    const bool returned = rng.uniform() < 1.0 / (1.0 + std::exp(-logit));

    OrderRow row;
    row.seen_order = true;
    row.cod = cod;
    row.customer_key = customer_key(o.phone, o.email);
    row.last_seen = o.created_at;
    // Tested before the open share, so a cancelled order can also sit among the newest; its drawn
    // return is then ignored.
    if (rng.chance(options.cancelled_share)) {
      o.cancelled_at = o.created_at + 3600;
      row.cancelled = true;
      row.outcome = OrderOutcome::cancelled;
    } else if (i >= open_from) {
      o.fulfilled = true;
      row.fulfilled = true;
    } else {
      o.fulfilled = true;
      row.fulfilled = true;
      if (returned) {
        row.failure_reported = true;
        row.outcome = OrderOutcome::rto;
      } else {
        row.delivered_reported = true;
        row.outcome = OrderOutcome::delivered;
      }
      // With the defaults, some 194 later orders are placed within this week, before the outcome
      // is known.
      row.outcome_at = o.created_at + 7 * 86'400;
    }
    row.order = std::move(o);
    rows.push_back(std::move(row));
  }
  // Random hours leave the rows out of order within a day. A stable sort keeps orders of the same
  // second in the order they were made, where std::sort promises nothing for ties.
  std::stable_sort(rows.begin(), rows.end(), [](const OrderRow& a, const OrderRow& b) {
    return a.order.created_at < b.order.created_at;
  });
  return rows;
}

}  // namespace vantorell

// A store's order history with planted causes of returns, for the COD risk model's tests and
// benchmarks. The same count and seed always give the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rto/order.h"

namespace vantorell {

// The planted causes, each raising the odds of a return on top of cash on delivery: a
// risky pincode in an otherwise ordinary district, a risky district (every pincode in it),
// customers who refuse again and again, high order values, orders placed at night, and
// addresses and phones that cannot be reached. Nothing else matters.
struct PlantedCauses {
  static constexpr const char* kRiskyPincode = "110094";  // in the ordinary district 110
  static constexpr const char* kRiskyDistrict = "845";
  // The customers whose index is a multiple of this refuse most of their COD orders.
  static constexpr std::size_t kRefuserEvery = 23;
};

struct SyntheticOptions {
  std::size_t orders = 5000;
  std::uint64_t seed = 7;
  std::int64_t start = 1'767'225'600;  // 2026-01-01T00:00:00Z
  std::int64_t days = 180;             // the orders spread over this many days
  // What makes an order come back: the planted causes; nothing (one rate for all); or only
  // what the fixed rules look at (cash on delivery, a COD total above 3,500, a short phone,
  // a bulk line), which leaves a learned score nothing more to find.
  enum class Truth { planted, random, rules };
  Truth truth = Truth::planted;
  // Shares of cancelled orders (not labels) and of the newest orders still open.
  double cancelled_share = 0.04;
  double open_share = 0.03;
};

// Orders in time order (some in the same second), as the store keeps them: seen, settled
// (each outcome known a week after its order), with their customer key.
std::vector<OrderRow> synthetic_orders(const SyntheticOptions& options);

// The phone of the synthetic customer `index` (a WhatsApp-reachable Indian mobile).
std::string synthetic_phone(std::size_t index);

}  // namespace vantorell

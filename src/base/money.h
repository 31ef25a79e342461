// Money as stores write it ("4999.00"), held exactly: sums and comparisons never pass
// through a binary float.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorell {

struct Money {
  // In ten-thousandths of the currency unit: rupees and paise exactly, and the three-decimal
  // currencies too.
  std::int64_t ten_thousandths = 0;

  friend auto operator<=>(const Money&, const Money&) = default;
};

// The largest amount read: a trillion units. Far above any order, and sums of many
// millions of such amounts still fit in 64 bits.
inline constexpr std::int64_t kMaxMoneyUnits = 1'000'000'000'000;

// An optional minus, digits, optionally a point and one to four digits ("4999", "4999.5",
// "-12.3400"); at most kMaxMoneyUnits in size. Nothing for any other form, including more
// than four decimals that are not all zeros.
std::optional<Money> parse_money(std::string_view text);

// The amount with at least two decimals and no trailing zero beyond them: "4999.00",
// "0.125", "-3.50".
std::string money_text(Money amount);

// The nearest double, for the scorer's thresholds and display.
double money_as_double(Money amount);

}  // namespace vantorell

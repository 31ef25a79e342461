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

// The largest amount a store's delivery or import may carry: a billion units of its currency.
// Above it an amount is a mistake or an attack, never an order, and is refused at the door.
inline constexpr std::int64_t kMaxAcceptedUnits = 1'000'000'000;
// Whether `amount` is one to accept: not negative and at most kMaxAcceptedUnits.
bool is_acceptable_amount(Money amount);

// A sum of many amounts in ten-thousandths, in 128 bits: every amount fits in 63 bits, so no
// number of rows a store can hold makes it overflow (2^64 rows of the largest amount still fit).
__extension__ using WideUnits = __int128;
struct MoneySum {
  WideUnits ten_thousandths = 0;

  friend bool operator==(const MoneySum&, const MoneySum&) = default;
};

MoneySum& operator+=(MoneySum& sum, Money amount);
MoneySum& operator+=(MoneySum& sum, MoneySum more);
// As money_text: "4999.00", "-3.50".
std::string money_text(MoneySum sum);
// The sum in ten-thousandths as decimal digits, an optional minus first ("-35000").
std::string sum_units_text(MoneySum sum);
// An optional minus and decimal digits: a sum in ten-thousandths as the store's exact_sum
// returns it. Nothing for any other text or one beyond 128 bits.
std::optional<MoneySum> parse_sum_units(std::string_view text);

}  // namespace vantorell

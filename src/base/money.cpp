/*
 * Converts between decimal text and whole ten-thousandths in integer arithmetic, so nothing is
 * rounded until money_as_double. Single amounts are parsed and printed in 64 bits, while sums
 * accumulate in 128 bits and can be written and read back as plain digit strings. The sum form of
 * money_text starts from those digits and places the point four from the end.
 */
#include "base/money.h"

#include <cstdlib>

namespace vantorell {
namespace {

constexpr std::int64_t kScale = 10'000;
constexpr std::size_t kScaleDigits = 4;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Money> parse_money(std::string_view text) {
  std::size_t pos = 0;
  const bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  const std::size_t integer_start = pos;
  std::int64_t units = 0;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    units = units * 10 + (text[pos] - '0');
    // Checked after each digit, so units is at most 10^12 before the next multiplication and
    // cannot overflow however long the text is.
    if (units > kMaxMoneyUnits) return std::nullopt;
  }
  if (pos == integer_start) return std::nullopt;
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t fraction_start = ++pos;
    for (; pos < text.size() && is_digit(text[pos]); ++pos) {
      const std::size_t place = pos - fraction_start;
      if (place < kScaleDigits) {
        fraction = fraction * 10 + (text[pos] - '0');
      } else if (text[pos] != '0') {
        return std::nullopt;  // finer than we can hold exactly
      }
    }
    if (pos == fraction_start) return std::nullopt;
    // Scales a short fraction up to four places: in "4999.5" the 5 becomes 5000, giving 49,995,000
    // in all.
    for (std::size_t place = pos - fraction_start; place < kScaleDigits; ++place) fraction *= 10;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t value = units * kScale + fraction;
  return Money{negative ? -value : value};
}

std::string money_text(Money amount) {
  const std::int64_t value = amount.ten_thousandths;
  // Divided on the magnitude: the remainder of a negative value would be negative.
  const std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string fraction = std::to_string(magnitude % kScale);
  // Restores the leading zeros that to_string drops: a remainder of 50 becomes "0050", so the
  // amount reads 0.005 and not 0.50.
  fraction.insert(0, kScaleDigits - fraction.size(), '0');
  while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();
  return (value < 0 ? "-" : "") + std::to_string(magnitude / kScale) + "." + fraction;
}

bool is_acceptable_amount(Money amount) {
  return amount.ten_thousandths >= 0 && amount.ten_thousandths <= kMaxAcceptedUnits * kScale;
}

MoneySum& operator+=(MoneySum& sum, Money amount) {
  sum.ten_thousandths += amount.ten_thousandths;
  return sum;
}

MoneySum& operator+=(MoneySum& sum, MoneySum more) {
  sum.ten_thousandths += more.ten_thousandths;
  return sum;
}

std::string sum_units_text(MoneySum sum) {
  __extension__ using WideMagnitude = unsigned __int128;
  const WideUnits value = sum.ten_thousandths;
  WideMagnitude magnitude = value < 0 ? WideMagnitude{0} - static_cast<WideMagnitude>(value)
                                      : static_cast<WideMagnitude>(value);
  // std::to_string has no 128-bit form: digits from the end.
  std::string digits;
  // The body runs once even for zero, which gives "0" rather than empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return (value < 0 ? "-" : "") + digits;
}

std::string money_text(MoneySum sum) {
  std::string digits = sum_units_text(sum);
  const bool negative = digits.starts_with('-');
  if (negative) digits.erase(0, 1);
  // Leaves at least one digit before the point: "50" becomes "00050" and prints as "0.005".
  if (digits.size() <= kScaleDigits) digits.insert(0, kScaleDigits + 1 - digits.size(), '0');
  std::string fraction = digits.substr(digits.size() - kScaleDigits);
  while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();
  return (negative ? "-" : "") + digits.substr(0, digits.size() - kScaleDigits) + "." + fraction;
}

std::optional<MoneySum> parse_sum_units(std::string_view text) {
  __extension__ using WideMagnitude = unsigned __int128;
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // 2^127 is the magnitude of the lowest signed 128-bit value; the highest is one less.
  constexpr WideMagnitude kLimit = static_cast<WideMagnitude>(1) << 127;
  WideMagnitude magnitude = 0;
  for (const char c : text) {
    // Tested before multiplying, so the product stays far inside the unsigned 128-bit range and
    // the exact comparison below is reliable.
    if (!is_digit(c) || magnitude > kLimit / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<WideMagnitude>(c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  // Negated while still unsigned, because 2^127 itself has no positive signed form to negate.
  const WideUnits value = negative ? static_cast<WideUnits>(WideMagnitude{0} - magnitude)
                                   : static_cast<WideUnits>(magnitude);
  return MoneySum{value};
}

double money_as_double(Money amount) {
  return static_cast<double>(amount.ten_thousandths) / static_cast<double>(kScale);
}

}  // namespace vantorell

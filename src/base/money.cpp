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
  fraction.insert(0, kScaleDigits - fraction.size(), '0');
  while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();
  return (value < 0 ? "-" : "") + std::to_string(magnitude / kScale) + "." + fraction;
}

double money_as_double(Money amount) {
  return static_cast<double>(amount.ten_thousandths) / static_cast<double>(kScale);
}

}  // namespace vantorell

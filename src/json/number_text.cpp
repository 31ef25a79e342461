/*
 * Splits a floating-point value into its shortest round-trip digits and a power of ten, then lays
 * such digits out without an exponent. Both overloads share one template, so a float gets the
 * digits that suffice for a float, not those of the same value as a double.
 */
#include "json/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vantorell {
namespace {

template <typename Float>
ShortestDecimal shortest_decimal_impl(Float value) {
  ShortestDecimal out;
  out.negative = std::signbit(value);
  // The sign is taken before this return, so -0.0 keeps it and prints as "-0" in plain notation.
  if (value == 0) {
    out.digits = "0";
    return out;
  }
  char buf[64];
  // Scientific form without a precision is the shortest text that round-trips.
  auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  const auto e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exp10 = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over: 1500 is "1.5e+03", giving
  // digits "15" and exponent 3 - 1 = 2.
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(), exp10);
  for (char c : mantissa) {
    if (c != '.') out.digits += c;
  }
  // d.ddd e X  ==  dddd * 10^(X - (n - 1))
  out.exponent = exp10 - static_cast<int>(out.digits.size() - 1);
  while (out.digits.size() > 1 && out.digits.back() == '0') {
    out.digits.pop_back();
    ++out.exponent;
  }
  return out;
}

}  // namespace

ShortestDecimal shortest_decimal(double value) { return shortest_decimal_impl(value); }
ShortestDecimal shortest_decimal(float value) { return shortest_decimal_impl(value); }

std::string format_plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const ShortestDecimal d = shortest_decimal(value);
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // 99.5 is "995" with exponent -1, so the point falls after 2 digits; 0.05 is "5" with exponent
  // -2, so -1 asks for one zero after "0.".
  const int point = n + d.exponent;  // digits before the decimal point
  if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent), '0');
  } else if (point > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace vantorell

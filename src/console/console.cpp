/*
 * Turns numbers and text into the strings the console reports print; scores and percentages share
 * one rounding helper, while prices go through the plain-decimal formatter.
 */
#include "console/console.h"

#include <cmath>
#include <cstdio>

#include "base/unicode.h"
#include "json/number_text.h"

namespace vantorell {
namespace {

// One decimal, rounded from the exact binary value (ties to even), as the reports show it.
std::string one_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest double has 309 digits before the point; with sign, point and one decimal it fits,
  // so nothing is cut.
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.1f", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

void print_header(std::string_view text, Style style) {
  print_line("");
  print_line(paint(text, style));
}

std::string format_price(double value) { return format_plain_decimal(value); }

std::string format_score(float value) { return one_decimal(value); }

std::string format_percentage(double value) { return one_decimal(value) + "%"; }

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Counted in code points because bytes would under-pad: "₹" is three bytes but one character.
  const std::size_t length = count_code_points(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

}  // namespace vantorell

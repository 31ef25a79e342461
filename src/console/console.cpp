#include "console/console.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json/number_text.h"
#include "base/unicode.h"

namespace vantorell {
namespace {

bool decide_colour() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && std::string_view(force) != "0") return true;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

// One decimal, rounded from the exact binary value (ties to even), as the reports show it.
std::string one_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.1f", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool console_colour_enabled() {
  static const bool enabled = decide_colour();
  return enabled;
}

std::string paint_always(std::string_view text, Style style) {
  std::string codes;
  if (style.bold) codes = "1";
  if (style.colour != Colour::none) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(static_cast<int>(style.colour));
  }
  if (codes.empty()) return std::string(text);
  std::string out = "\x1b[" + codes + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string paint(std::string_view text, Style style) {
  return console_colour_enabled() ? paint_always(text, style) : std::string(text);
}

void print_header(std::string_view text, Style style) {
  print_line("");
  print_line(paint(text, style));
}

std::string format_price(double value) { return format_plain_decimal(value); }

std::string format_score(float value) { return one_decimal(value); }

std::string format_percentage(double value) { return one_decimal(value) + "%"; }

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t length = count_code_points(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

}  // namespace vantorell

// The number formats and the header line shared by every console report; the colours are
// base/terminal_style.h's, shared with every other line the program prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/stdout.h"
#include "base/terminal_style.h"

namespace vantorell {

// An empty line, then the styled header text.
void print_header(std::string_view text, Style style);

// Price: shortest round-trip decimal, no exponent, no fraction when whole (4999, 99.5).
std::string format_price(double value);
// One digit after the decimal point (10.0).
std::string format_score(float value);
// One digit after the decimal point and "%" (75.0%).
std::string format_percentage(double value);

// Left-aligns text in a field of `width` characters (code points), filling with spaces.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace vantorell

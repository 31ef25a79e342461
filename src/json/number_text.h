// Shortest round-trip decimal digits of floating-point values, and the layouts built on them.
#pragma once

#include <string>

namespace vantorell {

// The shortest digits d1..dn and exponent k with |value| = d1..dn * 10^k (value finite).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros, "0" for zero
  int exponent = 0;
};
ShortestDecimal shortest_decimal(double value);
ShortestDecimal shortest_decimal(float value);

// Plain decimal notation, never an exponent, no fraction when whole ("4999", "99.5",
// "0.0000001"); "NaN", "inf" and "-inf" for the non-finite values.
std::string format_plain_decimal(double value);

}  // namespace vantorell

/*
 * Checks the exact text the styling, number and padding helpers return.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantorell {
namespace {

TEST(ConsoleStyle, EscapeSequences) {
  EXPECT_EQ(paint_always("x", kBoldCyan), "\x1b[1;36mx\x1b[0m");
  EXPECT_EQ(paint_always("x", kYellow), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(paint_always("x", kBold), "\x1b[1mx\x1b[0m");
  // An empty style adds neither an opening sequence nor the reset.
  EXPECT_EQ(paint_always("x", Style{}), "x");
}

TEST(ConsoleNumbers, PriceScoreAndPercentage) {
  EXPECT_EQ(format_price(4999.0), "4999");
  EXPECT_EQ(format_price(99.5), "99.5");
  // Large prices are written out in full, without an exponent.
  EXPECT_EQ(format_price(1e21), "1000000000000000000000");
  EXPECT_EQ(format_score(10.0f), "10.0");
  EXPECT_EQ(format_score(16.0f), "16.0");
  EXPECT_EQ(format_percentage(75.0), "75.0%");
  EXPECT_EQ(format_percentage(0.25), "0.2%");  // ties go to even, as the exact value says
  EXPECT_EQ(format_percentage(NAN), "NaN%");
}

TEST(ConsoleText, PadsByCharacters) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // These characters take several bytes each in UTF-8, so padding by byte count would add no
  // space.
  EXPECT_EQ(pad_right("₹é", 3), "₹é ");
  EXPECT_EQ(pad_right("abcdef", 3), "abcdef");
}

}  // namespace
}  // namespace vantorell

/*
 * Checks lower casing, character classes, UTF-8 decoding and trimming against Unicode rules rather
 * than ASCII ones. Casing works on whole text, since a mapping may depend on the neighbouring
 * letters or give more than one code point. Trimming and is_white_space agree on U+200B, which
 * neither treats as white space.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace vantorell {
namespace {

TEST(Unicode, FullLowerCasing) {
  EXPECT_EQ(to_lower_full("HEADPHONES"), "headphones");
  EXPECT_EQ(to_lower_full("ΟΔΟΣ ΟΔΟΣ"), "οδος οδος");  // final sigma at each word's end
  EXPECT_EQ(to_lower_full("İ"), "i\xCC\x87");           // full mapping: i + combining dot
  EXPECT_EQ(to_lower_full("ÉCOLE"), "école");
}

TEST(Unicode, CharacterClasses) {
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'क', U'²', U'Ⅻ', U'٣'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'-', U'&', U'_', U'₹', U'\u0301'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'\t', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
}

TEST(Unicode, Utf8ValidationAndReplacement) {
  EXPECT_TRUE(is_valid_utf8("plain ₹ 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("ab\xE2\x82"));        // cut short
  // A truncated sequence gives one replacement character, not one per byte. The literals are split
  // so that the hex escapes do not swallow the b.
  EXPECT_EQ(decode_utf8_lossy("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Unicode, TrimsWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u3000\t x y \u00A0\r"), "x y");
  EXPECT_EQ(trim_white_space(" \u200B "), "\u200B");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace vantorell

/*
 * Wraps ICU for UTF-8 text held in standard strings: decoding, checking, lower-casing,
 * classifying, trimming and counting. Decoding rests on U8_NEXT, which moves an index past one
 * sequence and reports an ill-formed one as a negative value. trim_white_space builds on
 * next_code_point and is_white_space, while decode_utf8_lossy first tries is_valid_utf8. No state
 * is shared between calls.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vantorell {

// The caller must keep pos below the size, because U8_NEXT reads a byte before it compares the
// index with the length.
char32_t next_code_point(std::string_view utf8, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, i, length, c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string to_lower_full(std::string_view utf8) {
  // Fast path: ASCII needs no case context (final sigma is not ASCII).
  bool ascii = true;
  for (char ch : utf8) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // ASCII.
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(utf8);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  // The root locale applies the context-sensitive final sigma rule and no language rules.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Alphabetic also takes in the dependent vowel signs of Indic scripts, which the letter
  // categories leave out.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Well-formed input is copied whole, so the loop below runs only when something must be
  // replaced.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes, so a lone bad byte adds two; the spare eight cover four of
  // them before the string may have to grow.
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT skips one maximal ill-formed subsequence per call, the replacement unit the
    // WHATWG and Unicode recommend.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(utf8, next))) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    // Decoding moves pos, so start stays as the new end. For "a" followed by U+3000, end goes from
    // 4 to 1.
    std::size_t pos = start;
    if (!is_white_space(next_code_point(utf8, pos))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (char ch : utf8) {
    // Continuation bytes have the form 10xxxxxx, so counting the others counts characters: C3 A9
    // counts once.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace vantorell

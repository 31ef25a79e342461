// The bytes a JSON string cannot hold as they are (controls, the quote, the backslash), found
// eight at a time: most strings the suite reads and writes have none, and both the reader's
// string scan and the writer's escape check go through every byte of every one of them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vantorell::json_detail {

// The index of the first control, quote or backslash in `text` at or after `from`, or
// text.size() when there is none.
inline std::size_t find_byte_to_escape(std::string_view text, std::size_t from = 0) {
  // The byte at the lowest address is the word's lowest byte, so the first flag found is the
  // first byte to escape.
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A high bit for each byte below 0x20 or each zero byte. A borrow can flag a byte only
  // above one flagged rightly, so the lowest flag is always right.
  const auto special = [](std::uint64_t v) {
    const auto zero_bytes = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    return ((v - 0x20 * kOnes) & ~v & kHighs) | zero_bytes(v ^ ('"' * kOnes)) |
           zero_bytes(v ^ ('\\' * kOnes));
  };
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, data + i, 8);
    if (const std::uint64_t flags = special(v); flags != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
    }
  }
  if (i >= size) return size;
  // The last one to seven bytes come from one load of the text's last eight bytes, shifted
  // down and padded with spaces (never special): copied into a word byte by byte through
  // memory, they stall the load of that word. A text shorter than a word goes byte by byte.
  if (size < 8) {
    for (; i < size; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return size;
  }
  const std::size_t rest = size - i;
  std::uint64_t v = 0;
  std::memcpy(&v, data + size - 8, 8);
  v = (v >> (8 * (8 - rest))) | ((0x20 * kOnes) << (8 * rest));
  if (const std::uint64_t flags = special(v); flags != 0) {
    return i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  }
  return text.size();
}

}  // namespace vantorell::json_detail

// Bytes as lower-case hexadecimal text.
#pragma once

#include <span>
#include <string>

namespace vantorell {

// Two digits a byte, most significant first ("00ff" for {0x00, 0xff}).
inline std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0Fu];
  }
  return hex;
}

}  // namespace vantorell

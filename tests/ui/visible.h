// Test helper: shows control characters, so a failing row of wire bytes can be read.
#pragma once

#include <string>
#include <string_view>

namespace vantorell::testing {

inline std::string visible(std::string_view text) {
  constexpr std::size_t kShown = 300;
  std::string out;
  for (char c : text.substr(0, kShown)) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\x1b':
        out += "\\e";
        break;
      default:
        out += c;
    }
  }
  if (text.size() > kShown) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace vantorell::testing

/*
 * Takes the unit from the last character first, because the bound on the digits before it depends
 * on that unit.
 */
#include "base/duration_text.h"

namespace vantorell {

std::optional<std::int64_t> duration_seconds(std::string_view text, bool days_allowed,
                                             std::int64_t max_seconds) {
  // Calling back() needs a non-empty text, and a unit alone has no number.
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      if (!days_allowed) return std::nullopt;
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t count = 0;
  for (const char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
    // Checked at each digit, so that no number of digits can overflow.
    if (count > max_seconds / unit) return std::nullopt;
  }
  if (count == 0) return std::nullopt;
  // At most max_seconds, since count stayed within max_seconds / unit: with a limit of 3600, "60m"
  // gives 3600 and "61m" was refused above.
  return count * unit;
}

}  // namespace vantorell

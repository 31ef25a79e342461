// A duration as the options write it: a whole number above zero and a unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorell {

// "90s", "10m", "1h", and "3d" when `days_allowed`: the seconds, when they are at most
// `max_seconds`; nothing for any other text (no sign, no blank, no fraction, not zero).
std::optional<std::int64_t> duration_seconds(std::string_view text, bool days_allowed,
                                             std::int64_t max_seconds);

}  // namespace vantorell

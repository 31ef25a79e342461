// What scoring shares with training: the fixed rules' bands, which the card keeps while the
// rules are active, and counts in words. Private to the rto library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorell::rto_internal {

inline constexpr double kRulesHigh = 0.7;
inline constexpr double kRulesMedium = 0.4;

// "1 item", "3 items".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace vantorell::rto_internal

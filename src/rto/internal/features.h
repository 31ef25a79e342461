// What the features known at placement share with the reasons that tell them in words.
// Private to the rto library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rto/model.h"

namespace vantorell::rto_internal {

constexpr std::size_t at(Feature f) { return static_cast<std::size_t>(f); }

// "110094", also written "110 094": six digits, the first not zero. Empty for anything else
// (an order abroad), which then adds nothing to the pincode features.
std::string indian_pincode(std::string_view text);

// The store's own return rate, which every place and hour is pulled towards.
double store_rate(PastOrders all);

// Seconds into the day in India (UTC+5:30), for any instant including before 1970.
std::int64_t india_second_of_day(std::int64_t created_at);

}  // namespace vantorell::rto_internal

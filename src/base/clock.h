// The UTC wall clock, read through one place so every time stamp follows the same rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantorell {

using SystemTime = std::chrono::system_clock::time_point;

// Whole seconds since the Unix epoch, rounded down (negative before 1970).
std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_seconds_now();

// RFC 3339 with the offset "+00:00": YYYY-MM-DDTHH:MM:SS, then a fraction only when the
// time has one: 3 digits for whole milliseconds, 6 for whole microseconds, else 9.
std::string format_rfc3339(SystemTime t);

}  // namespace vantorell

/*
 * Turns system-clock time points into whole Unix seconds and RFC 3339 text in UTC. Both round down
 * rather than toward zero, so a time before 1970 falls in the second or day that contains it.
 */
#include "base/clock.h"

#include <cstdio>

namespace vantorell {

std::int64_t unix_seconds(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string format_rfc3339(SystemTime t) {
  using namespace std::chrono;
  // Rounding down keeps the time of day non-negative: one second before the epoch is 1969-12-31 at
  // 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<nanoseconds>(t - day)};
  const auto nanos = static_cast<long long>(time.subseconds().count());

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Zero padding keeps the place value: 5,000,000 ns gives ".005", not ".5".
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace vantorell

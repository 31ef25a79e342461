/*
 * Pins the text and whole-second forms of a time point: the fraction is left out when zero, else
 * written with three, six or nine digits, the shortest of these that loses nothing.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace vantorell {
namespace {

TEST(Clock, Rfc3339FractionRule) {
  using namespace std::chrono;
  const SystemTime base = sys_days{2026y / December / 15} + 13h + 4min + 5s;
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "2026-12-15T13:04:05+00:00"},
      {120ms, "2026-12-15T13:04:05.120+00:00"},
      {123400us, "2026-12-15T13:04:05.123400+00:00"},
      {123456700ns, "2026-12-15T13:04:05.123456700+00:00"},
      {1ns, "2026-12-15T13:04:05.000000001+00:00"},
  };
  for (const auto& [fraction, text] : cases) {
    EXPECT_EQ(format_rfc3339(base + duration_cast<SystemTime::duration>(fraction)), text);
  }
  // The 999ms are dropped, not rounded up.
  EXPECT_EQ(unix_seconds(base + 999ms), 1797339845);
  EXPECT_EQ(unix_seconds(SystemTime{} - 1ms), -1);  // rounded down, not toward zero
}

}  // namespace
}  // namespace vantorell

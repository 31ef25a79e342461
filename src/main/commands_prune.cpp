// The prune command: old finished checkouts removed, every total kept.

#include "main/command_bodies.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/clock.h"
#include "base/stdout.h"
#include "main/command_support.h"

namespace vantorell::commands {

// Removes the finished checkouts last changed before the age given; the figures keep them.
int prune(const CommandArgs& args) {
  if (!store_path(args)) {
    std::fputs("error: prune removes old checkouts from a store file: give --data PATH\n", stderr);
    return 2;
  }
  const auto engine = engine_for(args);
  if (!engine) return 1;
  const std::int64_t cutoff = unix_seconds_now() - args.duration("--older-than").count();
  const StoreResult<std::size_t> pruned = engine->checkouts().prune(cutoff);
  if (!pruned) return failed_to_store(pruned.failure());
  print_line("PRUNED " + std::to_string(pruned.value()) +
             " checkouts closed, converted or recovered and last changed before " +
             format_rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(cutoff))) +
             "; every total and figure is kept");
  return 0;
}

}  // namespace vantorell::commands

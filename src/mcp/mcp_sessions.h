// The sessions of the MCP HTTP endpoint: which revision each agreed on, bounded in number and
// ended by idleness.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/protocol_revisions.h"

namespace vantorell {

class McpSessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kMaxSessions = 1000;
  static constexpr Clock::duration kIdleLimit = std::chrono::minutes(30);

  // `now` is read on every call (tests pass their own clock).
  explicit McpSessionTable(Now now = Clock::now, std::size_t max_sessions = kMaxSessions,
                           Clock::duration idle_limit = kIdleLimit);

  McpSessionTable(const McpSessionTable&) = delete;
  McpSessionTable& operator=(const McpSessionTable&) = delete;

  // Opens a session in `revision` and gives its id: 32 lower-case hexadecimal digits from the
  // system's random source, so an id cannot be guessed. Nothing when `max_sessions` sessions
  // are live; sessions idle for the limit or longer are dropped first.
  std::optional<std::string> open(McpRevision revision);

  // The revision of the live session `id`, whose idle time starts again; nothing when there
  // is no such session, or it has been idle for the limit or longer (it is then dropped).
  std::optional<McpRevision> use(std::string_view id);

  // Ends the live session `id`; false when there is none.
  bool close(std::string_view id);

  // Sessions held: the live ones and any expired ones not yet dropped.
  std::size_t size() const;

 private:
  struct Session {
    McpRevision revision = kMcpDefaultRevision;
    Clock::time_point last_used;
  };

  // Constant after construction.
  const Now now_;
  const std::size_t max_sessions_;
  const Clock::duration idle_limit_;

  // Guarded by mutex_; held only for the look-up or the change, never across I/O.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace vantorell

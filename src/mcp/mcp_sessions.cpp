/*
 * Keeps the table of sessions behind one mutex: open adds an entry under a random id, use renews
 * its idle time and close removes it. No timer runs here; an expired entry goes when its own id is
 * next used or closed, or when open finds the table full. The clock is read before the lock is
 * taken, so the caller's clock function does not run under the mutex.
 */
#include "mcp/mcp_sessions.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "base/hex.h"

namespace vantorell {
namespace {

// A session id is the one thing that tells one agent's session from another's: without a
// random source there is no safe id to give, so the process stops rather than hand out a
// guessable one.
std::string random_session_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("Failed to draw a random MCP session id\n", stderr);
    std::abort();
  }
  return lower_hex(bytes);
}

}  // namespace

McpSessionTable::McpSessionTable(Now now, std::size_t max_sessions, Clock::duration idle_limit)
    : now_(std::move(now)), max_sessions_(max_sessions), idle_limit_(idle_limit) {}

std::optional<std::string> McpSessionTable::open(McpRevision revision) {
  std::string id = random_session_id();
  const Clock::time_point now = now_();
  const std::lock_guard lock(mutex_);
  // The sweep walks the whole table, so it waits until the table is full; if nothing has expired,
  // the second check refuses the new session.
  if (sessions_.size() >= max_sessions_) {
    std::erase_if(sessions_,
                  [&](const auto& entry) { return now - entry.second.last_used >= idle_limit_; });
  }
  if (sessions_.size() >= max_sessions_) return std::nullopt;
  sessions_.emplace(id, Session{revision, now});
  return id;
}

std::optional<McpRevision> McpSessionTable::use(std::string_view id) {
  const Clock::time_point now = now_();
  const std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  // Reaching the limit already counts as expired: at 30 minutes, a session last used exactly 30
  // minutes ago is gone.
  if (now - it->second.last_used >= idle_limit_) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  return it->second.revision;
}

bool McpSessionTable::close(std::string_view id) {
  const Clock::time_point now = now_();
  const std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return false;
  // An expired entry is erased too, but reported as absent, just as use would have answered.
  const bool live = now - it->second.last_used < idle_limit_;
  sessions_.erase(it);
  return live;
}

std::size_t McpSessionTable::size() const {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace vantorell

// Who owns a step being sent: an owner is alive only while its very process runs, so that a
// second sender on the same file leaves the first one's steps to it and fails those of one
// that died.
#include "engine/recovery_sender.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace vantorell {
namespace {

// A child process that tells its identity through a pipe, then runs until `release` is
// written to (closed), and exits.
struct Child {
  pid_t pid = -1;
  std::string identity;
  int release = -1;
};

Child start_child() {
  std::array<int, 2> told{};
  std::array<int, 2> hold{};
  EXPECT_EQ(::pipe(told.data()), 0);
  EXPECT_EQ(::pipe(hold.data()), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(told[0]);
    ::close(hold[1]);
    const std::string identity = sender_identity();
    if (::write(told[1], identity.data(), identity.size()) < 0) ::_exit(1);
    ::close(told[1]);
    char byte = 0;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(hold[0]);
  Child child{.pid = pid, .identity = {}, .release = hold[1]};
  std::array<char, 256> buffer{};
  for (ssize_t n = 0; (n = ::read(told[0], buffer.data(), buffer.size())) > 0;) {
    child.identity.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(told[0]);
  return child;
}

std::string with_part(const std::string& identity, std::size_t part, const std::string& text) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < part; ++i) begin = identity.find('/', begin) + 1;
  const std::size_t end = identity.find('/', begin);
  return identity.substr(0, begin) + text +
         (end == std::string::npos ? std::string() : identity.substr(end));
}

TEST(SenderOwner, AliveOnlyWhileTheSameProcessRuns) {
  const std::string self = sender_identity();
  ASSERT_EQ(self.find('?'), std::string::npos) << self;
  const struct {
    std::string identity;
    bool alive;
  } rows[] = {
      {self, true},
      {with_part(self, 0, "00000000-0000-0000-0000-000000000000"), false},  // another boot
      {with_part(self, 2, "1"), false},  // the same pid, started at another time: reused
      {with_part(self, 1, "x1"), false},
      {with_part(self, 1, "../self"), false},
      {"", false},  // claimed before owners were kept
      {"not an owner", false},
  };
  for (const auto& row : rows) EXPECT_EQ(sender_alive(row.identity), row.alive) << row.identity;
}

TEST(SenderOwner, AnotherProcessIsAliveUntilItEnds) {
  Child child = start_child();
  ASSERT_GT(child.pid, 0);
  EXPECT_NE(child.identity, sender_identity());
  EXPECT_TRUE(sender_alive(child.identity)) << child.identity;
  ::close(child.release);
  // Ended and not yet reaped (a zombie), then reaped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(sender_alive(child.identity));
  ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
  EXPECT_FALSE(sender_alive(child.identity));
}

}  // namespace
}  // namespace vantorell

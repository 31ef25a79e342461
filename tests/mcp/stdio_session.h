// A child process driven through its standard input while its output is read as it comes.
//
// Unlike run_process, input of any size can be sent while the child answers: every wait keeps
// draining the child's standard output and error. Each wait ends at a generous watchdog
// deadline so a hung child fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::testing {

class StdioSession {
 public:
  // Starts `program` with `args`; `env` replaces the environment entirely.
  StdioSession(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
  StdioSession(const StdioSession&) = delete;
  StdioSession& operator=(const StdioSession&) = delete;
  // Kills the child if it is still running.
  ~StdioSession();

  // Writes all bytes to the child's standard input. False when the child stopped reading.
  bool send(std::string_view bytes);

  // The next line of standard output without its line feed; nothing when the output ended
  // or the watchdog fired first.
  std::optional<std::string> read_line();

  // Closes standard input, reads the rest of both outputs and reaps the child: its exit
  // status, 128 + the signal number, or -1 when the watchdog fired.
  int finish();

  // Standard output not yet taken by read_line, and all of standard error.
  const std::string& unread_out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until one of the pipes is ready (or the deadline), then moves what it can.
  void pump(Clock::time_point deadline);
  void close_fd(int& fd);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_in_;
  std::string out_;
  std::string err_;
  bool write_failed_ = false;
};

}  // namespace vantorell::testing

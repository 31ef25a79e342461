// Runs a program with arguments and environment, capturing its output and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vantorell::testing {

struct ProcessResult {
  int exit_status = -1;  // the status, or 128 + signal number
  std::string out;
  std::string err;
};

// A started child and the parent's ends of its pipes (-1 where a stream is not piped).
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

enum class ChildInput { pipe, empty };

// Starts `program` with `args` and exactly the environment `env` ("NAME=value" entries), plus
// libfaketime's variables when the test runs under it, so both read one clock.
// Standard error is always piped; standard output is piped unless `stdout_path` names a file
// to write to; standard input is a pipe or /dev/null. Throws when the child cannot start.
SpawnedChild spawn_child(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, ChildInput input,
                         const std::string& stdout_path = "");

// `env` replaces the environment entirely ("NAME=value" entries). `stdout_path`, when not
// empty, is opened for writing and becomes the child's standard output.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& stdin_text = "",
                          const std::string& stdout_path = "");

// A program started without waiting for it, such as a server. Its standard input is empty;
// its standard output and error are captured. Whatever happens to the test, the destructor
// kills the child by its process id and reaps it, unless stop() already ended it.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds at least `lines` line feeds, the child closes it,
  // or `timeout` passes; returns all standard output read so far.
  std::string read_stdout_lines(std::size_t lines, std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the child to end by itself. On success returns true and fills
  // `result` with its status and all its output.
  bool wait_for_exit(std::chrono::milliseconds timeout, ProcessResult& result);

  // Sends SIGTERM to the child's process id, waits for it and returns its status and all of
  // its output.
  ProcessResult stop();

 private:
  enum class Pump { read, timed_out, closed };
  // Reads whatever one poll within `timeout` finds on the two pipes.
  Pump pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace vantorell::testing

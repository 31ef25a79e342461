/*
 * Starts programs with posix_spawn and collects what they print through pipes, either to
 * completion in one call or as a background child that is read in small steps. Both ways go
 * through one spawning routine, which wires the child's three standard streams and hands the
 * parent the other pipe ends. Reading is driven by poll over standard output and standard error
 * together, so a child filling one pipe is not left blocked while the parent waits on the other. A
 * background child keeps its output so far, its open descriptors and whether it was reaped, and
 * its waiting, line reading and stopping share that state.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace vantorell::testing {
namespace {

// The result only borrows the strings' buffers, so `items` must outlive every use of it. The
// closing null pointer is how posix_spawn finds the end of argv and envp.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Under libfaketime the child must read the same moved clock as the test that made its
// fixtures, or a run at a fixed instant compares two clocks. Only libfaketime's own variables
// pass, so the child's environment stays the one the test wrote.
std::vector<std::string> with_fake_clock(std::vector<std::string> env) {
  // Matches a whole variable name: "FAKETIME=x" is named FAKETIME, while "FAKETIME_LIB=x" is not,
  // because the character after the name is not '='.
  const auto named = [](std::string_view entry, std::string_view name) {
    return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
  };
  const auto given = [&](std::string_view name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return named(e, name); });
  };
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // LD_PRELOAD passes only when its value mentions faketime; a preload for some other purpose
    // stays out of the child.
    const bool fake_clock = name.starts_with("FAKETIME") ||
                            (name == "LD_PRELOAD" && entry.find("faketime") != entry.npos);
    // An entry the caller wrote wins over the inherited one, so a test can still set its own
    // clock.
    if (fake_clock && !given(name)) inherited.emplace_back(entry);
  }
  env.insert(env.end(), inherited.begin(), inherited.end());
  return env;
}

}  // namespace

SpawnedChild spawn_child(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, ChildInput input,
                         const std::string& stdout_path) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the raw pipe ends out of the child. The dup2 actions below make copies
  // without that flag, so the child holds just descriptors 0, 1 and 2; a leaked write end of its
  // own stdin would keep it from ever seeing end of input.
  if ((input == ChildInput::pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (stdout_path.empty() && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input == ChildInput::pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    // Opened without O_CREAT or O_TRUNC: the file must already exist, and old content is not cut
    // off first.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // By convention argv[0] is the program itself. These strings and `child_env` are named locals
  // because the pointer arrays refer into them until posix_spawn returns.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto argv = c_strings(argv_strings);
  const std::vector<std::string> child_env = with_fake_clock(env);
  auto envp = c_strings(child_env);
  SpawnedChild child;
  const int rc =
      posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: while it held a write end of an output
  // pipe, reading that pipe would never reach end of file.
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) close(fd);
  }
  child.stdin_fd = in_pipe[1];
  child.stdout_fd = out_pipe[0];
  child.stderr_fd = err_pipe[0];
  if (rc != 0) {
    for (int fd : {child.stdin_fd, child.stdout_fd, child.stderr_fd}) {
      if (fd >= 0) close(fd);
    }
    throw std::runtime_error("posix_spawn failed");
  }
  return child;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& stdin_text,
                          const std::string& stdout_path) {
  const SpawnedChild child = spawn_child(program, args, env, ChildInput::pipe, stdout_path);

  // Small inputs only: the child reads stdin after start-up; a pipe buffer holds it all.
  if (!stdin_text.empty()) {
    [[maybe_unused]] auto n = write(child.stdin_fd, stdin_text.data(), stdin_text.size());
  }
  // Closing the write end is what tells the child its input is over, also when there was no text
  // to send.
  close(child.stdin_fd);

  ProcessResult result;
  // With output sent to a file stdout_fd is -1; poll skips negative descriptors and reports no
  // events for them, so only standard error is counted as open.
  pollfd fds[2] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = (child.stdout_fd >= 0 ? 1 : 0) + 1;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a bare hang-up: read then returns what is left and
      // finally 0, which closes that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // Waiting comes after both streams have ended; waiting first could hang on a child stuck writing
  // to a full pipe.
  waitpid(child.pid, &status, 0);
  // Follows the shell's convention for signals: a child killed by SIGKILL (9) gives 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  const SpawnedChild child = spawn_child(program, args, env, ChildInput::empty);
  pid_ = child.pid;
  out_fd_ = child.stdout_fd;
  err_fd_ = child.stderr_fd;
}

ChildProcess::~ChildProcess() {
  // Once reaped, the process id may belong to another process, so it is signalled only while this
  // object has not yet collected it.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Does one poll and at most one read per pipe, appending to the kept output. `timed_out` also
// covers an interrupted poll, so callers check their own deadline; `closed` means both pipes have
// ended.
ChildProcess::Pump ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return Pump::closed;
  const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready <= 0) return Pump::timed_out;
  int* fd_slots[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fd_slots[i]);
      *fd_slots[i] = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0 ? Pump::read : Pump::closed;
}

// Lines are counted from the child's start, not from the last call: after asking for 1, ask for 2
// to wait for the next line. On timeout or end of output the text may hold fewer.
std::string ChildProcess::read_stdout_lines(std::size_t lines, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) < lines &&
         out_fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || pump(left) == Pump::closed) break;
  }
  return out_;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout, ProcessResult& result) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Checked before the deadline, so a child that has already ended is found even with a zero
    // timeout. When false is returned, `result` is untouched.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Keeps the pipes drained so the child never blocks writing to them.
    if (pump(std::min(left, std::chrono::milliseconds(20))) == Pump::closed) {
      // With both pipes closed pump returns at once; the pause keeps the loop from spinning until
      // the child exits.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  reaped_ = true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child is gone; what it wrote is still in the pipes.
  while (pump(std::chrono::milliseconds(1000)) == Pump::read) {
  }
  result.exit_status = exit_status_;
  result.out = out_;
  result.err = err_;
  return true;
}

// Allows 10 seconds for an orderly end before SIGKILL. For a child already reaped it sends nothing
// and returns the stored status and output.
ProcessResult ChildProcess::stop() {
  ProcessResult result;
  if (!reaped_) kill(pid_, SIGTERM);
  if (!reaped_ && !wait_for_exit(std::chrono::milliseconds(10000), result)) {
    kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::milliseconds(10000), result);
  }
  result.exit_status = exit_status_;
  result.out = out_;
  result.err = err_;
  return result;
}

}  // namespace vantorell::testing

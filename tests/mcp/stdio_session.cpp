/*
 * Starts a child on three pipes and moves bytes through one poll step, pump(), which send(),
 * read_line() and finish() repeat until their own condition holds or the deadline passes. Input
 * waits in one buffer and output gathers in two others, so output that arrives during a send is
 * kept for a later read. A descriptor of -1 marks a pipe as closed, and finish() comes last
 * because it closes the input.
 */
#include "stdio_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "process_runner.h"

namespace vantorell::testing {
namespace {

constexpr std::chrono::seconds kWatchdog{60};

}  // namespace

StdioSession::StdioSession(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  // A child that exits early must make send() fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  const SpawnedChild child = spawn_child(program, args, env, ChildInput::pipe);
  pid_ = child.pid;
  in_ = child.stdin_fd;
  out_fd_ = child.stdout_fd;
  err_fd_ = child.stderr_fd;
  // A blocking write larger than the pipe's free space would hang while the child itself waits for
  // its output to be read.
  for (const int fd : {in_, out_fd_, err_fd_}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

StdioSession::~StdioSession() {
  // finish() sets pid_ to -1 once it has reaped the child, so a number the system may have given
  // away again is not killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void StdioSession::close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void StdioSession::pump(Clock::time_point deadline) {
  pollfd fds[3] = {{in_, POLLOUT, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // poll() skips negative descriptors. With nothing to send, a writable input would end every wait
  // at once.
  if (pending_in_.empty()) fds[0].fd = -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return;
  if (::poll(fds, 3, static_cast<int>(left.count())) <= 0) return;

  if (fds[0].revents != 0) {
    const ssize_t n = ::write(in_, pending_in_.data(), pending_in_.size());
    if (n > 0) {
      pending_in_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      write_failed_ = true;
      pending_in_.clear();
    }
  }
  int* const read_fds[2] = {&out_fd_, &err_fd_};
  std::string* const sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i + 1].fd < 0 || fds[i + 1].revents == 0) continue;
    char buf[65536];
    const ssize_t n = ::read(*read_fds[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // End of file closes the pipe, which is what ends the loops in read_line() and finish().
      close_fd(*read_fds[i]);
    }
  }
}

bool StdioSession::send(std::string_view bytes) {
  pending_in_.append(bytes);
  const auto deadline = Clock::now() + kWatchdog;
  while (!pending_in_.empty() && in_ >= 0 && Clock::now() < deadline) pump(deadline);
  return pending_in_.empty() && !write_failed_;
}

std::optional<std::string> StdioSession::read_line() {
  const auto deadline = Clock::now() + kWatchdog;
  for (;;) {
    const std::size_t end = out_.find('\n');
    if (end != std::string::npos) {
      std::string line = out_.substr(0, end);
      out_.erase(0, end + 1);
      return line;
    }
    if (out_fd_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pump(deadline);
  }
}

int StdioSession::finish() {
  pending_in_.clear();
  close_fd(in_);
  const auto deadline = Clock::now() + kWatchdog;
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) pump(deadline);
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0) return -1;
    ::usleep(1000);
  }
  // pid_ is kept here, so the destructor still kills and reaps the child.
  return -1;
}

}  // namespace vantorell::testing

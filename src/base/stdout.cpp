/*
 * Writes straight to the file descriptor, past any stream buffer, until all the text is taken. Any
 * error other than an interrupted call ends the process, so callers get no result to check.
 */
#include "base/stdout.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vantorell {
namespace {

[[noreturn]] void fail_stdout(int error_number) {
  std::string message = "failed printing to stdout: ";
  message += std::strerror(error_number);
  message += '\n';
  // Best effort: standard error may be gone as well.
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, message.data(), message.size());
  // Ends at once, without running exit handlers or static destructors.
  std::_Exit(1);
}

}  // namespace

void print_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same text is tried again.
      if (errno == EINTR) continue;
      fail_stdout(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  print_text(line);
}

}  // namespace vantorell

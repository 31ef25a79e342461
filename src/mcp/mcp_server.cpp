#include "mcp/mcp_server.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mcp/line_framer.h"
#include "mcp/mcp_line.h"

namespace vantorell {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Plain read(2): stdio buffering on standard input could hold back a request that has already
// arrived while we wait for more. Nothing means end of input or a read failure; both end
// the conversation.
std::optional<std::size_t> read_stdin(std::array<char, kReadChunk>& chunk) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// The whole line in one write(2) so a client never sees half a response; a failed write is
// ignored (the client may have stopped reading) and the loop goes on reading.
void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers waiting to be written. Answers to lines that arrived in one read go out in one
// write(2) (a pipe wakes its reader once for all of them), flushed before the next read so an
// interactive client never waits for its answer; the batch is bounded in bytes. Each answer
// is written straight into the batch, whose buffer is kept from one write to the next.
class PendingAnswers {
 public:
  std::string& lines() { return out_; }
  void flush_when_full() {
    if (out_.size() >= kFlushBytes) flush();
  }
  void flush() {
    write_stdout(out_);
    out_.clear();
  }

 private:
  static constexpr std::size_t kFlushBytes = 64 * 1024;
  std::string out_;
};

asio::awaitable<void> serve_line(const std::shared_ptr<SuiteEngine>& engine,
                                 McpConversation& conversation, LineFramer::Line line,
                                 PendingAnswers& answers) {
  if (std::string* text = std::get_if<std::string>(&line)) {
    co_await handle_mcp_line(engine, conversation, std::move(*text), answers.lines());
  } else {
    answers.lines() += line_too_long_answer(kMaxLineBytes) + '\n';
  }
  answers.flush_when_full();
}

}  // namespace

asio::awaitable<void> run_mcp_server(std::shared_ptr<SuiteEngine> engine, McpStore store) {
  LineFramer framer;
  McpConversation conversation{.store = store, .negotiated = std::nullopt};
  PendingAnswers answers;
  std::array<char, kReadChunk> chunk{};
  // One request at a time, in arrival order: the next read waits until the answers to every
  // line already received have been written. Blocking the root task is fine: nothing else runs in
  // this mode.
  while (const std::optional<std::size_t> n = read_stdin(chunk)) {
    framer.feed(std::string_view(chunk.data(), *n));
    while (std::optional<LineFramer::Line> line = framer.next_line()) {
      co_await serve_line(engine, conversation, std::move(*line), answers);
    }
    answers.flush();
  }
  while (std::optional<LineFramer::Line> rest = framer.take_rest()) {
    co_await serve_line(engine, conversation, std::move(*rest), answers);
  }
  answers.flush();
}

}  // namespace vantorell

// Cuts a byte stream into lines for the MCP stdio loop.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantorell {

// The longest line the MCP server reads: far more than any tool call needs. Parsed, a line of
// small values takes about 23 times its size; the server peaks at 27 MB on a 1 MiB line of
// them and at 96 MB on a 4 MiB one.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Lines end at a line feed; the line feed and a carriage return directly before it are not
// part of the line. Bytes after the last line feed form a last line of their own once the
// input has ended. A line longer than the limit is not kept: its bytes are dropped as they
// arrive and it comes out as one LineTooLong in its place. Bytes are not interpreted
// otherwise.
class LineFramer {
 public:
  struct LineTooLong {
    friend bool operator==(LineTooLong, LineTooLong) = default;
  };
  using Line = std::variant<std::string, LineTooLong>;

  explicit LineFramer(std::size_t max_line_bytes = kMaxLineBytes);

  // Takes bytes as read from the stream. Holds the complete lines among them until they are
  // taken, and at most the limit plus one byte of the line still open.
  void feed(std::string_view bytes);

  // The next complete line, or nothing until more bytes are fed.
  std::optional<Line> next_line();

  // After the stream has ended: the lines not yet taken, then the unterminated rest, if any
  // bytes are left (kept as it is, a final carriage return included), then nothing.
  std::optional<Line> take_rest();

 private:
  std::size_t max_line_bytes_;
  std::deque<Line> lines_;
  std::string open_;       // the line still open, while it is within the limit
  bool dropping_ = false;  // the line still open went over the limit
};

}  // namespace vantorell

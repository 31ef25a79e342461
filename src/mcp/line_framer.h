// Cuts a byte stream into lines for the MCP stdio loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorell {

// Lines end at a line feed; the line feed and a carriage return directly before it are not
// part of the line. Bytes after the last line feed form a last line of their own once the
// input has ended. Lines of any length are held whole; bytes are not interpreted otherwise.
class LineFramer {
 public:
  // Appends bytes as read from the stream.
  void feed(std::string_view bytes);

  // The next complete line, or nothing until more bytes are fed.
  std::optional<std::string> next_line();

  // After the stream has ended: the unterminated rest, if any bytes are left, then nothing.
  std::optional<std::string> take_rest();

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of buffer_ not yet handed out
  std::size_t scan_ = 0;   // bytes before this index hold no line feed after start_
};

}  // namespace vantorell

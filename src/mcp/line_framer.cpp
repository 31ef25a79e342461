#include "mcp/line_framer.h"

namespace vantorell {

void LineFramer::feed(std::string_view bytes) {
  // Dropping the handed-out lines here, not in next_line(), moves each unread byte at most
  // once per read, so a long line fed in many chunks costs linear time.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineFramer::next_line() {
  const std::size_t end = buffer_.find('\n', scan_);
  if (end == std::string::npos) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  std::size_t length = end - start_;
  if (length > 0 && buffer_[end - 1] == '\r') --length;
  std::string line = buffer_.substr(start_, length);
  start_ = end + 1;
  scan_ = start_;
  return line;
}

std::optional<std::string> LineFramer::take_rest() {
  if (start_ >= buffer_.size()) return std::nullopt;
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  scan_ = 0;
  return rest;
}

}  // namespace vantorell

#include "mcp/line_framer.h"

#include <utility>

namespace vantorell {

LineFramer::LineFramer(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

void LineFramer::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // One byte past the limit is kept: it may be the carriage return that the line feed drops.
    if (!dropping_ && open_.size() + piece.size() > max_line_bytes_ + 1) {
      dropping_ = true;
      open_ = std::string();  // give the memory back, not just the length
    }
    if (!dropping_) open_.append(piece);
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);

    if (!dropping_ && open_.ends_with('\r')) open_.pop_back();
    if (dropping_ || open_.size() > max_line_bytes_) {
      lines_.emplace_back(LineTooLong{});
    } else {
      lines_.emplace_back(std::move(open_));
    }
    open_.clear();
    dropping_ = false;
  }
}

std::optional<LineFramer::Line> LineFramer::next_line() {
  if (lines_.empty()) return std::nullopt;
  Line line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<LineFramer::Line> LineFramer::take_rest() {
  if (std::optional<Line> line = next_line()) return line;
  if (!dropping_ && open_.empty()) return std::nullopt;
  Line rest = LineTooLong{};
  if (!dropping_ && open_.size() <= max_line_bytes_) rest = std::move(open_);
  open_ = std::string();
  dropping_ = false;
  return rest;
}

}  // namespace vantorell

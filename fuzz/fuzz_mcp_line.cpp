// The MCP line handler on arbitrary input: the input is cut into lines by the stdio loop's
// LineFramer, and every line is served in order on one fresh engine. Each answer must be a
// single line of valid JSON. A second framer with a small limit, fed in uneven pieces, must
// hand out the same lines, each over its limit as one LineTooLong, and none longer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "fuzz_check.h"
#include "mcp/line_framer.h"
#include "mcp/mcp_line.h"

namespace {

using vantorell::LineFramer;

std::optional<std::string> serve(const std::shared_ptr<vantorell::SuiteEngine>& engine,
                                 vantorell::McpConversation& conversation, LineFramer::Line line) {
  if (std::holds_alternative<LineFramer::LineTooLong>(line)) {
    return vantorell::line_too_long_answer(vantorell::kMaxLineBytes);
  }
  asio::io_context io;
  std::string answers;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io,
                 vantorell::handle_mcp_line(engine, conversation,
                                            std::get<std::string>(std::move(line)), answers),
                 [&](std::exception_ptr e) {
                   failure = e;
                   finished = true;
                 });
  io.run();
  FUZZ_CHECK(finished);
  if (failure) std::rethrow_exception(failure);  // uncaught: libFuzzer reports it
  if (answers.empty()) return std::nullopt;
  // One line, ended by its line feed.
  FUZZ_CHECK(answers.back() == '\n');
  answers.pop_back();
  return answers;
}

std::vector<LineFramer::Line> frame(std::string_view input, std::size_t limit) {
  LineFramer framer(limit);
  std::vector<LineFramer::Line> lines;
  // Pieces of 1, 2, 3... bytes cut lines and CR LF pairs at ever other places.
  for (std::size_t piece = 1; !input.empty(); ++piece) {
    framer.feed(input.substr(0, piece));
    input.remove_prefix(std::min(piece, input.size()));
    while (auto line = framer.next_line()) lines.push_back(std::move(*line));
  }
  while (auto line = framer.take_rest()) lines.push_back(std::move(*line));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<LineFramer::Line> lines = frame(input, vantorell::kMaxLineBytes);

  constexpr std::size_t kSmallLimit = 16;
  const std::vector<LineFramer::Line> small = frame(input, kSmallLimit);
  FUZZ_CHECK(small.size() == lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto* text = std::get_if<std::string>(&lines[i]);
    if (const auto* small_text = std::get_if<std::string>(&small[i])) {
      FUZZ_CHECK(small_text->size() <= kSmallLimit);
      FUZZ_CHECK(text != nullptr && *text == *small_text);
    } else {
      FUZZ_CHECK(text == nullptr || text->size() > kSmallLimit);
    }
  }

  const auto engine = vantorell::create_engine();
  vantorell::McpConversation conversation;
  for (const LineFramer::Line& line : lines) {
    if (const auto answer = serve(engine, conversation, line)) {
      FUZZ_CHECK(answer->find('\n') == std::string::npos);
      FUZZ_CHECK(nlohmann::json::accept(*answer));
    }
  }
  return 0;
}

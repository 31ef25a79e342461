#include "mcp/line_framer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell {
namespace {

// Feeds the input in pieces of `chunk` bytes, then ends it.
std::vector<std::string> frame(std::string_view input, std::size_t chunk) {
  LineFramer framer;
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    framer.feed(input.substr(pos, chunk));
    while (auto line = framer.next_line()) lines.push_back(std::move(*line));
  }
  if (auto rest = framer.take_rest()) lines.push_back(std::move(*rest));
  EXPECT_FALSE(framer.take_rest().has_value()) << input;
  return lines;
}

// The framing rule written the obvious way: split at every line feed, drop one carriage
// return before it, keep a non-empty tail.
std::vector<std::string> model_frame(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = input.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    std::string_view line = input.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  if (start < input.size()) lines.emplace_back(input.substr(start));
  return lines;
}

TEST(LineFramer, CutsAtLineFeeds) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nlast", {"a", "last"}},
      {"a\r\n\r\n\nb", {"a", "", "", "b"}},
      {"a\r\r\n", {"a\r"}},    // only the carriage return next to the line feed goes
      {"a\rb\n", {"a\rb"}},    // a carriage return alone ends nothing
      {"tail\r", {"tail\r"}},  // no line feed: the tail is kept as it is
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{4096}}) {
      EXPECT_EQ(frame(c.input, chunk), c.lines)
          << "input: " << ::testing::PrintToString(c.input) << " chunk " << chunk;
    }
  }
}

TEST(LineFramer, MatchesTheSimpleSplitOnRandomStreams) {
  std::mt19937 random(12345);
  const char alphabet[] = {'a', '\r', '\n', '{'};
  for (int round = 0; round < 500; ++round) {
    std::string input(random() % 64, ' ');
    for (char& c : input) c = alphabet[random() % sizeof alphabet];
    const std::size_t chunk = 1 + random() % 8;
    EXPECT_EQ(frame(input, chunk), model_frame(input))
        << "input: " << ::testing::PrintToString(input) << " chunk " << chunk;
  }
}

TEST(LineFramer, HoldsAVeryLongLineWhole) {
  const std::string long_line(8 * 1024 * 1024 + 3, 'x');
  const std::string input = "a\n" + long_line + "\r\nb";
  const std::vector<std::string> lines = frame(input, 64 * 1024);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], long_line);
  EXPECT_EQ(lines[2], "b");
}

}  // namespace
}  // namespace vantorell

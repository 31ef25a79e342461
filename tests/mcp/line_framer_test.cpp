#include "mcp/line_framer.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantorell {

// For readable failures; found by argument-dependent lookup.
void PrintTo(LineFramer::LineTooLong, std::ostream* out) { *out << "(line too long)"; }

namespace {

using Line = LineFramer::Line;
constexpr LineFramer::LineTooLong kTooLong;

// Feeds the input in pieces of `chunk` bytes, then ends it. Checks that no line handed out
// is longer than the limit.
std::vector<Line> frame_lines(std::string_view input, std::size_t chunk,
                              std::size_t limit = kMaxLineBytes) {
  LineFramer framer(limit);
  std::vector<Line> lines;
  const auto keep = [&](Line line) {
    if (const auto* text = std::get_if<std::string>(&line)) {
      EXPECT_LE(text->size(), limit);
    }
    lines.push_back(std::move(line));
  };
  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    framer.feed(input.substr(pos, chunk));
    while (auto line = framer.next_line()) keep(std::move(*line));
  }
  while (auto rest = framer.take_rest()) keep(std::move(*rest));
  EXPECT_FALSE(framer.take_rest().has_value()) << input;
  return lines;
}

// The same for input whose lines are all within the limit.
std::vector<std::string> frame(std::string_view input, std::size_t chunk) {
  std::vector<std::string> texts;
  for (Line& line : frame_lines(input, chunk)) {
    EXPECT_TRUE(std::holds_alternative<std::string>(line)) << input;
    if (auto* text = std::get_if<std::string>(&line)) texts.push_back(std::move(*text));
  }
  return texts;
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

TEST(LineFramer, ReportsEachLineOverTheLimitOnce) {
  constexpr std::size_t kLimit = 8;
  const std::string at(kLimit, 'a');
  const std::string over(kLimit + 1, 'o');
  struct Case {
    std::string name;
    std::string input;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"exactly the limit", at + "\n" + at, {at, at}},
      {"one byte over", over + "\nb\n", {kTooLong, "b"}},
      {"the limit, then CR LF", at + "\r\n", {at}},
      {"one over before CR LF", over + "\r\n", {kTooLong}},
      {"the limit and a CR, then more", at + "\rx\n", {kTooLong}},
      {"the limit and two CRs", at + "\r\r\n", {kTooLong}},
      {"far over, between short lines",
       "a\n" + std::string(1000, 'x') + "\r\nb\nc",
       {"a", kTooLong, "b", "c"}},
      {"two over-long lines in a row", over + "\n" + over + "\n", {kTooLong, kTooLong}},
      {"an empty line after one", over + "\n\n", {kTooLong, ""}},
      // The unterminated rest keeps its CR, so the limit plus a CR is one over.
      {"unterminated rest at the limit", "a\n" + at, {"a", at}},
      {"unterminated rest at the limit plus CR", at + "\r", {kTooLong}},
      {"unterminated rest far over", "a\n" + std::string(1000, 'x'), {"a", kTooLong}},
  };
  for (const Case& c : cases) {
    // Chunk 1 and 3 cut the lines and the CR LF pairs at every place; 4096 puts a long
    // line and the line after it in one feed.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      EXPECT_EQ(frame_lines(c.input, chunk, kLimit), c.lines) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(LineFramer, MatchesTheSimpleSplitWithALimitOnRandomStreams) {
  std::mt19937 random(54321);
  const char alphabet[] = {'a', 'a', 'a', '\r', '\n'};
  for (int round = 0; round < 500; ++round) {
    std::string input(random() % 96, ' ');
    for (char& c : input) c = alphabet[random() % sizeof alphabet];
    const std::size_t limit = random() % 12;
    std::vector<Line> want;
    for (std::string& line : model_frame(input)) {
      if (line.size() > limit) {
        want.emplace_back(kTooLong);
      } else {
        want.emplace_back(std::move(line));
      }
    }
    const std::size_t chunk = 1 + random() % 8;
    EXPECT_EQ(frame_lines(input, chunk, limit), want)
        << "input: " << ::testing::PrintToString(input) << " limit " << limit << " chunk " << chunk;
  }
}

}  // namespace
}  // namespace vantorell

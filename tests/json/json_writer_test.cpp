#include "json/json_writer.h"
#include "json/internal/escape_scan.h"
#include "json/number_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantorell {
namespace {

TEST(JsonNumbers, FloatsAreShortestWithPointZeroOnWholeNumbers) {
  const std::pair<double, const char*> cases[] = {
      {4999.0, "4999.0"},
      {99.5, "99.5"},
      {0.1, "0.1"},
      {15.0, "15.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {123456.789, "123456.789"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_json_f64(value), text) << text;
}

TEST(JsonNumbers, ThirtyTwoBitScoresRoundTripAsThirtyTwoBit) {
  EXPECT_EQ(format_json_f32(10.0f), "10.0");
  EXPECT_EQ(format_json_f32(16.0f), "16.0");
  EXPECT_EQ(format_json_f32(0.1f), "0.1");  // not 0.10000000149011612
  EXPECT_EQ(format_json_f32(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(PlainDecimal, NeverUsesAnExponent) {
  const std::pair<double, const char*> cases[] = {
      {4999.0, "4999"}, {99.5, "99.5"}, {1e20, "100000000000000000000"}, {1e-7, "0.0000001"},
      {-2.5, "-2.5"},   {0.0, "0"},     {std::nan(""), "NaN"},           {-HUGE_VAL, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_plain_decimal(value), text) << text;
}

TEST(JsonStrings, EscapesOnlyQuotesBackslashesAndControls) {
  std::string out;
  append_json_string(out, "a\"b\\c/\n\t\r\b\f\x01\x1f\x7f₹é");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f₹é\"");
}

// A default view has no bytes and may have no pointer either (the undefined-behaviour
// sanitizer checks that none reaches memcpy).
TEST(JsonStrings, EmptyViewsWriteAnEmptyString) {
  std::string out = "x";
  append_json_string(out, std::string_view{});
  append_json_string(out, "");
  EXPECT_EQ(out, "x\"\"\"\"");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  for (JsonLayout layout : {JsonLayout::compact, JsonLayout::pretty}) {
    JsonWriter w(layout);
    w.begin_object();
    w.member("name", "x");
    w.key("list");
    w.begin_array();
    w.u64(1);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("nothing");
    w.null();
    w.end_object();
    if (layout == JsonLayout::compact) {
      EXPECT_EQ(w.text(), R"({"name":"x","list":[1,{}],"empty":[],"nothing":null})");
    } else {
      EXPECT_EQ(w.text(),
                "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    {}\n  ],\n  \"empty\": [],\n"
                "  \"nothing\": null\n}");
    }
  }
}

TEST(JsonWriter, GenericObjectsAreSortedByName) {
  Json value = Json::object();
  value["version"] = "1.0.0";
  value["app"] = "suite";
  value["modules"] = Json::object();
  value["Zeta"] = std::int64_t{-3};
  EXPECT_EQ(write_json(value, JsonLayout::compact),
            R"({"Zeta":-3,"app":"suite","modules":{},"version":"1.0.0"})");
}

}  // namespace
}  // namespace vantorell

namespace vantorell {
namespace {

// Written in a string, a pretty value is exactly its pretty text escaped as a string body:
// keys and texts with quotes, backslashes, controls and non-ASCII bytes included.
TEST(JsonWriter, PrettyInStringIsThePrettyTextEscaped) {
  const std::vector<Json> values = {
      Json::object(),
      Json::array(),
      Json{{"a", 1}, {"b", Json::array({1.5, true, nullptr})}},
      Json{{"quote\"key", "back\\slash"}, {"tab\tkey", "line\nend"}},
      Json{{"ctl", std::string("\x01\x1f", 2)}, {"utf8", "\xe2\x82\xb9 4999"}},
      Json::array({Json::object(), Json{{"nested", Json{{"deep", "\"\\\""}}}}}),
      Json("plain"),
  };
  for (const Json& value : values) {
    std::string expected;
    append_json_string(expected, write_json(value, JsonLayout::pretty));
    EXPECT_EQ("\"" + write_json(value, JsonLayout::pretty_in_string) + "\"", expected)
        << value.dump();
  }
}

}  // namespace
}  // namespace vantorell

namespace vantorell {
namespace {

// Every byte that needs an escape is found wherever it stands, inside or after the eight-byte
// blocks the writer checks at once, and no other byte (0x7f, 0x80 and up, space) is escaped.
TEST(JsonStrings, EveryEscapeIsFoundAtEveryPosition) {
  std::vector<char> bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  for (const char byte : bytes) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(19, 'a');
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
      std::string written;
      append_json_string(written, text);
      const auto c = static_cast<unsigned char>(byte);
      const bool escaped = c < 0x20 || c == '"' || c == '\\';
      EXPECT_EQ(
          written.size(),
          text.size() + 2 +
              (escaped
                   ? (c < 0x20 && c != '\b' && c != '\t' && c != '\n' && c != '\f' && c != '\r' ? 5
                                                                                                : 1)
                   : 0))
          << "byte " << int(c) << " at " << at;
      const std::string in_string = write_json(Json::array({text}), JsonLayout::pretty_in_string);
      std::string twice;
      append_json_string(twice, write_json(Json::array({text}), JsonLayout::pretty));
      EXPECT_EQ("\"" + in_string + "\"", twice) << "byte " << int(c) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace vantorell

namespace vantorell {
namespace {

// Indentation beyond the levels written in one piece, against nlohmann's own pretty text.
TEST(JsonWriter, PrettyIndentsEveryLevel) {
  Json value = 7;
  for (int depth = 1; depth <= 12; ++depth) {
    value = Json{{"k", Json::array({value, "x"})}};
    EXPECT_EQ(write_json(value, JsonLayout::pretty), value.dump(2)) << "depth " << depth;
  }
}

// The first byte to escape at every position, after `from`, in strings of every length around
// the eight-byte words, against a byte-by-byte search. A control before a space and bytes
// from 0x7f up are the cases a word-wide test could get wrong.
TEST(JsonStrings, FindsTheFirstSpecialByte) {
  const auto special = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == '"' || b == '\\';
  };
  const std::string fillers[] = {"a", " ", "\x7f", "\x80", "\xff", "!", "#", "[", "]"};
  const std::string marks[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x1f ", "\\\""};
  for (const std::string& filler : fillers) {
    for (std::size_t size = 0; size <= 17; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        for (const std::string& mark : marks) {
          std::string text;
          for (std::size_t i = 0; i < size; ++i) text += filler;
          text.insert(std::min(at, text.size()), mark);
          if (at == size) text = std::string(text.size(), filler[0]);  // none at all
          for (std::size_t from = 0; from <= std::min<std::size_t>(text.size(), 9); ++from) {
            std::size_t expected = from;
            while (expected < text.size() && !special(text[expected])) ++expected;
            EXPECT_EQ(json_detail::find_byte_to_escape(text, from), expected)
                << ::testing::PrintToString(text) << " from " << from;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantorell

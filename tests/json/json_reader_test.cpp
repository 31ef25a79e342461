/*
 * Exercises JSON reading in two ways: into a generic value, which is written back compactly to
 * compare number kinds, escapes and member order, and through the record reader, which hands each
 * member's field index to a callback. The record cases build objects with one field left out or
 * repeated and expect the error to name that field.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantorell {
namespace {

TEST(GenericReader, KeepsNumberKinds) {
  struct Case {
    std::string text;
    Json::value_t kind;
    std::string written;
  };
  // The edges of the 64-bit ranges: 18446744073709551615 is the largest unsigned value, and one
  // more becomes a float. The same happens just below the smallest signed value. "-0" is a float
  // because an integer would lose the sign.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      {"-0", Json::value_t::number_float, "-0.0"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"0.1", Json::value_t::number_float, "0.1"},
      {"2.5E-3", Json::value_t::number_float, "0.0025"},
  };
  for (const Case& c : cases) {
    const auto result = read_json(c.text);
    ASSERT_TRUE(result.ok()) << c.text;
    EXPECT_EQ(result.value().type(), c.kind) << c.text;
    EXPECT_EQ(write_json(result.value(), JsonLayout::compact), c.written) << c.text;
  }
}

TEST(GenericReader, DecodesEscapesAndSortsMembers) {
  // The raw string passes the escapes to the reader undecoded. The surrogate pair becomes one
  // character, and only the newline is escaped again on writing.
  const auto result = read_json(R"({"b":"\u00e9\ud83d\ude00\n","a":[true,false,null],"b2":{}})");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(write_json(result.value(), JsonLayout::compact),
            "{\"a\":[true,false,null],\"b\":\"é😀\\n\",\"b2\":{}}");
}

// Which fields were read is kept in one word for the first 64 and apart beyond: duplicates and
// missing fields are caught on both sides of that line.
TEST(RecordReader, FindsDuplicateAndMissingFieldsInWideRecords) {
  constexpr std::size_t kFields = 70;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFields; ++i) names.push_back("f" + std::to_string(i));
  const std::vector<std::string_view> fields(names.begin(), names.end());
  const auto object = [&](std::size_t skipped, std::size_t repeated) {
    std::string text = "{";
    for (std::size_t i = 0; i < kFields; ++i) {
      if (i == skipped) continue;
      text += "\"" + names[i] + "\":" + std::to_string(i) + ",";
      // The repeat holds 0, which the callback would reject for fields 5 and 66, so the expected
      // message requires the duplicate to be caught before the callback runs.
      if (i == repeated) text += "\"" + names[i] + "\":0,";
    }
    // Turns the trailing comma into the closing brace.
    text.back() = '}';
    return text;
  };
  struct Case {
    std::size_t skipped;
    std::size_t repeated;
    std::string error;  // empty: read
  };
  // One past the last index, so the loop never meets it.
  constexpr std::size_t kNone = kFields;
  const Case cases[] = {
      {kNone, kNone, ""},
      {3, kNone, "missing field `f3`"},
      {65, kNone, "missing field `f65`"},
      {kNone, 5, "duplicate field `f5`"},
      {kNone, 66, "duplicate field `f66`"},
  };
  for (const Case& c : cases) {
    const std::string text = object(c.skipped, c.repeated);
    std::uint64_t sum = 0;
    const auto result = read_json_document<std::uint64_t>(
        text, [&](JsonReader& reader, std::uint64_t&) {
          return reader.read_record("Wide", fields, [&](std::size_t field) -> JsonStatus {
            std::uint64_t value = 0;
            if (JsonStatus e = reader.read_u64(value)) return e;
            // Each member's value is its field's index.
            if (value != field) return JsonError{.message = "read as field " + std::to_string(field)};
            sum += value;
            return std::nullopt;
          });
        });
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      // The indices 0 to 69 add up to 2415, which shows that every field reached the callback.
      EXPECT_EQ(sum, kFields * (kFields - 1) / 2);
    } else {
      ASSERT_FALSE(result.ok()) << c.error;
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace vantorell

#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorell {
namespace {

TEST(GenericReader, KeepsNumberKinds) {
  struct Case {
    std::string text;
    Json::value_t kind;
    std::string written;
  };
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
  const auto result = read_json(R"({"b":"\u00e9\ud83d\ude00\n","a":[true,false,null],"b2":{}})");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(write_json(result.value(), JsonLayout::compact),
            "{\"a\":[true,false,null],\"b\":\"é😀\\n\",\"b2\":{}}");
}

}  // namespace
}  // namespace vantorell

/*
 * Checks how command-line words become typed values, without starting a process. Each case hands a
 * list of words and the real command table to parse_command_line and reads the outcome: on success
 * a command and arguments fetched by option name and type, on refusal no command, exit status 2
 * and a text for standard error. The loops therefore assert that there is a command before they
 * read a value.
 */
#include "main/cli.h"
#include "main/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace vantorell {
namespace {

TEST(CommandLineParse, ConvertsValuesAndDefaults) {
  auto parse = [](std::vector<std::string> args) {
    return parse_command_line(command_table(), args);
  };

  EXPECT_EQ(parse({}).command->name, "status");
  EXPECT_EQ(parse({"run"}).args.port("--port"), 8181);
  // Both ends of the port range are accepted, 65535 here and 0 below, which also covers the
  // `--port=0` form.
  EXPECT_EQ(parse({"run", "-p", "65535"}).args.port("--port"), 65535);
  EXPECT_EQ(parse({"ui", "--port=0"}).args.port("--port"), 0);

  const CliOutcome cart = parse({"cart-test"});
  EXPECT_EQ(cart.command->name, "cart-test");
  EXPECT_EQ(cart.args.text("--name"), "Sample Shopper");
  EXPECT_EQ(cart.args.price("--price"), 4800.0);
  EXPECT_EQ(cart.args.text("--gateway"), "cod");

  // 1e9 is the largest price taken; 1000000000.01 is refused below. `-0` passes because it
  // compares equal to zero, while even -1e-300 is refused.
  const std::pair<const char*, double> prices[] = {{"1e3", 1000.0}, {"+7", 7.0}, {".5", 0.5},
                                                   {"5.", 5.0},     {"0", 0.0},  {"-0", 0.0},
                                                   {"1e9", 1e9}};
  for (const auto& [text, value] : prices) {
    const auto outcome = parse({"cart-test", "-p", text});
    ASSERT_TRUE(outcome.command) << text << outcome.stderr_text;
    EXPECT_EQ(outcome.args.price("--price"), value) << text;
  }
  // Malformed, or no amount a cart could come to.
  for (const char* bad : {"1e", "e5", ".", "1.2.3", " 5", "5 ", "0x1p3", "1_000", "nan(1)", "NaN",
                          "inf", "-Infinity", "-2.5", "-1e-300", "1e400", "1000000000.01"}) {
    const auto outcome = parse({"cart-test", "-p", bad});
    EXPECT_FALSE(outcome.command) << bad;
    EXPECT_EQ(outcome.exit_status, 2) << bad;
  }

  // The abandonment delay: a whole number and a unit, 1 s at least.
  EXPECT_EQ(parse({"run"}).args.duration("--abandon-after"), std::chrono::hours(1));
  const std::pair<const char*, std::chrono::seconds> durations[] = {
      {"90s", std::chrono::seconds(90)},
      {"10m", std::chrono::minutes(10)},
      {"1h", std::chrono::hours(1)},
      {"1s", std::chrono::seconds(1)},
      {"007m", std::chrono::minutes(7)}};
  for (const auto& [text, value] : durations) {
    const auto outcome = parse({"ui", "--abandon-after", text});
    ASSERT_TRUE(outcome.command) << text << outcome.stderr_text;
    EXPECT_EQ(outcome.args.duration("--abandon-after"), value) << text;
  }
  // 300000h is only 1,080,000,000 seconds, which 64 bits hold easily, so the length itself is
  // limited, not just the digits.
  for (const char* bad : {"0s", "0h", "90", "s", "1.5h", "-1m", "1d", "1H", " 1h", "1h ",
                          "99999999999999999999h", "300000h"}) {
    const auto outcome = parse({"ui", "--abandon-after", bad});
    EXPECT_FALSE(outcome.command) << bad;
    EXPECT_EQ(outcome.exit_status, 2) << bad;
    EXPECT_NE(outcome.stderr_text.find("as in 90s, 10m or 1h"), std::string::npos) << bad;
  }
  EXPECT_EQ(parse({"run", "--discount-code", "DIWALI10"}).args.optional_text("--discount-code"),
            "DIWALI10");

  // Text values are taken as they are.
  EXPECT_EQ(parse({"search", "-q", "  A b "}).args.text("--query"), "  A b ");
  EXPECT_EQ(parse({"backup"}).args.text("--domain"), "example.myshopify.com");
}

}  // namespace
}  // namespace vantorell

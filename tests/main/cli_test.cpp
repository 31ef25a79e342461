#include "main/cli.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantorell {
namespace {

TEST(CommandLineParse, ConvertsValuesAndDefaults) {
  auto parse = [](std::vector<std::string> args) { return parse_command_line(args); };

  EXPECT_TRUE(std::holds_alternative<command::Status>(*parse({}).command));
  EXPECT_EQ(std::get<command::Run>(*parse({"run"}).command).port, 8181);
  EXPECT_EQ(std::get<command::Run>(*parse({"run", "-p", "65535"}).command).port, 65535);
  EXPECT_EQ(std::get<command::Ui>(*parse({"ui", "--port=0"}).command).port, 0);

  const auto cart = std::get<command::CartTest>(*parse({"cart-test"}).command);
  EXPECT_EQ(cart.name, "Sample Shopper");
  EXPECT_EQ(cart.price, 4800.0);
  EXPECT_EQ(cart.gateway, "cod");

  const std::pair<const char*, double> prices[] = {
      {"1e3", 1000.0}, {"-2.5", -2.5}, {"+7", 7.0}, {".5", 0.5}, {"5.", 5.0}, {"1e400", HUGE_VAL},
      {"-Infinity", -HUGE_VAL}};
  for (const auto& [text, value] : prices) {
    const auto outcome = parse({"cart-test", "-p", text});
    ASSERT_TRUE(outcome.command) << text << outcome.stderr_text;
    EXPECT_EQ(std::get<command::CartTest>(*outcome.command).price, value) << text;
  }
  EXPECT_TRUE(std::isnan(std::get<command::CartTest>(*parse({"cart-test", "-p", "NaN"}).command).price));
  for (const char* bad : {"1e", "e5", ".", "1.2.3", " 5", "5 ", "0x1p3", "1_000", "nan(1)"}) {
    const auto outcome = parse({"cart-test", "-p", bad});
    EXPECT_FALSE(outcome.command) << bad;
    EXPECT_EQ(outcome.exit_status, 2) << bad;
  }

  // Text values are taken as they are.
  EXPECT_EQ(std::get<command::Search>(*parse({"search", "-q", "  A b "}).command).query, "  A b ");
  EXPECT_EQ(std::get<command::Backup>(*parse({"backup"}).command).domain, "example.myshopify.com");
}

}  // namespace
}  // namespace vantorell

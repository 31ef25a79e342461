// Money read and written exactly.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/money.h"

namespace vantorell {
namespace {

// Text is scaled to whole ten-thousandths: 12.3456 becomes 123456. A leading minus is allowed; a
// plus, an exponent, a space or a comma is not, and a dot needs digits on both sides.
TEST(Money, ReadsDecimalTextExactlyAndWritesItBack) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> ten_thousandths;
    std::string written;  // for the amounts read
  };
  // Written text has at least two decimals and drops further trailing zeros, so 1250 reads 0.125
  // but 1000 reads 0.10. Minus zero loses its sign.
  const std::vector<Row> rows = {
      {"4999.00", 49'990'000, "4999.00"},
      {"4999", 49'990'000, "4999.00"},
      {"0.1", 1'000, "0.10"},
      {"0.125", 1'250, "0.125"},
      {"12.3456", 123'456, "12.3456"},
      {"12.34560000", 123'456, "12.3456"},  // trailing zeros hold nothing
      {"-3.5", -35'000, "-3.50"},
      {"-0.00", 0, "0.00"},
      {"1000000000000", 10'000'000'000'000'000, "1000000000000.00"},
      {"1000000000001", std::nullopt, ""},  // above the bound
      {"12.34567", std::nullopt, ""},       // finer than a ten-thousandth
      {"", std::nullopt, ""},
      {"-", std::nullopt, ""},
      {".5", std::nullopt, ""},
      {"5.", std::nullopt, ""},
      {"1e3", std::nullopt, ""},
      {"+5", std::nullopt, ""},
      {" 5", std::nullopt, ""},
      {"4,999.00", std::nullopt, ""},
      {"99999999999999999999999", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("'" + row.text + "'");
    const std::optional<Money> read = parse_money(row.text);
    // Assert, because after a successful read the expected optional is dereferenced below and must
    // hold a value.
    ASSERT_EQ(read.has_value(), row.ten_thousandths.has_value());
    if (!read) continue;
    EXPECT_EQ(read->ten_thousandths, *row.ten_thousandths);
    EXPECT_EQ(money_text(*read), row.written);
  }
}

TEST(Money, SumsStayExactWhereDoublesDrift) {
  // Ten amounts of 0.10 are 1.00 exactly; as doubles they are 0.9999999999999999.
  Money sum;
  for (int i = 0; i < 10; ++i) sum.ten_thousandths += parse_money("0.10")->ten_thousandths;
  EXPECT_EQ(money_text(sum), "1.00");
  // Compared exactly: the conversion must give the same double as the literal.
  EXPECT_EQ(money_as_double(*parse_money("4999.99")), 4999.99);
}

// A sum of many amounts goes past 64 bits and reads back exactly, at the 128-bit edges too.
TEST(Money, WideSumsAreExactBeyondSixtyFourBits) {
  MoneySum sum;
  // Each amount is the largest signed 64-bit value, so the second addition already goes past that
  // type.
  for (int i = 0; i < 1000; ++i) sum += Money{std::numeric_limits<std::int64_t>::max()};
  // Units are ten-thousandths: 9223372036854775807 times 1000. With the point four places in, the
  // tail is .7000, shown as .70.
  EXPECT_EQ(sum_units_text(sum), "9223372036854775807000");
  EXPECT_EQ(money_text(sum), "922337203685477580.70");
  EXPECT_EQ(parse_sum_units(sum_units_text(sum)), sum);
  struct Case {
    std::string units;
    std::optional<std::string> money;  // nothing: refused
  };
  // The accepted 39-digit rows are the largest and smallest signed 128-bit values. One above the
  // largest is refused, and so is a text with one digit more, rather than wrapping round.
  const Case cases[] = {
      {"0", "0.00"},
      {"5", "0.0005"},
      {"-35000", "-3.50"},
      {"170141183460469231731687303715884105727", "17014118346046923173168730371588410.5727"},
      {"-170141183460469231731687303715884105728", "-17014118346046923173168730371588410.5728"},
      {"170141183460469231731687303715884105728", std::nullopt},
      {"1701411834604692317316873037158841057270", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<MoneySum> read = parse_sum_units(c.units);
    ASSERT_EQ(read.has_value(), c.money.has_value()) << c.units;
    if (!read) continue;
    EXPECT_EQ(money_text(*read), *c.money) << c.units;
    EXPECT_EQ(sum_units_text(*read), c.units);
  }
}

// The door's limits: nothing negative, at most a billion units.
TEST(Money, AcceptableAmountsAreFromZeroToABillion) {
  // Both ends are included; the refused neighbours lie one ten-thousandth outside, the smallest
  // step an amount can take.
  EXPECT_TRUE(is_acceptable_amount(*parse_money("0")));
  EXPECT_TRUE(is_acceptable_amount(*parse_money("1000000000")));
  EXPECT_FALSE(is_acceptable_amount(*parse_money("1000000000.0001")));
  EXPECT_FALSE(is_acceptable_amount(*parse_money("-0.0001")));
}

}  // namespace
}  // namespace vantorell

// Money read and written exactly.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/money.h"

namespace vantorell {
namespace {

TEST(Money, ReadsDecimalTextExactlyAndWritesItBack) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> ten_thousandths;
    std::string written;  // for the amounts read
  };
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
  EXPECT_EQ(money_as_double(*parse_money("4999.99")), 4999.99);
}

}  // namespace
}  // namespace vantorell

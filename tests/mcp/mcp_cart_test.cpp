// The MCP cart tool's simulated checkout.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cart_interceptor/cart_interceptor.h"
#include "mcp/mcp_cart.h"

namespace vantorell {
namespace {

// Checks how the cart tool's JSON arguments become a checkout payload, and how that payload
// scores. The first two tests call mcp_cart_payload directly and compare its fields: one with no
// arguments, one with a table of wrong, right and unknown members. The last test passes payloads
// on to CartInterceptor::evaluate_cart, so a wrong default also shows up as a wrong score. The
// payload carries the current time, so the first test takes a reading from this helper before and
// after the call and accepts any value between the two.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(unix_seconds_now()); }

TEST(McpCartPayloadTest, EmptyArgumentsGiveTheDefaultCheckout) {
  // The call has to sit between the two clock readings. A second may tick over while it runs, so
  // comparing with a single reading could fail by one.
  const std::uint64_t before = now_seconds();
  const ShopifyAbandonedCartPayload p = mcp_cart_payload(Json::object());
  const std::uint64_t after = now_seconds();

  EXPECT_EQ(p.checkout_id, "chk_mcp_eval");
  EXPECT_EQ(p.customer_name, "Customer");
  EXPECT_EQ(p.phone, "+919876543210");
  EXPECT_EQ(p.email, kMcpShopperEmail);
  EXPECT_EQ(p.shipping_pincode, "110001");
  EXPECT_EQ(p.shipping_city, "Delhi");
  EXPECT_EQ(p.total_price, 2999.0);
  EXPECT_EQ(p.payment_gateway, "cod");
  // Compares the whole item list, so an extra or missing item fails too. The single item's price
  // equals the default total, 2999.0.
  const std::vector<ShopifyCartItem> items = {{"prod_mcp", "Sample Product Item", 2999.0, 1}};
  EXPECT_EQ(p.items, items);
  EXPECT_GE(p.abandoned_epoch, before);
  EXPECT_LE(p.abandoned_epoch, after);
}

// A bad member never fails the call: it takes its own default and leaves the others alone. The
// text "4999" as a total gives 2999.0, while the integer 5000 gives 5000.0. No range check
// applies, since -12 is kept as -12.0.
TEST(McpCartPayloadTest, ArgumentsOfTheWrongTypeTakeTheDefault) {
  struct Row {
    Json arguments;
    std::string name;
    std::string phone;
    double total;
    std::string gateway;
  };
  // In each row the inner braces form a key and value pair, which the JSON library reads as an
  // object member. Json::array is spelled out wherever an array is meant.
  const std::vector<Row> rows = {
      // Not an object at all: every member counts as absent.
      {Json(nullptr), "Customer", "+919876543210", 2999.0, "cod"},
      {Json::array({"Ravi", "1", 5000}), "Customer", "+919876543210", 2999.0, "cod"},
      {Json("customer_name"), "Customer", "+919876543210", 2999.0, "cod"},
      {Json(5000), "Customer", "+919876543210", 2999.0, "cod"},
      // Numbers only for the total, integers converted.
      {{{"total_price", "4999"}}, "Customer", "+919876543210", 2999.0, "cod"},
      {{{"total_price", nullptr}}, "Customer", "+919876543210", 2999.0, "cod"},
      {{{"total_price", true}}, "Customer", "+919876543210", 2999.0, "cod"},
      {{{"total_price", 5000}}, "Customer", "+919876543210", 5000.0, "cod"},
      {{{"total_price", 5000u}}, "Customer", "+919876543210", 5000.0, "cod"},
      {{{"total_price", -12}}, "Customer", "+919876543210", -12.0, "cod"},
      {{{"total_price", 12.5}}, "Customer", "+919876543210", 12.5, "cod"},
      // Strings only for the texts, the empty string included.
      {{{"customer_name", 7}}, "Customer", "+919876543210", 2999.0, "cod"},
      {{{"customer_name", ""}}, "", "+919876543210", 2999.0, "cod"},
      {{{"customer_name", "Ravi"}}, "Ravi", "+919876543210", 2999.0, "cod"},
      {{{"phone", 9876543210}}, "Customer", "+919876543210", 2999.0, "cod"},
      {{{"phone", Json::array({"12345"})}}, "Customer", "+919876543210", 2999.0, "cod"},
      {{{"phone", "12345"}}, "Customer", "12345", 2999.0, "cod"},
      {{{"payment_gateway", {{"name", "prepaid"}}}}, "Customer", "+919876543210", 2999.0, "cod"},
      {{{"payment_gateway", "prepaid"}}, "Customer", "+919876543210", 2999.0, "prepaid"},
      // Names match exactly; other members are ignored.
      {{{"Customer_Name", "X"}, {"note", "y"}}, "Customer", "+919876543210", 2999.0, "cod"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("arguments " + row.arguments.dump());
    const ShopifyAbandonedCartPayload p = mcp_cart_payload(row.arguments);
    EXPECT_EQ(p.customer_name, row.name);
    EXPECT_EQ(p.phone, row.phone);
    EXPECT_EQ(p.total_price, row.total);
    // Guards the index on the next line. As an ASSERT it leaves the test at once, so the remaining
    // rows do not run after a failure here.
    ASSERT_EQ(p.items.size(), 1u);
    // The item's price follows the total argument, so the two cannot drift apart.
    EXPECT_EQ(p.items[0].price, row.total);
    EXPECT_EQ(p.payment_gateway, row.gateway);
    EXPECT_EQ(p.checkout_id, "chk_mcp_eval");
  }
}

// The default cash-on-delivery cart scores 40. A total of 5000 adds 35 and a second reason, giving
// 75, and the phone "12345" adds 30, giving 70. The text "5000" falls back to 2999.0 and so stays
// at 40.
TEST(McpCartPayloadTest, ScoresLikeARealCheckout) {
  struct Row {
    Json arguments;
    double score;
    std::string category;
    std::size_t reason_count;
  };
  const std::vector<Row> rows = {
      {Json::object(), 40.0, "MEDIUM_RISK", 1},
      {{{"total_price", 5000}}, 75.0, "HIGH_RISK_FRAUD", 2},
      {{{"total_price", "5000"}}, 40.0, "MEDIUM_RISK", 1},
      {{{"phone", "12345"}}, 70.0, "HIGH_RISK_FRAUD", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("arguments " + row.arguments.dump());
    // A new interceptor for each row keeps anything an earlier evaluation recorded out of the next
    // one.
    CartInterceptor interceptor;
    const RiskAssessment result = interceptor.evaluate_cart(mcp_cart_payload(row.arguments));
    EXPECT_EQ(result.checkout_id, "chk_mcp_eval");
    EXPECT_EQ(result.risk_score_pct, row.score);
    EXPECT_EQ(result.risk_category, row.category);
    EXPECT_EQ(result.reasons.size(), row.reason_count);
  }
}

}  // namespace
}  // namespace vantorell

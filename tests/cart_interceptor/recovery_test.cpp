// The recovery message and the two simulated checkouts.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cart_interceptor/cart_interceptor.h"
#include "base/clock.h"
#include "base/placeholders.h"

namespace vantorell {
namespace {

const std::string kBody =
    "! We noticed you left items in your cart. Complete your order now and get an instant 10% "
    "prepaid discount: https://";
const std::string kLinkEnd = "/recover?discount=TNFLABNKQ39";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(unix_seconds_now()); }

TEST(RecoveryMessageTest, GreetsByNameAndLinksToTheCheckout) {
  EXPECT_EQ(build_recovery_message("Tester", "chk_1"),
            "Hi Tester" + kBody + std::string(placeholders::kCheckoutHost) + "/checkouts/chk_1" +
                kLinkEnd);
}

TEST(RecoveryMessageTest, NameAndIdAreInsertedVerbatim) {
  struct Row {
    std::string name;
    std::string id;
  };
  const std::vector<Row> rows = {
      {"", "chk_1"},
      {"  Tester  ", "chk 2/with/slashes"},
      {"Anaïs \"Q\" <b>", "a?b=c&d"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("name='" + row.name + "' id='" + row.id + "'");
    const std::string message = build_recovery_message(row.name, row.id);
    EXPECT_EQ(message, "Hi " + row.name + kBody + std::string(placeholders::kCheckoutHost) +
                           "/checkouts/" + row.id + kLinkEnd);
  }
  EXPECT_TRUE(starts_with(build_recovery_message("", "chk_1"), "Hi ! We noticed"));
}

TEST(CartTestPayloadTest, IdsAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int n = 0; n < 200; ++n) {
    const std::string id = cart_test_payload("Tester", 100.0, "cod").checkout_id;
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 41u);
    ASSERT_TRUE(starts_with(id, "chk_test_"));
    const std::string hex = id.substr(9);
    EXPECT_TRUE(is_lower_hex(hex));
    EXPECT_EQ(hex[12], '4');                                          // version nibble
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);  // variant bits 10xx
    EXPECT_TRUE(seen.insert(id).second) << "duplicate id";
  }
}

TEST(CartTestPayloadTest, CarriesTheCommandValuesAndFixedShopper) {
  const std::uint64_t before = now_seconds();
  const ShopifyAbandonedCartPayload p = cart_test_payload("Asha Rao", 4800.0, "Cash on Delivery");
  const std::uint64_t after = now_seconds();

  EXPECT_EQ(p.customer_name, "Asha Rao");
  EXPECT_EQ(p.phone, "+919811223344");
  EXPECT_EQ(p.email, placeholders::kShopperEmail);
  EXPECT_EQ(p.shipping_pincode, "110001");
  EXPECT_EQ(p.shipping_city, "Delhi");
  EXPECT_EQ(p.total_price, 4800.0);
  EXPECT_EQ(p.payment_gateway, "Cash on Delivery");
  const std::vector<ShopifyCartItem> items = {
      {"prod_001", "Active Noise-Cancelling Wireless Headphones Pro", 4800.0, 1}};
  EXPECT_EQ(p.items, items);
  EXPECT_GE(p.abandoned_epoch, before);
  EXPECT_LE(p.abandoned_epoch, after);
}

TEST(CartTestPayloadTest, ScoresLikeARealCheckout) {
  CartInterceptor interceptor;
  const RiskAssessment cod = interceptor.evaluate_cart(cart_test_payload("T", 4800.0, "cod"));
  EXPECT_EQ(cod.risk_score_pct, 75.0);
  EXPECT_EQ(cod.risk_category, "HIGH_RISK_FRAUD");
  ASSERT_EQ(cod.reasons.size(), 2u);
  EXPECT_EQ(cod.reasons[1], "High-value COD order (\u20B94800 exceeds safe threshold \u20B93,500)");

  const RiskAssessment prepaid =
      interceptor.evaluate_cart(cart_test_payload("T", 4800.0, "prepaid"));
  EXPECT_EQ(prepaid.risk_score_pct, 15.0);
  EXPECT_EQ(prepaid.risk_category, "LOW_RISK_SAFE");
  EXPECT_TRUE(prepaid.reasons.empty());
  // A low-risk result carries the same kind of message as a high-risk one.
  EXPECT_EQ(prepaid.whatsapp_recovery_message, build_recovery_message("T", prepaid.checkout_id));

  const InterceptorStats stats = interceptor.interceptor_stats();
  EXPECT_EQ(stats.total_abandoned_carts_intercepted, 2u);
  EXPECT_EQ(stats.high_risk_cod_blocked, 1u);
}

TEST(McpCartPayloadTest, EmptyArgumentsGiveTheDefaultCheckout) {
  const std::uint64_t before = now_seconds();
  const ShopifyAbandonedCartPayload p = mcp_cart_payload(Json::object());
  const std::uint64_t after = now_seconds();

  EXPECT_EQ(p.checkout_id, "chk_mcp_eval");
  EXPECT_EQ(p.customer_name, "Customer");
  EXPECT_EQ(p.phone, "+919876543210");
  EXPECT_EQ(p.email, placeholders::kMcpShopperEmail);
  EXPECT_EQ(p.shipping_pincode, "110001");
  EXPECT_EQ(p.shipping_city, "Delhi");
  EXPECT_EQ(p.total_price, 2999.0);
  EXPECT_EQ(p.payment_gateway, "cod");
  const std::vector<ShopifyCartItem> items = {{"prod_mcp", "Sample Product Item", 2999.0, 1}};
  EXPECT_EQ(p.items, items);
  EXPECT_GE(p.abandoned_epoch, before);
  EXPECT_LE(p.abandoned_epoch, after);
}

TEST(McpCartPayloadTest, ArgumentsOfTheWrongTypeTakeTheDefault) {
  struct Row {
    Json arguments;
    std::string name;
    std::string phone;
    double total;
    std::string gateway;
  };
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
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_EQ(p.items[0].price, row.total);
    EXPECT_EQ(p.payment_gateway, row.gateway);
    EXPECT_EQ(p.checkout_id, "chk_mcp_eval");
  }
}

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

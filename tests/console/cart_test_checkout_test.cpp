// The cart-test command's simulated checkout.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/placeholders.h"
#include "cart_interceptor/cart_interceptor.h"
#include "cart_interceptor/recovery.h"
#include "console/reports.h"

namespace vantorell {
namespace {

// Comparing only the first prefix.size() characters means a text shorter than the prefix gives
// false instead of throwing, since position 0 is valid even in an empty string.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Uppercase digits fail, and an empty text passes, so the caller has to check the length first.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(unix_seconds_now()); }

TEST(CartTestPayloadTest, IdsAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int n = 0; n < 200; ++n) {
    const std::string id = cart_test_payload("Tester", 100.0, "cod").checkout_id;
    SCOPED_TRACE(id);
    // 9 characters of "chk_test_" plus 32 hex digits, the UUID without its dashes. This is an
    // ASSERT because substr(9) and the fixed indexes below rely on that length.
    ASSERT_EQ(id.size(), 41u);
    ASSERT_TRUE(starts_with(id, "chk_test_"));
    const std::string hex = id.substr(9);
    EXPECT_TRUE(is_lower_hex(hex));
    EXPECT_EQ(hex[12], '4');                                          // version nibble
    // 8, 9, a and b are 1000 to 1011 in binary, the four digits whose top bits are 10.
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);  // variant bits 10xx
    EXPECT_TRUE(seen.insert(id).second) << "duplicate id";
  }
}

TEST(CartTestPayloadTest, CarriesTheCommandValuesAndFixedShopper) {
  // The clock is read on both sides of the call, so the check on abandoned_epoch holds even if a
  // second ticks over in between.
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
  // Both carts go through this one interceptor, because the counts at the end add up over its
  // calls.
  CartInterceptor interceptor;
  const RiskAssessment cod = interceptor.evaluate_cart(cart_test_payload("T", 4800.0, "cod"));
  EXPECT_EQ(cod.risk_score_pct, 75.0);
  EXPECT_EQ(cod.risk_category, "HIGH_RISK_FRAUD");
  // Must stop the test on a mismatch, as reasons[1] is read next.
  ASSERT_EQ(cod.reasons.size(), 2u);
  EXPECT_EQ(cod.reasons[1], "High-value COD order (\u20B94800 exceeds safe threshold \u20B93,500)");

  // Same name and amount as before; only the gateway differs, so the fall from 75 to 15 comes from
  // it.
  const RiskAssessment prepaid =
      interceptor.evaluate_cart(cart_test_payload("T", 4800.0, "prepaid"));
  EXPECT_EQ(prepaid.risk_score_pct, 15.0);
  EXPECT_EQ(prepaid.risk_category, "LOW_RISK_SAFE");
  EXPECT_TRUE(prepaid.reasons.empty());
  // A low-risk result carries the same kind of message as a high-risk one.
  EXPECT_EQ(prepaid.whatsapp_recovery_message, build_recovery_message("T", prepaid.checkout_id));

  const InterceptorStats stats = interceptor.interceptor_stats();
  // Both evaluations count here, low risk included, while only the COD one counts as blocked.
  EXPECT_EQ(stats.total_abandoned_carts_intercepted, 2u);
  EXPECT_EQ(stats.high_risk_cod_blocked, 1u);
}

}  // namespace
}  // namespace vantorell

// Risk scoring, categories, counters and the recent list of CartInterceptor.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cart_interceptor/cart_interceptor.h"
#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

// Expected texts, written out independently of the implementation.
const std::string kCodReason = "Payment method is Cash-on-Delivery (Elevated RTO probability)";
const std::string kPhoneReason = "Invalid or truncated mobile phone number";
const std::string kBulkReason = "Bulk single-item quantity detected on retail checkout";
// The amount arrives as rounded text without separators, while the threshold in the same sentence
// is fixed text with a comma: "4999" gives ₹4999 beside ₹3,500.
std::string high_value_reason(const std::string& rupees) {
  return "High-value COD order (\u20B9" + rupees + " exceeds safe threshold \u20B93,500)";
}

const std::string kHigh = "HIGH_RISK_FRAUD";
const std::string kMedium = "MEDIUM_RISK";
const std::string kLow = "LOW_RISK_SAFE";
const std::string kBlockAction = "CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK";
const std::string kOtpAction = "TRIGGER_WHATSAPP_OTP_CONFIRMATION";
const std::string kDispatchAction = "APPROVE_AUTOMATED_DISPATCH";

// Twelve digits against five, so the phone rule has a clear pass and a clear failure; its limit at
// ten has a test of its own.
const std::string kGoodPhone = "+919876543210";
const std::string kBadPhone = "12345";

// Builds a cart in which the caller sets what the four rules look at: gateway, total, phone and
// line quantities. The total is independent of the items, so a row can pair one cheap line with
// 4999 and vary one rule at a time. An empty quantity list gives a cart without lines.
ShopifyAbandonedCartPayload make_payload(const std::string& gateway, double total,
                                         const std::string& phone,
                                         const std::vector<std::uint32_t>& quantities,
                                         const std::string& checkout_id = "chk_case") {
  ShopifyAbandonedCartPayload payload;
  payload.checkout_id = checkout_id;
  payload.customer_name = "Asha";
  payload.phone = phone;
  payload.email = "asha@example.com";
  payload.shipping_pincode = "560001";
  payload.shipping_city = "Bengaluru";
  for (std::size_t i = 0; i < quantities.size(); ++i) {
    payload.items.push_back({"prod_" + std::to_string(i), "Item", 10.0, quantities[i]});
  }
  payload.total_price = total;
  payload.payment_gateway = gateway;
  payload.abandoned_epoch = 1'700'000'000;
  return payload;
}

// Names the inputs that decide the score, for the trace printed when a row fails. std::to_string
// shows six decimals, so totals that differ by less look the same here, as 3500 and the next
// double above it do.
std::string describe(const ShopifyAbandonedCartPayload& p) {
  std::string text = "gateway='" + p.payment_gateway + "' total=" + std::to_string(p.total_price) +
                     " phone='" + p.phone + "' quantities={";
  for (const auto& item : p.items) text += std::to_string(item.quantity) + ",";
  return text + "}";
}

TEST(CartInterceptorTest, FreshInterceptorReportsNothing) {
  CartInterceptor interceptor;
  const InterceptorStats stats = interceptor.interceptor_stats();
  EXPECT_EQ(stats.total_abandoned_carts_intercepted, 0u);
  EXPECT_EQ(stats.high_risk_cod_blocked, 0u);
  EXPECT_TRUE(stats.recent_assessments.empty());
}

// Every combination of the four rules, each on a fresh interceptor.
TEST(CartInterceptorTest, EveryRuleCombinationGivesItsScoreCategoryActionAndReasons) {
  // Short names keep one row per line.
  const std::string& cod = kCodReason;
  const std::string high = high_value_reason("4999");
  const std::string& phone = kPhoneReason;
  const std::string& bulk = kBulkReason;
  struct Row {
    std::string gateway;
    double total;
    std::string phone;
    std::vector<std::uint32_t> quantities;
    double score;
    std::string category;
    std::string action;
    std::vector<std::string> reasons;
  };
  // The score starts at 15 and adds 25 for COD, 35 for a high COD total, 30 for a bad phone and 20
  // for bulk, capped at 100: the last row sums to 125 and the one before it to 105. A score of 35
  // is low, 40 to 65 medium, 70 and above high. Reasons keep the order COD, total, phone, bulk. A
  // high total on a prepaid cart adds nothing, so twelve rows are enough.
  const std::vector<Row> rows = {
      {"prepaid", 4999.0, kGoodPhone, {1}, 15.0, kLow, kDispatchAction, {}},
      {"prepaid", 4999.0, kGoodPhone, {1, 5}, 35.0, kLow, kDispatchAction, {bulk}},
      {"prepaid", 4999.0, kBadPhone, {1}, 45.0, kMedium, kOtpAction, {phone}},
      {"prepaid", 4999.0, kBadPhone, {5}, 65.0, kMedium, kOtpAction, {phone, bulk}},
      {"cod", 1000.0, kGoodPhone, {1}, 40.0, kMedium, kOtpAction, {cod}},
      {"cod", 1000.0, kGoodPhone, {5}, 60.0, kMedium, kOtpAction, {cod, bulk}},
      {"cod", 1000.0, kBadPhone, {1}, 70.0, kHigh, kBlockAction, {cod, phone}},
      {"cod", 1000.0, kBadPhone, {5}, 90.0, kHigh, kBlockAction, {cod, phone, bulk}},
      {"cod", 4999.0, kGoodPhone, {1}, 75.0, kHigh, kBlockAction, {cod, high}},
      {"cod", 4999.0, kGoodPhone, {5}, 95.0, kHigh, kBlockAction, {cod, high, bulk}},
      {"cod", 4999.0, kBadPhone, {1}, 100.0, kHigh, kBlockAction, {cod, high, phone}},
      {"cod", 4999.0, kBadPhone, {5}, 100.0, kHigh, kBlockAction, {cod, high, phone, bulk}},
  };
  for (const Row& row : rows) {
    const auto payload = make_payload(row.gateway, row.total, row.phone, row.quantities);
    SCOPED_TRACE(describe(payload));
    // A new interceptor for each row keeps the counters and the recent list at one cart, which the
    // checks below rely on.
    CartInterceptor interceptor;
    const RiskAssessment result = interceptor.evaluate_cart(payload);
    EXPECT_EQ(result.checkout_id, payload.checkout_id);
    EXPECT_EQ(result.risk_score_pct, row.score);
    EXPECT_EQ(result.risk_category, row.category);
    EXPECT_EQ(result.recommended_action, row.action);
    EXPECT_EQ(result.reasons, row.reasons);
    // The message is attached whatever the category.
    EXPECT_EQ(result.whatsapp_recovery_message,
              build_recovery_message(payload.customer_name, payload.checkout_id));

    const InterceptorStats stats = interceptor.interceptor_stats();
    EXPECT_EQ(stats.total_abandoned_carts_intercepted, 1u);
    // The count depends on the high category, not on COD alone: a COD cart scoring 60 leaves it at
    // 0.
    EXPECT_EQ(stats.high_risk_cod_blocked, row.category == kHigh ? 1u : 0u);
    // Calling front() on an empty list is undefined, so the size must hold first.
    ASSERT_EQ(stats.recent_assessments.size(), 1u);
    EXPECT_EQ(stats.recent_assessments.front(), result);
  }
}

// COD carts with a valid phone and no bulk line: only the threshold rule varies, and the
// reason shows the total as printf's "%.0f" would (nearest, ties to even, no separators).
TEST(CartInterceptorTest, HighValueThresholdIsStrictAndReasonShowsRoundedTotal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double total;
    double score;
    std::string shown;  // empty: no high-value reason
  };
  // The comparison uses the unrounded total, so the next double above 3500 scores 75 although the
  // reason shows 3500. Ties go to even: 3500.5 shows 3500, 3501.5 shows 3502. Infinity counts as
  // high, while NaN is not greater than any number and adds no points.
  const std::vector<Row> rows = {
      {3500.0, 40.0, ""},
      {3500.01, 75.0, "3500"},
      {3499.99, 40.0, ""},
      {std::nextafter(3500.0, 4000.0), 75.0, "3500"},
      {3500.5, 75.0, "3500"},  // tie goes to the even neighbour
      {3501.5, 75.0, "3502"},
      {4999.4, 75.0, "4999"},
      {4999.5, 75.0, "5000"},
      {1234567.0, 75.0, "1234567"},
      {1e20, 75.0, "100000000000000000000"},
      {inf, 75.0, "inf"},
      {0.0, 40.0, ""},
      {-5000.0, 40.0, ""},
      {-inf, 40.0, ""},
      {std::numeric_limits<double>::quiet_NaN(), 40.0, ""},
  };
  for (const Row& row : rows) {
    const auto payload = make_payload("cod", row.total, kGoodPhone, {1});
    SCOPED_TRACE(describe(payload));
    CartInterceptor interceptor;
    const RiskAssessment result = interceptor.evaluate_cart(payload);
    EXPECT_EQ(result.risk_score_pct, row.score);
    // The COD reason is expected in every row: 15 + 25 gives 40, and a high total adds 35 to reach
    // 75.
    std::vector<std::string> expected = {kCodReason};
    if (!row.shown.empty()) expected.push_back(high_value_reason(row.shown));
    EXPECT_EQ(result.reasons, expected);
  }
}

// The markers are searched as substrings, so "Encoded Pay" counts as COD through the letters
// inside its first word, while "c o d" does not, its spaces breaking the run. Look-alike letters
// from another script or the full-width forms do not match.
TEST(CartInterceptorTest, GatewayIsCodWhenItsLowerCaseFormContainsCodOrCash) {
  struct Row {
    std::string gateway;
    bool cod;
  };
  const std::vector<Row> rows = {
      {"COD", true},
      {"cod", true},
      {"Cash on Delivery", true},
      {"CASH_ON_DELIVERY", true},
      {"Partner COD", true},
      {"Encoded Pay", true},
      {"CaSh", true},
      {std::string("\xff") + "COD", true},  // an invalid byte does not hide the marker
      {"Paiement À LA LIVRAISON (COD)", true},
      {"Card Payments", false},
      {"prepaid", false},
      {"", false},
      {"c o d", false},
      {"CAS", false},
      {"КОД", false},     // Cyrillic
      {"ＣＯＤ", false},  // full-width
  };
  for (const Row& row : rows) {
    // A total of 1000 stays under the threshold, so a match adds 25 and nothing more: 15 becomes
    // 40.
    const auto payload = make_payload(row.gateway, 1000.0, kGoodPhone, {1});
    SCOPED_TRACE(describe(payload));
    CartInterceptor interceptor;
    const RiskAssessment result = interceptor.evaluate_cart(payload);
    EXPECT_EQ(result.risk_score_pct, row.cod ? 40.0 : 15.0);
    EXPECT_EQ(result.reasons,
              row.cod ? std::vector<std::string>{kCodReason} : std::vector<std::string>{});
  }
}

// Counts ASCII digits and ignores everything else, with no upper limit seen at thirty: "call 98765
// 43210 ext 12" has twelve and passes, though whatsapp_digits refuses text with letters in it.
// Digits of other scripts are not counted, so the mixed row has six and scores 45.
TEST(CartInterceptorTest, PhoneNeedsTenAsciiDigits) {
  struct Row {
    std::string phone;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"+91 98765 43210", true},
      {"+919876543210", true},
      {"9876543210", true},
      {"call 98765 43210 ext 12", true},
      {"123456789012345678901234567890", true},
      {"98765-4321", false},
      {"987654321", false},
      {"", false},
      {"phone", false},
      {"९८७६५४३२१०", false},            // ten Devanagari digits
      {"９８７６５４３２１０", false},  // ten full-width digits
      {"98765४३२१0", false},            // six ASCII digits among Devanagari ones
  };
  for (const Row& row : rows) {
    const auto payload = make_payload("prepaid", 1000.0, row.phone, {1});
    SCOPED_TRACE(describe(payload));
    CartInterceptor interceptor;
    const RiskAssessment result = interceptor.evaluate_cart(payload);
    EXPECT_EQ(result.risk_score_pct, row.passes ? 15.0 : 45.0);
    EXPECT_EQ(result.reasons,
              row.passes ? std::vector<std::string>{} : std::vector<std::string>{kPhoneReason});
  }
}

// Each line is compared with the limit by itself: three lines of 4 make twelve pieces but no bulk,
// and one line of 5 is enough. Two bulk lines still add the 20 points and the reason once.
TEST(CartInterceptorTest, BulkRuleFiresOnceForAnyLineAboveFour) {
  struct Row {
    std::vector<std::uint32_t> quantities;
    bool bulk;
  };
  const std::vector<Row> rows = {
      {{}, false},                                          // no lines at all
      {{0}, false},                                         // an empty line
      {{4}, false},                                         // the largest retail quantity
      {{4, 4, 4}, false},                                   // many lines at the limit
      {{5}, true},                                          // the smallest bulk quantity
      {{1, 2, 5}, true},                                    // one bulk line among others
      {{9, 9}, true},                                       // two bulk lines, one reason
      {{std::numeric_limits<std::uint32_t>::max()}, true},  // no overflow at the top
  };
  for (const Row& row : rows) {
    const auto payload = make_payload("prepaid", 1000.0, kGoodPhone, row.quantities);
    SCOPED_TRACE(describe(payload));
    CartInterceptor interceptor;
    const RiskAssessment result = interceptor.evaluate_cart(payload);
    EXPECT_EQ(result.risk_score_pct, row.bulk ? 35.0 : 15.0);
    EXPECT_EQ(result.reasons,
              row.bulk ? std::vector<std::string>{kBulkReason} : std::vector<std::string>{});
  }
}

// The blocked counter follows the category, so the score 70 counts and 65 does not.
TEST(CartInterceptorTest, BlockedCounterCountsExactlyTheHighRiskResults) {
  // One interceptor takes all five carts, since the counters must add up across calls.
  CartInterceptor interceptor;
  // The first cart is 15 + 25 + 30, the second 15 + 30 + 20; they sit on either side of the limit
  // for high.
  const std::vector<ShopifyAbandonedCartPayload> carts = {
      make_payload("cod", 1000.0, kBadPhone, {1}),       // 70
      make_payload("prepaid", 1000.0, kBadPhone, {5}),   // 65
      make_payload("cod", 1000.0, kGoodPhone, {1}),      // 40
      make_payload("prepaid", 1000.0, kGoodPhone, {5}),  // 35
      make_payload("cod", 9000.0, kBadPhone, {9}),       // 100
  };
  std::uint64_t high = 0;
  for (const auto& cart : carts) {
    if (interceptor.evaluate_cart(cart).risk_category == kHigh) ++high;
  }
  EXPECT_EQ(high, 2u);
  const InterceptorStats stats = interceptor.interceptor_stats();
  EXPECT_EQ(stats.total_abandoned_carts_intercepted, 5u);
  EXPECT_EQ(stats.high_risk_cod_blocked, 2u);
}

// The recent list is shown on the page and the status route: long texts are cut there, at a
// character boundary, while the answer keeps them whole.
TEST(CartInterceptorTest, RecentListCutsLongTextsForDisplay) {
  struct Row {
    std::string what;
    std::string id;
    std::string shown_id;
  };
  const std::string e_acute = "\u00e9";  // two bytes
  // The limit for an id is 120 bytes, and the ellipsis comes on top of it. In the last row the
  // two-byte character fills bytes 120 and 121, so the cut moves back to 119 rather than leave
  // half of it.
  const std::vector<Row> rows = {
      {"short", "chk_1", "chk_1"},
      {"exactly 120 bytes", std::string(120, 'x'), std::string(120, 'x')},
      {"121 bytes", std::string(121, 'x'), std::string(120, 'x') + "\u2026"},
      {"a character across the cut", std::string(119, 'x') + e_acute + "yy",
       std::string(119, 'x') + "\u2026"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CartInterceptor interceptor;
    ShopifyAbandonedCartPayload payload = make_payload("cod", 1000.0, kGoodPhone, {1}, row.id);
    // Makes the message longer than its 480-byte limit. The name is ASCII and reaches past that
    // point, so the cut there splits no character.
    payload.customer_name = std::string(1000, 'n');
    const RiskAssessment answer = interceptor.evaluate_cart(payload);
    EXPECT_EQ(answer.checkout_id, row.id);
    EXPECT_EQ(answer.whatsapp_recovery_message,
              build_recovery_message(payload.customer_name, row.id));
    // Copied out, so it does not depend on the statistics object the call returned; at() throws if
    // the list is empty.
    const RiskAssessment shown = interceptor.interceptor_stats().recent_assessments.at(0);
    EXPECT_EQ(shown.checkout_id, row.shown_id);
    EXPECT_EQ(shown.whatsapp_recovery_message,
              answer.whatsapp_recovery_message.substr(0, 480) + "\u2026");
    EXPECT_EQ(shown.reasons, answer.reasons);
    EXPECT_EQ(shown.risk_score_pct, answer.risk_score_pct);
  }
}

TEST(CartInterceptorTest, RecentListKeepsTheNewestHundredNewestFirst) {
  CartInterceptor interceptor;
  const auto evaluate = [&](int i) {
    interceptor.evaluate_cart(
        make_payload("cod", 1000.0, kGoodPhone, {1}, "chk_" + std::to_string(i)));
  };
  // Fills the list to its limit of 100 without pushing anything out, so the first cart is still
  // last.
  for (int i = 0; i < 100; ++i) evaluate(i);
  {
    const InterceptorStats stats = interceptor.interceptor_stats();
    ASSERT_EQ(stats.recent_assessments.size(), 100u);
    EXPECT_EQ(stats.recent_assessments.back().checkout_id, "chk_0");
  }

  // The 101st cart displaces chk_0, the oldest, leaving chk_100 at position 0 and chk_1 at
  // position 99. The total goes on counting past the limit of the list.
  evaluate(100);
  const InterceptorStats stats = interceptor.interceptor_stats();
  EXPECT_EQ(stats.total_abandoned_carts_intercepted, 101u);
  ASSERT_EQ(stats.recent_assessments.size(), 100u);
  for (std::size_t i = 0; i < stats.recent_assessments.size(); ++i) {
    EXPECT_EQ(stats.recent_assessments[i].checkout_id, "chk_" + std::to_string(100 - i))
        << "at position " << i;
  }
}

}  // namespace
}  // namespace vantorell

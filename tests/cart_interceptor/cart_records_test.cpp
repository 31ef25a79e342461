/*
 * Exercises both ends of the cart JSON path: text parsed into a payload record, and an assessment
 * written out in compact, pretty or name-sorted form. The reader's failures are checked by their
 * exact messages, so changed wording breaks these tests as surely as changed behaviour.
 * payload_with supplies a valid cart whose parts a case can replace, and generic_form gives a
 * sorted value to compare the sorted writer with.
 */
#include "cart_interceptor/cart_records.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"

namespace vantorell {
namespace {

// The arguments are pasted in as raw JSON, so a string value must bring its own quotes and extra
// must start with a comma. Because extra follows the last field, it can add an unknown member or
// repeat a known one.
std::string payload_with(const std::string& items = R"([{"product_id":"p","title":"t","price":1,"quantity":2}])",
                         const std::string& total = "4999",
                         const std::string& epoch = "1700000000",
                         const std::string& extra = "") {
  return R"({"checkout_id":"c","customer_name":"n","phone":"+91","email":"e","shipping_pincode":"011001",)"
         R"("shipping_city":"Delhi","items":)" +
         items + R"(,"total_price":)" + total + R"(,"payment_gateway":"cod","abandoned_epoch":)" +
         epoch + extra + "}";
}

// The assessment as a generic value: its object keeps members sorted by name, which is what
// the sorted writer must reproduce.
Json generic_form(const RiskAssessment& a) {
  return Json{{"checkout_id", a.checkout_id},
              {"risk_score_pct", a.risk_score_pct},
              {"risk_category", a.risk_category},
              {"reasons", a.reasons},
              {"recommended_action", a.recommended_action},
              {"whatsapp_recovery_message", a.whatsapp_recovery_message}};
}

TEST(CartPayloadReader, ReadsEveryField) {
  // White space after the closing brace is accepted; a second value there is not, as the next test
  // shows.
  const auto result = read_cart_payload(payload_with() + "\r\n");
  ASSERT_TRUE(result.ok()) << result.error().message_with_position();
  const ShopifyAbandonedCartPayload& p = result.value();
  EXPECT_EQ(p.checkout_id, "c");
  EXPECT_EQ(p.shipping_pincode, "011001");
  EXPECT_EQ(p.total_price, 4999.0);
  EXPECT_EQ(p.abandoned_epoch, 1700000000u);
  ASSERT_EQ(p.items.size(), 1u);
  // The extra parentheses keep the commas of the braces from splitting the macro's arguments.
  EXPECT_EQ(p.items[0], (ShopifyCartItem{"p", "t", 1.0, 2}));
}

TEST(CartPayloadReader, AcceptsAndRejects) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted; else the message without its position
  };
  // Left open after quantity, so that a case supplies the number and the closing brace.
  const std::string item = R"({"product_id":"p","title":"t","price":1,"quantity":)";
  // Quantity must be an integer from 0 to 4294967295: one more is an invalid value, while 2.0 is
  // an invalid type though it is whole. Records may also be arrays in field order; a short one
  // reports the length found, and an eleventh element in a cart counts as trailing characters.
  // Unknown members are skipped.
  const Case cases[] = {
      {payload_with("[]"), ""},
      {payload_with(R"([["p","t",1.5,0]])"), ""},
      {payload_with("[" + item + "4294967295}]"), ""},
      {payload_with("[" + item + "4294967296}]"),
       "invalid value: integer `4294967296`, expected u32"},
      {payload_with("[" + item + "2.0}]"), "invalid type: floating point `2.0`, expected u32"},
      {payload_with("[" + item + "-1}]"), "invalid value: integer `-1`, expected u32"},
      {payload_with("[]", "4999", "0"), ""},
      {payload_with("[]", "4999", "-5"), "invalid value: integer `-5`, expected u64"},
      {payload_with("[]", "4999", "1.7e9"),
       "invalid type: floating point `1700000000.0`, expected u64"},
      {payload_with("[]", "\"4999\""), "invalid type: string \"4999\", expected f64"},
      {payload_with("[]", "4999", "0", R"(,"note":{"any":[1,2,{"x":null}]})"), ""},
      {payload_with("[]", "4999", "0", R"(,"phone":"+91")"), "duplicate field `phone`"},
      {payload_with("{}"), "invalid type: map, expected a sequence"},
      {payload_with(R"([["p","t",1]])"),
       "invalid length 3, expected struct ShopifyCartItem with 4 elements"},
      {R"({"checkout_id":"c","customer_name":"n"})", "missing field `phone`"},
      {R"(["c","n","p","e","z","c",[],1])",
       "invalid length 8, expected struct ShopifyAbandonedCartPayload with 10 elements"},
      {R"(["c","n","p","e","z","c",[],1,"cod",0])", ""},
      {R"(["c","n","p","e","z","c",[],1,"cod",0,1])", "trailing characters"},
      {payload_with() + payload_with(), "trailing characters"},
      {"", "EOF while parsing a value"},
      {"null", "invalid type: null, expected struct ShopifyAbandonedCartPayload"},
  };
  for (const Case& c : cases) {
    const auto result = read_cart_payload(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.text << "\n" << result.error().message_with_position();
    } else {
      // Stops here on an accepted text, since there is then no error to read below.
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_EQ(result.error().message, c.error) << c.text;
    }
  }
}

// The members come in reverse order, and both phone and email are absent. The error follows the
// record's order, not the text's, so phone is named.
TEST(CartPayloadReader, NamesTheFirstMissingFieldInDeclarationOrder) {
  const auto result = read_cart_payload(
      R"({"abandoned_epoch":1,"payment_gateway":"cod","total_price":1,"items":[],"shipping_city":"c",)"
      R"("shipping_pincode":"1","customer_name":"n","checkout_id":"c"})");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "missing field `phone`");
}

TEST(AssessmentWriter, BothLayouts) {
  RiskAssessment a{"chk_\"1\"", 15.0, "LOW_RISK_SAFE", {}, "APPROVE_AUTOMATED_DISPATCH", "Hi ₹\n"};
  // Quotes and the line feed are escaped, the rupee sign stays as UTF-8, and a whole score keeps
  // its .0.
  EXPECT_EQ(write_assessment_compact(a),
            R"({"checkout_id":"chk_\"1\"","risk_score_pct":15.0,"risk_category":"LOW_RISK_SAFE",)"
            R"("reasons":[],"recommended_action":"APPROVE_AUTOMATED_DISPATCH",)"
            R"("whatsapp_recovery_message":"Hi ₹\n"})");
  a.reasons = {"r1", "r2"};
  EXPECT_EQ(write_assessment_pretty(a),
            "{\n  \"checkout_id\": \"chk_\\\"1\\\"\",\n  \"risk_score_pct\": 15.0,\n"
            "  \"risk_category\": \"LOW_RISK_SAFE\",\n  \"reasons\": [\n    \"r1\",\n    \"r2\"\n  ],\n"
            "  \"recommended_action\": \"APPROVE_AUTOMATED_DISPATCH\",\n"
            "  \"whatsapp_recovery_message\": \"Hi ₹\\n\"\n}");
  JsonWriter sorted(JsonLayout::compact);
  // Here the members are in name order, so reasons comes second and risk_category precedes
  // risk_score_pct; the other two writers keep the record's order.
  write_assessment_sorted(sorted, a);
  EXPECT_EQ(sorted.take(),
            R"({"checkout_id":"chk_\"1\"","reasons":["r1","r2"],"recommended_action":"APPROVE_AUTOMATED_DISPATCH",)"
            R"("risk_category":"LOW_RISK_SAFE","risk_score_pct":15.0,"whatsapp_recovery_message":"Hi ₹\n"})");
}

TEST(Records, SortedAssessmentWriterMatchesTheGenericForm) {
  for (const double score : {15.0, 12.3, 0.0, 100.0}) {
    const RiskAssessment a{"chk_\"1\"", score, "LOW_RISK_SAFE", {"r1", "r\u00e9"}, "ACT", "Hi ₹\n"};
    for (const JsonLayout layout : {JsonLayout::compact, JsonLayout::pretty}) {
      JsonWriter out(layout);
      write_assessment_sorted(out, a);
      EXPECT_EQ(out.take(), write_json(generic_form(a), layout)) << score;
    }
  }
}

}  // namespace
}  // namespace vantorell

// The dashboard page as the server renders it: figures in their cards, the placeholder row,
// a script that no value can break out of, and nothing fetched from elsewhere.
#include "ui/dashboard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cart_interceptor/cart_records.h"
#include "json/json_writer.h"

namespace vantorell {
namespace {

// The text of the metric-value element that follows the card's label.
std::string metric_value(const std::string& page, const std::string& label) {
  const std::size_t at_label = page.find(">" + label + "<");
  if (at_label == std::string::npos) return "(no card " + label + ")";
  const std::size_t value_class = page.find("class=\"metric-value\"", at_label);
  const std::size_t open = page.find('>', value_class);
  const std::size_t close = page.find("</div>", open);
  return page.substr(open + 1, close - open - 1);
}

// The initialiser of the script constant `name`.
std::string script_initialiser(const std::string& page, const std::string& name) {
  const std::string marker = "const " + name + " = ";
  const std::size_t start = page.find(marker);
  if (start == std::string::npos) return "(no " + name + ")";
  const std::size_t end = page.find(";\n", start);
  return page.substr(start + marker.size(), end - start - marker.size());
}

std::string evals_initialiser(const std::string& page) { return script_initialiser(page, "evals"); }

std::string assessments_json(const std::vector<RiskAssessment>& assessments) {
  JsonWriter out(JsonLayout::compact);
  out.begin_array();
  for (const RiskAssessment& a : assessments) write_assessment(out, a);
  out.end_array();
  return out.take();
}

const char* const kPlaceholderRow =
    R"(No evaluations in buffer yet. Click "Evaluate COD RTO Risk" to test.)";

TEST(RenderDashboard, FreshFiguresAndPlaceholderRow) {
  const std::string page = render_dashboard({.port = 8181,
                                             .product_count = 3,
                                             .carts_intercepted = 0,
                                             .cod_blocked = 0,
                                             .recent_assessments_json = "[]"});
  EXPECT_EQ(metric_value(page, "Search Latency"), "&lt; 2.0 ms");
  EXPECT_EQ(metric_value(page, "Products In Index"), "3");
  EXPECT_EQ(metric_value(page, "Intercepted Carts"), "0");
  EXPECT_EQ(metric_value(page, "High-Risk COD Blocked"), "0");
  EXPECT_EQ(evals_initialiser(page), "[]");
  const std::size_t body = page.find("id=\"evalsTableBody\"");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(page.find(kPlaceholderRow, body), std::string::npos);
}

TEST(RenderDashboard, EachFigureInItsOwnCard) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const std::string page = render_dashboard({.port = 4242,
                                             .product_count = 7,
                                             .carts_intercepted = huge,
                                             .cod_blocked = 9,
                                             .recent_assessments_json = "[]"});
  EXPECT_EQ(metric_value(page, "Products In Index"), "7");
  EXPECT_EQ(metric_value(page, "Intercepted Carts"), std::to_string(huge));
  EXPECT_EQ(metric_value(page, "High-Risk COD Blocked"), "9");
  EXPECT_NE(page.find(">Port: 4242<"), std::string::npos);
  EXPECT_EQ(page.find("8181"), std::string::npos);
}

TEST(RenderDashboard, NoValueCanEndTheScript) {
  RiskAssessment hostile;
  hostile.checkout_id = "</script><script>window.pwned = 1</script><!--";
  hostile.risk_score_pct = 75.0;
  hostile.risk_category = "HIGH_RISK_FRAUD";
  hostile.reasons = {"<b>bold</b>", "a < b"};
  hostile.recommended_action = "<img src=x onerror=alert(1)>";
  hostile.whatsapp_recovery_message = "</SCRIPT>";
  RiskAssessment plain;
  plain.checkout_id = "chk_plain";
  const std::string evals = assessments_json({hostile, plain});
  // What a shopper can type into a Shopify checkout reaches the abandoned list.
  const std::string checkouts =
      R"({"items":[{"token":"t1","customer_name":"</script><script>alert(1)</script>",)"
      R"("city":"<!--","whatsapp_link":"https://wa.me/919876543210?text=%3C"}]})";
  const std::string recovery = R"({"abandoned":1,"top_pincodes":[{"pincode":"</SCRIPT >"}]})";
  // An order's name, address and tags come from the shopper or the merchant's own staff.
  const std::string orders =
      R"({"items":[{"name":"#1001</script>","customer_name":"<img src=x onerror=alert(1)>",)"
      R"("pincode":"<!--","reasons":["PIN <b>110094</b>: 18 of 47 past orders returned"],)"
      R"("whatsapp_link":"https://wa.me/919876543210?text=%3C"}],"next":null})";
  const std::string model = R"({"active":"rules","why":"only 3 < 200 labelled </script>"})";

  const std::string page = render_dashboard({.port = 8181,
                                             .product_count = 3,
                                             .carts_intercepted = 2,
                                             .cod_blocked = 1,
                                             .recent_assessments_json = evals,
                                             .abandoned_checkouts_json = checkouts,
                                             .recovery_figures_json = recovery,
                                             .risky_orders_json = orders,
                                             .rto_model_json = model});
  const struct {
    const char* constant;
    const std::string& json;
  } cases[] = {
      {"evals", evals},
      {"abandonedCheckouts", checkouts},
      {"recoveryFigures", recovery},
      {"riskyOrders", orders},
      {"rtoModel", model},
  };
  for (const auto& c : cases) {
    const std::string initialiser = script_initialiser(page, c.constant);
    EXPECT_EQ(initialiser.find('<'), std::string::npos) << c.constant << ": " << initialiser;
    // Reads back as the same values.
    EXPECT_EQ(Json::parse(initialiser), Json::parse(c.json)) << c.constant;
  }
  // The one closing tag left is the script's own, after the data.
  const std::size_t first_close = page.find("</script>");
  EXPECT_EQ(first_close, page.rfind("</script>"));
  EXPECT_GT(first_close, page.find("const rtoModel = "));
}

// A store that could not be read leaves its constants null, which the page shows as such,
// rather than a script that does not parse.
TEST(RenderDashboard, CheckoutsNotGivenAreNull) {
  const std::string page = render_dashboard({.port = 8181,
                                             .product_count = 3,
                                             .carts_intercepted = 0,
                                             .cod_blocked = 0,
                                             .recent_assessments_json = "[]"});
  EXPECT_EQ(script_initialiser(page, "abandonedCheckouts"), "null");
  EXPECT_EQ(script_initialiser(page, "recoveryFigures"), "null");
  EXPECT_EQ(script_initialiser(page, "riskyOrders"), "null");
  EXPECT_EQ(script_initialiser(page, "rtoModel"), "null");
}

// The sections the script fills: each table body and figure it writes into exists, so a
// renamed id shows here rather than as an empty section in the browser.
TEST(RenderDashboard, RiskyOrdersSectionAndModelCard) {
  const std::string page = render_dashboard({.port = 8181,
                                             .product_count = 0,
                                             .carts_intercepted = 0,
                                             .cod_blocked = 0,
                                             .recent_assessments_json = "[]",
                                             .risky_orders_json = R"({"items":[],"next":null})",
                                             .rto_model_json = R"({"active":"rules"})"});
  EXPECT_EQ(script_initialiser(page, "riskyOrders"), R"({"items":[],"next":null})");
  EXPECT_EQ(script_initialiser(page, "rtoModel"), R"({"active":"rules"})");
  for (const std::string needle : {
           "<h2>COD orders at risk</h2>",
           "No COD orders in the high risk band.",
           "id=\"riskyOrdersTableBody\"",
           "<h2>Return-to-origin model</h2>",
           "id=\"modelActive\"",
           "id=\"modelWhy\"",
           "id=\"modelTrainedAt\"",
           "id=\"modelLabelled\"",
           "id=\"modelRto\"",
           "id=\"modelHoldout\"",
           "id=\"modelMetricsBody\"",
           "id=\"trainNow\"",
           "fetch('/api/rto/train'",
       }) {
    EXPECT_NE(page.find(needle), std::string::npos) << "page lacks " << needle;
  }
  // Rows are built as text nodes; the only innerHTML left is the assessments' escaped table.
  EXPECT_EQ(page.find(".innerHTML"), page.rfind(".innerHTML"));
}

TEST(RenderDashboard, FetchesNothingFromElsewhere) {
  std::string page = render_dashboard({.port = 8181,
                                       .product_count = 3,
                                       .carts_intercepted = 0,
                                       .cod_blocked = 0,
                                       .recent_assessments_json = "[]"});
  // The one address the page names: the prefix a WhatsApp link must have before it becomes
  // a link the merchant may open. It is never fetched.
  const std::string whatsapp_prefix = "'https://wa.me/'";
  const std::size_t prefix_at = page.find(whatsapp_prefix);
  ASSERT_NE(prefix_at, std::string::npos);
  page.erase(prefix_at, whatsapp_prefix.size());
  for (const std::string needle :
       {"http:", "https:", "<link", " src=", "url(", "@import", "<iframe", "<img"}) {
    EXPECT_EQ(page.find(needle), std::string::npos) << "page contains " << needle;
  }
}

TEST(RenderDashboard, DocumentHeadAndBrand) {
  const std::string page = render_dashboard({.port = 8181,
                                             .product_count = 3,
                                             .carts_intercepted = 0,
                                             .cod_blocked = 0,
                                             .recent_assessments_json = "[]"});
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(page.find("<title>Vantorell Shopify Commerce Suite \u2014 Operations Console</title>"),
            std::string::npos);
  EXPECT_NE(page.find("<h1>\U0001F6CD\uFE0F VANTORELL SHOPIFY COMMERCE SUITE</h1>"),
            std::string::npos);
  EXPECT_NE(page.find(">SYSTEM 14 ACTIVE<"), std::string::npos);
}

}  // namespace
}  // namespace vantorell

// A store's checkout stream replayed through the webhook routes: one row per checkout, the
// states, the counts, the links a merchant sends and the revenue recovery earned.
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cart_interceptor/recovery.h"
#include "json/json_writer.h"
#include "run_route.h"
#include "ui/hud_routes.h"
#include "ui/hud_state.h"

namespace vantorell {
namespace {

// deliver spells the same number by hand in its Host header, so a change here needs one there too;
// get sends a Host without a port.
constexpr std::uint16_t kPort = 8181;
// The token the checkout fixtures carry. A checkout fixture sent unchanged must be answered with
// it, and a test that wants another checkout sets its own token.
const std::string kToken = "9bf4c43b0a5e4a8f8f4f5c1d2e3a4b5c";

// Read in binary so the body has the file's own bytes. A missing file throws with its name, which
// stops the test there instead of sending an empty body.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VANTORELL_SHOPIFY_FIXTURES) + "/stream/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixture with other members set: another checkout of the same store.
std::string with(const std::string& name, const Json& changes) {
  Json json = Json::parse(fixture(name));
  // Replaces top-level members whole and adds those the fixture lacks. A nested object given here
  // is not merged with the old one, and members not named keep the fixture's values, ids included.
  json.update(changes);
  return json.dump();
}

// One webhook request and what it must answer. Two entries with the same event_id stand for one
// event delivered twice.
struct Delivery {
  // Doubles as the failure trace and the webhook id header, so it has to be a legal header value.
  std::string what;
  std::string path;
  std::string topic;  // empty: no topic header
  std::string event_id;
  std::string body;
  std::string status;
  std::string answer;  // the checkout_id the answer names, or the whole answer
};

// Builds the request as raw text, so the real request parser runs as well as the route. It checks
// nothing: status and answer are for the caller to compare.
HudResponse deliver(SuiteEngine& engine, HudState& state, const Delivery& d) {
  std::string raw = "POST " + d.path + " HTTP/1.1\r\nHost: 127.0.0.1:8181\r\n";
  if (!d.topic.empty()) raw += "X-Shopify-Topic: " + d.topic + "\r\n";
  if (!d.event_id.empty()) raw += "X-Shopify-Event-Id: " + d.event_id + "\r\n";
  // The webhook id differs between an event and its retry in these lists, while the event id stays
  // the same: "its order" and "its order, retried" share just e12.
  raw += "X-Shopify-Webhook-Id: " + d.what + "\r\n";
  // The length is counted in bytes from the body sent, so a fixture can be edited without touching
  // a number here.
  raw += "Content-Length: " + std::to_string(d.body.size()) + "\r\n\r\n" + d.body;
  return testing::run_route(engine, state, parse_hud_request(raw), kPort);
}

Json get(SuiteEngine& engine, HudState& state, const std::string& target) {
  const HudResponse response = testing::run_route(
      engine, state, parse_hud_request("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
      kPort);
  // A wrong status is recorded but does not stop the test, since ASSERT cannot be used in a
  // function that returns a value. The body is still parsed, and one that is not JSON throws.
  EXPECT_EQ(response.status, "200 OK") << target << ": " << response.body;
  return Json::parse(response.body);
}

// Sends the deliveries in list order to one engine, so later ones meet what earlier ones left. A
// mismatch is reported under its entry's name and the rest still run.
void replay(SuiteEngine& engine, HudState& state, const std::vector<Delivery>& deliveries) {
  for (const Delivery& d : deliveries) {
    SCOPED_TRACE(d.what);
    const HudResponse response = deliver(engine, state, d);
    EXPECT_EQ(response.status, d.status);
    // Parsing without exceptions gives a discarded value for a body that is not JSON. That is no
    // object, so the check falls through to comparing the whole text.
    const Json answer = Json::parse(response.body, nullptr, false);
    if (answer.is_object() && answer.contains("checkout_id")) {
      EXPECT_EQ(answer["checkout_id"], d.answer) << response.body;
    } else {
      EXPECT_EQ(response.body, d.answer);
    }
  }
}

TEST(CheckoutStream, AReplayedStoreStreamGivesOneRowPerCheckoutAndItsRecovery) {
  const auto engine = create_engine();
  // Every open checkout is overdue at the timer's next round: the replay decides when it runs.
  engine->set_checkout_settings({.abandon_after_seconds = 0, .discount_code = "COMEBACK5"});
  // Shared by both replays and the reads after them, so the status figures at the end cover the
  // whole stream.
  HudState state;
  const std::string shopify = "/api/webhooks/shopify";
  // The whole answer where no checkout is named: a deletion, an order, or a topic that is left
  // alone.
  const std::string ok = R"({"status":"ok"})";
  const std::string other = "d3l37e0f0a1b2c3d4e5f60718293a4b5";
  const std::string quick = "c0nv3r7ed0a1b2c3d4e5f60718293a4b";
  // Leaves three checkouts in three conditions: kToken still open, other deleted, quick completed
  // before the timer ever ran. The late e2 repeats an older address after the payment update, and
  // the broken order must be refused without disturbing the rest.
  replay(*engine, state,
         {
             {"create", shopify, "checkouts/create", "e1", fixture("checkout_create.json"),
              "200 OK", kToken},
             {"address", shopify, "checkouts/update", "e2", fixture("checkout_update_address.json"),
              "200 OK", kToken},
             {"payment", shopify, "checkouts/update", "e3", fixture("checkout_update_payment.json"),
              "200 OK", kToken},
             {"the address again, late", shopify, "checkouts/update", "e2",
              fixture("checkout_update_address.json"), "200 OK", kToken},
             {"another checkout", shopify, "checkouts/create", "e4",
              with("checkout_create.json", {{"token", other}, {"id", 9007199254741309u}}), "200 OK",
              other},
             {"it is deleted", shopify, "checkouts/delete", "e5", fixture("checkout_delete.json"),
              "200 OK", ok},
             // The older route takes Shopify's checkouts too; without a topic, an update.
             {"a third, on the older route", "/api/webhooks/cart-abandoned", "", "e6",
              with("checkout_create.json", {{"token", quick}}), "200 OK", quick},
             {"completed at once", "/api/webhooks/cart-abandoned", "checkouts/update", "e7",
              with("checkout_completed.json", {{"token", quick}}), "200 OK", quick},
             {"an order of another shop's checkout", shopify, "orders/create", "e8",
              with("order_create.json", {{"checkout_token", "unknown"}, {"cart_token", "unknown"}}),
              "200 OK", ok},
             {"a topic this program leaves alone", shopify, "customers/create", "e9", "{}",
              "200 OK", ok},
             {"a broken order", shopify, "orders/create", "e10", R"({"total_price":"free"})",
              "400 Bad Request",
              R"x({"error":"order total_price: expected a decimal amount (at most 4 decimals, )x"
              R"x(below a trillion)"})x"},
         });
  // Just kToken is still open, so one checkout is abandoned. This has to run between the two
  // replays: without it the payment below would make a conversion, not a recovery.
  ASSERT_EQ(engine->checkouts().abandon_overdue().value(), 1u);
  // The shopper comes back the next day through the link and pays: stamped after the
  // abandonment, or the order would only have been told late and convert the checkout.
  const std::string next_day = format_rfc3339(std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::hours(24)));
  const std::string paid =
      with("checkout_completed.json", {{"completed_at", next_day}, {"updated_at", next_day}});
  const std::string ordered = with("order_create.json", {{"created_at", next_day}});
  replay(*engine, state,
         {
             {"completed", shopify, "checkouts/update", "e11", paid, "200 OK", kToken},
             {"its order", shopify, "orders/create", "e12", ordered, "200 OK", ok},
             {"its order, retried", shopify, "orders/create", "e12", ordered, "200 OK", ok},
         });
  // The wait is still zero seconds, yet a paid checkout is not picked up again.
  ASSERT_EQ(engine->checkouts().abandon_overdue().value(), 0u);

  const Json rows = get(*engine, state, "/api/checkouts")["items"];
  // Fourteen deliveries, three rows. In the replay kToken was touched last, quick before it and
  // other first, and the rows are expected in that order.
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["token"], kToken);
  EXPECT_EQ(rows[0]["state"], "recovered");
  EXPECT_EQ(rows[1]["token"], quick);
  EXPECT_EQ(rows[1]["state"], "converted");
  EXPECT_EQ(rows[2]["token"], other);
  EXPECT_EQ(rows[2]["state"], "closed");

  const Json& row = rows[0];
  EXPECT_EQ(row["pincode"], "682031");
  EXPECT_EQ(row["total_price"], "5248.00");
  // Kept as the shopper typed it. The link below needs the international form: the space and
  // leading 0 go and 91 is put in front, giving 919847012345.
  EXPECT_EQ(row["phone"], "098470 12345");
  const std::string recovery_url = "https://priya-kitchen.myshopify.com/63281840195/checkouts/ac/" +
                                   kToken + "/recover?key=3f2a1b&discount=COMEBACK5";
  // The code is joined with & because the link already has a query, its key.
  EXPECT_EQ(row["recovery_url"], recovery_url);
  // She paid through Razorpay: the link keeps the code, the message promises no prepaid
  // discount to a buyer who already pays online.
  EXPECT_EQ(row["payment"], "prepaid");
  const std::string message =
      "Hi Priya Nair! We noticed you left items in your cart. Complete your order here: " +
      recovery_url;
  // The message is encoded whole, so the ? and & inside the recovery link stay part of the text
  // and do not split the outer link's query.
  EXPECT_EQ(row["whatsapp_link"], "https://wa.me/919847012345?text=" + percent_encode(message));
  EXPECT_EQ(row["unreachable"], false);
  EXPECT_EQ(row["created_at"], "2026-12-14T13:32:11+00:00");
  // next_day was cut to whole seconds before it was formatted, so the stored time can come back as
  // the same text.
  EXPECT_EQ(row["completed_at"], next_day);
  // Recovery keeps the time of abandonment. The row of quick has none, which is what sets a
  // converted checkout apart from a recovered one.
  EXPECT_TRUE(row["abandoned_at"].is_string());
  EXPECT_TRUE(rows[1]["abandoned_at"].is_null());

  const Json figures = get(*engine, state, "/api/analytics");
  EXPECT_EQ(figures["checkouts_seen"], 3);
  EXPECT_EQ(figures["recovered"], 1);
  EXPECT_EQ(figures["converted"], 1);
  EXPECT_EQ(figures["closed"], 1);
  // One recovered and none still abandoned gives 1.0. The converted checkout is left out; counted
  // in, it would make 0.5.
  EXPECT_EQ(figures["recovery_rate"], 1.0);
  // The order's total, not the checkout's: the row above still shows 5248.00.
  EXPECT_EQ(figures["recovered_revenue"], "4985.60");
  EXPECT_EQ(figures["currency"], "INR");
  EXPECT_EQ(figures["recovered_revenue_by_currency"], Json({{"INR", "4985.60"}}));
  // A recovered checkout no longer counts as abandoned value, and a currency with nothing in it is
  // absent, not zero.
  EXPECT_EQ(figures["abandoned_value_by_currency"], Json::object());
  // The fixture's order was delivered three times, as e8 and twice as e12, and its total stands
  // once.
  EXPECT_EQ(figures["order_totals_by_currency"], Json({{"INR", "4985.60"}}));
  // The one abandoned checkout was a COD cart above the high-value line.
  const Json status = get(*engine, state, "/api/status");
  // Unlike the abandoned value, these counts do not fall when the checkout is recovered.
  EXPECT_EQ(status["total_abandoned_carts_intercepted"], 1);
  EXPECT_EQ(status["high_risk_cod_blocked"], 1);
  EXPECT_EQ(status["recent_assessments"][0]["checkout_id"], kToken);
}

// Amounts are summed per currency and never added across: a shopper in dollars and one in
// rupees give two figures; the single fields are in the currency of most checkouts.
TEST(CheckoutStream, MoneyIsSummedPerCurrency) {
  const auto engine = create_engine();
  engine->set_checkout_settings({.abandon_after_seconds = 0, .discount_code = {}});
  HudState state;
  const std::string shopify = "/api/webhooks/shopify";
  // The id stays the fixture's in all three, so the token alone has to keep them apart as separate
  // rows.
  const auto checkout = [](const std::string& token, const char* currency, const char* total) {
    return with("checkout_create.json",
                {{"token", token}, {"presentment_currency", currency}, {"total_price", total}});
  };
  replay(*engine, state,
         {
             {"rupees", shopify, "checkouts/create", "m1", checkout("t1", "INR", "1000.00"),
              "200 OK", "t1"},
             {"more rupees", shopify, "checkouts/create", "m2", checkout("t2", "INR", "250.50"),
              "200 OK", "t2"},
             {"dollars", shopify, "checkouts/create", "m3", checkout("t3", "USD", "12.25"),
              "200 OK", "t3"},
         });
  ASSERT_EQ(engine->checkouts().abandon_overdue().value(), 3u);
  const Json figures = get(*engine, state, "/api/analytics");
  // Two of the three checkouts are in rupees, so the single fields are too.
  EXPECT_EQ(figures["currency"], "INR");
  // 1000.00 + 250.50. The 12.25 dollars are left out; added across, the figure would be 1262.75.
  EXPECT_EQ(figures["abandoned_value"], "1250.50");
  EXPECT_EQ(figures["abandoned_value_by_currency"], Json({{"INR", "1250.50"}, {"USD", "12.25"}}));
  const Json rows = get(*engine, state, "/api/checkouts?state=abandoned")["items"];
  ASSERT_EQ(rows.size(), 3u);
  for (const Json& row : rows) {
    EXPECT_EQ(row["currency"], row["token"] == "t3" ? "USD" : "INR") << row.dump();
  }
}

// A total that no order has is refused at the door: 400, nothing kept, nothing counted.
TEST(CheckoutStream, AbsurdTotalsAreRefusedAndNothingIsStored) {
  const auto engine = create_engine();
  HudState state;
  const std::string shopify = "/api/webhooks/shopify";
  struct Case {
    std::string what;
    std::string topic;
    std::string body;
    // A part of the answer's body, not the whole of it.
    std::string error;
  };
  const std::string too_big = "above 1000000000, the largest amount accepted";
  // Covers checkouts and orders, totals and discounts, and amounts given as text and as numbers.
  // 1000000000.01 is the smallest step over the limit at two decimals.
  const std::vector<Case> cases = {
      {"a negative checkout", "checkouts/create",
       with("checkout_create.json", {{"total_price", "-1.00"}}), "must not be negative"},
      {"a checkout above a billion", "checkouts/update",
       with("checkout_create.json", {{"total_price", "1000000000.01"}}), too_big},
      {"a checkout's total as a huge number", "checkouts/create",
       R"({"token":"n1","line_items":[],"total_price":1e300})", "expected a decimal amount"},
      {"a checkout's total beyond a double", "checkouts/create",
       R"({"token":"n2","line_items":[],"total_price":1e999})", ""},
      {"a negative order", "orders/create", with("order_create.json", {{"total_price", "-5"}}),
       "must not be negative"},
      {"an order above a billion", "orders/create",
       with("order_create.json", {{"total_price", "5000000000"}}), too_big},
      {"a discount above a billion", "orders/updated",
       with("order_create.json", {{"total_discounts", "1000000001"}}), too_big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's name is its event id too, so no case can pass for a retry of the one before.
    const HudResponse response =
        deliver(*engine, state, {c.what, shopify, c.topic, c.what, c.body, "", ""});
    EXPECT_EQ(response.status, "400 Bad Request") << response.body;
    EXPECT_NE(response.body.find(c.error), std::string::npos) << response.body;
  }
  // The largest amount accepted is accepted.
  EXPECT_EQ(deliver(*engine, state,
                    {"a billion", shopify, "checkouts/create", "ok",
                     with("checkout_create.json", {{"total_price", "1000000000.00"}}), "", ""})
                .status,
            "200 OK");
  const Json figures = get(*engine, state, "/api/analytics");
  // The one seen is the checkout of exactly a billion, accepted just above; the refused ones add
  // nothing.
  EXPECT_EQ(figures["checkouts_seen"], 1);
  EXPECT_EQ(figures["order_totals_by_currency"], Json::object());
  EXPECT_EQ(get(*engine, state, "/api/orders")["items"], Json::array());
}

TEST(CheckoutStream, TheListsQueryIsChecked) {
  const auto engine = create_engine();
  HudState state;
  struct Row {
    std::string target;
    std::string status;
    std::string body;
  };
  const std::string limit_error = R"({"error":"limit must be a whole number from 1 to 500"})";
  const std::string state_error =
      R"({"error":"state must be one of open, abandoned, converted, recovered, closed"})";
  // Both ends of the limit are tried from each side: 1 and 500 pass, 0 and 501 do not. A parameter
  // given without a value is an error, not the default, and state names are case-sensitive. With
  // no checkouts the figures are zeros and the currency is still INR.
  const std::vector<Row> rows = {
      {"/api/checkouts", "200 OK", R"({"items":[]})"},
      {"/api/checkouts?state=abandoned&limit=500", "200 OK", R"({"items":[]})"},
      {"/api/checkouts?limit=1", "200 OK", R"({"items":[]})"},
      {"/api/checkouts?limit=0", "400 Bad Request", limit_error},
      {"/api/checkouts?limit=501", "400 Bad Request", limit_error},
      {"/api/checkouts?limit=ten", "400 Bad Request", limit_error},
      {"/api/checkouts?limit=", "400 Bad Request", limit_error},
      {"/api/checkouts?state=Abandoned", "400 Bad Request", state_error},
      {"/api/checkouts?state=", "400 Bad Request", state_error},
      {"/api/analytics", "200 OK",
       R"({"checkouts_seen":0,"open":0,"abandoned":0,"converted":0,"recovered":0,"closed":0,)"
       R"("recovery_rate":0.0,"recovered_revenue":"0.00","abandoned_value":"0.00",)"
       R"("cod_share_of_abandoned":0.0,"high_risk_abandoned":0,"top_pincodes":[],)"
       R"("currency":"INR","recovered_revenue_by_currency":{},"abandoned_value_by_currency":{},)"
       R"("order_totals_by_currency":{},"sequence":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // Sent without get, which expects 200 of every answer.
    const HudResponse response = testing::run_route(
        *engine, state,
        parse_hud_request("GET " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kPort);
    EXPECT_EQ(response.status, row.status);
    // Compared as text, so the order of members and the form of numbers, 0.0 against "0.00", are
    // held as well.
    EXPECT_EQ(response.body, row.body);
  }
}

}  // namespace
}  // namespace vantorell

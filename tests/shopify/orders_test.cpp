// Orders as Shopify sends and exports them: webhook bodies (orders, fulfilments, fulfilment
// events) and the orders CSV with its multi-line cells, and the faults each is refused for.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "shopify/orders_csv.h"
#include "shopify/shopify_checkout.h"

namespace vantorell {
namespace {

// Reads one webhook body from the stream folder under the fixtures directory and parses it. The
// file is opened in binary so that its bytes reach the parser unchanged. A missing file throws
// with its name, which GoogleTest reports as a failure of the test that asked for it.
Json fixture(const std::string& name) {
  std::ifstream in(std::string(VANTORELL_SHOPIFY_FIXTURES) + "/stream/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The valid order the tests below start from: the recorded body with the pieces under test
// overwritten. Each call reads the file again, so a test may change its order freely without
// touching another's.
Json cod_order() {
  Json order = fixture("order_create.json");
  order["payment_gateway_names"] = {"Cash on Delivery (COD)"};
  // The spaces and the trailing comma are deliberate: the mapping has to trim each tag and drop
  // the empty piece after the last comma, leaving VIP and rto.
  order["tags"] = "VIP, rto ,";
  order["shipping_address"] = {{"zip", "110094"},      {"city", "Delhi"},
                               {"province", "Delhi"},  {"address1", "H-12 Karawal Nagar"},
                               {"address2", "Gali 4"}, {"phone", "+91 98765 43210"},
                               {"name", "Priya Nair"}};
  // A parcel handed over successfully whose delivery then failed. The mapping test expects both
  // fulfilled and failure_reported to be true for it, so the one must not cancel the other.
  order["fulfillments"] = {{{"shipment_status", "failure"}, {"status", "success"}}};
  return order;
}

// The ids here lie above 2^53 (9007199254740992), and an odd one such as 9007199254741107 has no
// exact double. The expected text therefore holds only while ids are never passed through floating
// point.
TEST(ShopifyOrders, AnOrderBodyIsMappedExactly) {
  const JsonResult<ShopOrder> read = map_shop_order(cod_order());
  ASSERT_TRUE(read) << read.error().message;
  const ShopOrder& o = read.value();
  EXPECT_EQ(o.id, "9007199254741107");
  EXPECT_EQ(o.name, "#1042");
  EXPECT_EQ(o.currency, "INR");
  // Amounts are compared as text with two decimals, so a difference of one paisa shows and no
  // rounding of doubles enters the comparison.
  EXPECT_EQ(money_text(o.total), "4985.60");
  EXPECT_EQ(money_text(o.discounts), "262.40");
  EXPECT_EQ(o.gateways, std::vector<std::string>{"Cash on Delivery (COD)"});
  EXPECT_EQ(o.pincode, "110094");
  EXPECT_EQ(o.province, "Delhi");
  EXPECT_EQ(o.address, "H-12 Karawal Nagar Gali 4");
  EXPECT_EQ(o.customer_name, "Priya Nair");
  EXPECT_EQ(o.tags, (std::vector<std::string>{"VIP", "rto"}));
  EXPECT_EQ(o.checkout_token, "9bf4c43b0a5e4a8f8f4f5c1d2e3a4b5c");
  EXPECT_TRUE(o.fulfilled);
  EXPECT_TRUE(o.failure_reported);
  // This counts units, the sum of the line quantities (1 + 1), and not the number of lines; the
  // two merely agree for this order.
  EXPECT_EQ(o.items, 2u);
  EXPECT_EQ(o.lines,
            (std::vector<OrderLine>{
                {"9007199254740999", "9007199254741001", "KADAI-28", "Cast Iron Kadai 28 cm", 1},
                {"9007199254741002", "9007199254741003", "TADKA-01", "Brass Tadka Pan", 1},
            }));
}

// An order with more lines than are kept must still report its full size: the first kMaxOrderLines
// lines stay in lines, while items sums the quantities of all of them, including the five that are
// cut off.
TEST(ShopifyOrders, LinesBeyondTheCapCountInItemsOnly) {
  Json order = cod_order();
  Json lines = Json::array();
  for (std::size_t i = 0; i < kMaxOrderLines + 5; ++i) {
    // Product ids count up from 0, so the last line kept must be the one with id kMaxOrderLines -
    // 1. That shows the surplus is cut from the end. Two units a line keep the unit count distinct
    // from the line count.
    lines.push_back({{"product_id", i}, {"title", "Bangle"}, {"quantity", 2u}});
  }
  order["line_items"] = lines;
  const JsonResult<ShopOrder> read = map_shop_order(order);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read.value().lines.size(), kMaxOrderLines);
  EXPECT_EQ(read.value().lines.back().product_id, std::to_string(kMaxOrderLines - 1));
  EXPECT_EQ(read.value().items, 2 * (kMaxOrderLines + 5));
}

// Each row spoils one member of an otherwise valid order, so the refusal can come from that member
// alone. The message has to name the piece by its path, with line items indexed from 0: the row
// whose second line has quantity -2 expects line_items[1].
TEST(ShopifyOrders, BadOrderBodiesAreRefusedWithThePieceNamed) {
  struct Case {
    std::string member;
    Json value;
    std::string message;
  };
  // The amount limit itself is not refused as too large by its wording; one paisa above it is.
  // Quantities must be JSON integers, so the text "2" and the number 1.5 are both refused, and a
  // product id may be an integer or a string but not 2.5.
  const Case cases[] = {
      {"total_price", "free", "order total_price: expected a decimal amount"},
      {"total_price", "-5.00", "order total_price: must not be negative"},
      {"total_price", "1000000000.01",
       "order total_price: above 1000000000, the largest amount accepted"},
      {"currency", "rupees", "order currency: expected a three-letter code such as INR"},
      {"currency", "XYZ", "order currency: XYZ is not an ISO 4217 currency code"},
      {"id", nullptr, "order id: an order needs its id"},
      {"payment_gateway_names", "cod", "order payment_gateway_names: expected an array"},
      {"created_at", "yesterday", "order created_at: expected an ISO 8601 time with an offset"},
      {"line_items",
       Json::array({{{"product_id", 1}, {"quantity", 1u}}, {{"product_id", 2}, {"quantity", -2}}}),
       "order line_items[1].quantity: expected an integer from 0 to 4294967295"},
      {"line_items", Json::array({{{"quantity", "2"}}}),
       "order line_items[0].quantity: expected an integer from 0 to 4294967295"},
      {"line_items", Json::array({{{"quantity", 1.5}}}),
       "order line_items[0].quantity: expected an integer from 0 to 4294967295"},
      {"line_items", Json::array({{{"quantity", 1u}, {"product_id", 2.5}}}),
       "order line_items[0].product_id: expected an integer or a string"},
      {"line_items", Json::array({{{"quantity", 1u}, {"sku", 7}}}),
       "order line_items[0].sku: expected a string"},
  };
  for (const Case& c : cases) {
    Json order = cod_order();
    order[c.member] = c.value;
    const JsonResult<ShopOrder> read = map_shop_order(order);
    ASSERT_FALSE(read) << c.member;
    // Only the start of the message is fixed, so the mapping may add detail after it without
    // breaking these rows.
    EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
  }
  // What an order may lack: it is taken with what it has.
  Json bare = {{"id", 7}, {"created_at", "2026-12-15T10:41:21+05:30"}};
  // Just an id and a creation time are enough. Absent members come back as empty values, whereas
  // the rows above show that a member present with the wrong kind of value is refused.
  const JsonResult<ShopOrder> read = map_shop_order(bare);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read.value().pincode, "");
  EXPECT_TRUE(read.value().gateways.empty());
}

// Two kinds of delivery end in the same record. For a fulfilment the shipment status, when there
// is one, wins over the fulfilment's own status: success with delivered gives delivered.
TEST(ShopifyOrders, FulfilmentsAndTheirEventsNameTheirOrderAndStatus) {
  const JsonResult<FulfillmentNews> fulfilment =
      map_fulfillment({{"id", 1},
                       {"order_id", 9007199254741107u},
                       {"status", "success"},
                       {"shipment_status", "delivered"},
                       {"updated_at", "2026-12-18T10:00:00Z"}});
  ASSERT_TRUE(fulfilment) << fulfilment.error().message;
  EXPECT_EQ(fulfilment.value().order_id, "9007199254741107");
  EXPECT_EQ(fulfilment.value().status, "delivered");
  const JsonResult<FulfillmentNews> no_news =
      map_fulfillment({{"order_id", 5}, {"status", "success"}, {"shipment_status", nullptr}});
  ASSERT_TRUE(no_news);
  // With a null shipment status nothing is known beyond the handover, so success is reported as
  // shipped.
  EXPECT_EQ(no_news.value().status, "shipped");
  const JsonResult<FulfillmentNews> event = map_fulfillment_event(
      {{"order_id", 5}, {"status", "failure"}, {"happened_at", "2026-12-19T10:00:00+05:30"}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event.value().status, "failure");
  // News that names no order cannot be attached to anything, so the event is refused instead of
  // being mapped with an empty order id.
  EXPECT_FALSE(map_fulfillment_event({{"status", "failure"}}));
}

// A small export holding the awkward forms in one text: a byte order mark before the first header
// cell, doubled quotes and a line break inside quoted cells, an apostrophe before a pincode, and a
// second row for #1001 that fills in only the line item. The hex escape for the mark ends because
// N is no hex digit; a header starting with a letter from A to F would need the literal split
// there.
constexpr std::string_view kExport =
    "\xEF\xBB\xBFName,Email,Fulfillment Status,Currency,Total,Discount Amount,Created at,"
    "Lineitem quantity,Lineitem name,Shipping Name,Shipping Address1,Shipping Zip,"
    "Shipping Province,Shipping Phone,Cancelled at,Payment Method,Id,Tags,Lineitem sku\r\n"
    "#1001,asha@example.in,fulfilled,INR,1299.00,0.00,2026-03-05 14:22:10 +0530,2,"
    "\"Kurta, \"\"cotton\"\"\",Asha,\"Flat 4,\nMG Road\",'560001,Karnataka,9876543210,,"
    "Cash on Delivery (COD),5001,\"RTO, VIP\",KRT-M\r\n"
    "#1001,,,,,,,1,Dupatta,,,,,,,,,,\r\n"
    "#1002,ravi@example.in,unfulfilled,INR,499.5,50,2026-03-06 09:00:00 +0530,1,Mug,Ravi,"
    "Sector 5,110094,Delhi,,2026-03-06 10:00:00 +0530,Razorpay + Gift card,5002,,MUG-1\r\n";

TEST(OrdersCsv, TheExportGivesOneOrderPerNameWithItsLines) {
  auto read = read_orders_csv(kExport);
  // The streamed message reads the fault only when the assertion fails, which is when the variant
  // holds one; std::get on the other alternative would throw.
  ASSERT_TRUE(std::holds_alternative<std::vector<ShopOrder>>(read))
      << std::get<CsvFault>(read).message << " at line " << std::get<CsvFault>(read).line;
  const auto& orders = std::get<std::vector<ShopOrder>>(read);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].id, "5001");
  // Units are summed over both rows of #1001: 2 kurtas and 1 dupatta.
  EXPECT_EQ(orders[0].items, 3u);
  // The export has no product id: lines carry what it has, matched to the catalogue later.
  EXPECT_EQ(orders[0].lines, (std::vector<OrderLine>{{"", "", "KRT-M", "Kurta, \"cotton\"", 2},
                                                     {"", "", "", "Dupatta", 1}}));
  EXPECT_EQ(orders[1].lines, (std::vector<OrderLine>{{"", "", "MUG-1", "Mug", 1}}));
  EXPECT_EQ(orders[0].address, "Flat 4,\nMG Road");
  // The apostrophe written before the pincode in the export is not part of the value and has to be
  // gone here.
  EXPECT_EQ(orders[0].pincode, "560001");
  EXPECT_EQ(orders[0].tags, (std::vector<std::string>{"RTO", "VIP"}));
  EXPECT_TRUE(orders[0].fulfilled);
  // 14:22:10 at +0530 is 08:52:10 UTC on 5 March 2026, which is this many seconds after 1970.
  EXPECT_EQ(orders[0].created_at, 1772700730);
  // One cell can name several payment methods joined by a plus sign; each becomes a gateway of its
  // own, without the spaces around the sign.
  EXPECT_EQ(orders[1].gateways, (std::vector<std::string>{"Razorpay", "Gift card"}));
  EXPECT_EQ(money_text(orders[1].total), "499.50");
  EXPECT_TRUE(orders[1].cancelled_at);
}

TEST(OrdersCsv, TheFirstFaultIsNamedByLineAndColumn) {
  struct Case {
    std::string text;
    CsvFault fault;
  };
  // Name is column 1, Created at 2, Total 3 and Currency 4; the fault positions in the rows below
  // depend on this order.
  const std::string header = "Name,Created at,Total,Currency\n";
  const Case cases[] = {
      {"Name,Total\n#1,5\n", {"the header has no \"Created at\" column", 1, 0}},
      {header + "#1,2026-03-05 14:22:10 +0530,abc,INR\n",
       {"Total: expected a decimal amount", 2, 3}},
      {header + "#1,2026-03-05 14:22:10 +0530,-1,INR\n", {"Total: must not be negative", 2, 3}},
      {header + "#1,2026-03-05 14:22:10 +0530,1000000000.5,INR\n",
       {"Total: above 1000000000, the largest amount accepted", 2, 3}},
      {header + "#1,5 March,1,INR\n",
       {"Created at: expected a time such as 2026-03-05 14:22:10 +0530", 2, 2}},
      {header + "#1,2026-03-05 14:22:10 +0530,1,Rs\n",
       {"Currency: expected a three-letter currency code such as INR", 2, 4}},
      // Two known codes, then one that is not.
      {header + "#1,2026-03-05 14:22:10 +0530,1,INR\n#2,2026-03-05 14:22:10 +0530,1,USD\n"
                "#3,2026-03-05 14:22:10 +0530,1,INX\n",
       {"Currency: INX is not an ISO 4217 currency code", 4, 4}},
      {header + "#1,2026-03-05 14:22:10 +0530,1,INR\n#2,2026-03-05 14:22:10 +0530,1,INR\n"
                "#1,,,\n",
       {"Name: the rows of order #1 are not together", 4, 1}},
      {header + "#1,\"2026-03-05\n14:22:10 +0530,1,INR\n", {"a quoted cell is not closed", 2, 2}},
      {"Name,Created at,Lineitem sku,Lineitem quantity\n#1,2026-03-05 14:22:10 +0530,A,1\n"
       "#1,,B,two\n",
       {"Lineitem quantity: expected a whole number of units", 3, 4}},
      {"Name,Created at,Lineitem quantity\n#1,2026-03-05 14:22:10 +0530,-1\n",
       {"Lineitem quantity: expected a whole number of units", 2, 3}},
      {"Name,Created at,Lineitem quantity\n#1,2026-03-05 14:22:10 +0530,4294967296\n",
       {"Lineitem quantity: expected a whole number of units", 2, 3}},
      {header + "#1,2026-03-05 14:22:10 +0530,1,INR,extra\n",
       {"the row has more cells than the header's 4", 2, 5}},
  };
  for (const Case& c : cases) {
    auto read = read_orders_csv(c.text);
    ASSERT_TRUE(std::holds_alternative<CsvFault>(read)) << c.text;
    EXPECT_EQ(std::get<CsvFault>(read), c.fault)
        << c.text << "\ngot: " << std::get<CsvFault>(read).message << " at "
        << std::get<CsvFault>(read).line << ":" << std::get<CsvFault>(read).column;
  }
}

// The export and the webhook count an order's units by one rule: huge quantities stop at the
// largest count kept instead of wrapping around to a small order.
TEST(OrderUnits, TheExportAndTheWebhookCountUnitsAlike) {
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  struct Row {
    std::vector<std::uint32_t> quantities;
    std::uint32_t items;
  };
  // Two quantities of 2147483648 add up to 2^32, which would wrap to 0 in 32 bits, and kMost + 1
  // would do the same. The rows with kMost - 1 and kMost - 2 reach the limit exactly, without
  // passing it, so they check that the last valid sum is not disturbed.
  const std::vector<Row> rows = {
      {{2, 1}, 3},
      {{2147483648u, 2147483648u}, kMost},
      {{kMost, 1}, kMost},
      {{kMost, 0}, kMost},
      {{kMost - 1, 1}, kMost},
      {{1, kMost - 2, 1}, kMost},
      {{kMost, kMost, kMost}, kMost},
  };
  for (const Row& row : rows) {
    std::string csv = "Name,Created at,Lineitem name,Lineitem quantity\n";
    Json body = cod_order();
    // The fixture's own two lines are cleared first, since their units would otherwise be added to
    // the webhook's count and the two sides could not agree.
    body["line_items"] = Json::array();
    std::string shown;
    for (const std::uint32_t quantity : row.quantities) {
      // Each quantity becomes a row with the same order name, so the adjacent rows form one order,
      // as the size check on orders below requires.
      csv += "#1,2026-03-05 14:22:10 +0530,Bangle," + std::to_string(quantity) + "\n";
      body["line_items"].push_back({{"title", "Bangle"}, {"quantity", quantity}});
      shown += std::to_string(quantity) + " ";
    }
    SCOPED_TRACE("quantities: " + shown);
    auto exported = read_orders_csv(csv);
    ASSERT_TRUE(std::holds_alternative<std::vector<ShopOrder>>(exported))
        << std::get<CsvFault>(exported).message;
    const auto& orders = std::get<std::vector<ShopOrder>>(exported);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].items, row.items);
    // Reaching the limit stops the count, not the lines: a line of quantity 0 or one added after
    // the limit is still kept.
    EXPECT_EQ(orders[0].lines.size(), row.quantities.size());
    const JsonResult<ShopOrder> delivered = map_shop_order(body);
    ASSERT_TRUE(delivered) << delivered.error().message;
    EXPECT_EQ(delivered.value().items, row.items);
  }
}

// The report has two cells a row, the order and its outcome. A header row is skipped, but the
// faulty texts below begin directly with data, so a header is optional. The order cell is kept as
// written, including the # of a name.
TEST(OrdersCsv, ACouriersReportGivesOutcomes) {
  auto read = read_outcomes_csv("order,outcome\n#1001,rto\n5002,delivered\n");
  ASSERT_TRUE(std::holds_alternative<std::vector<ReportedOutcome>>(read));
  const auto& outcomes = std::get<std::vector<ReportedOutcome>>(read);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].order_id, "#1001");
  EXPECT_EQ(outcomes[0].outcome, OrderOutcome::rto);
  EXPECT_EQ(std::get<CsvFault>(read_outcomes_csv("#1,returned\n")),
            (CsvFault{"the outcome is delivered or rto", 1, 2}));
  EXPECT_EQ(std::get<CsvFault>(read_outcomes_csv("#1,rto\n#2\n")),
            (CsvFault{"expected two cells: the order and its outcome", 2, 2}));
}

}  // namespace
}  // namespace vantorell

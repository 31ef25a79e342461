// Mapping Shopify's checkout object onto the scorer's cart record, from fixtures written after
// Shopify's documented field names and from small inline objects for the edge cases.
#include "shopify/shopify_checkout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

// Found by GoogleTest next to the record, so a failed row shows the whole mapped cart.
void PrintTo(const ShopifyAbandonedCartPayload& p, std::ostream* os) {
  // The fields are written in the order in which the expected carts below list them, so a printed
  // cart can be compared with its row position by position. An empty field shows as nothing
  // between its commas.
  std::ostream& out = *os;
  out << "{checkout_id " << p.checkout_id << ", customer_name " << p.customer_name << ", phone "
      << p.phone << ", email " << p.email << ", pincode " << p.shipping_pincode << ", city "
      << p.shipping_city << ", items [";
  for (const ShopifyCartItem& item : p.items) {
    out << "{" << item.product_id << ", " << item.title << ", " << item.price << ", "
        << item.quantity << "}";
  }
  // Amounts print at the stream's default six significant digits, so 23456.78 appears as 23456.8.
  // Two carts may therefore look alike in a failure message and still differ in a price or total.
  out << "], total " << p.total_price << ", gateway " << p.payment_gateway << ", epoch "
      << p.abandoned_epoch << "}";
}

namespace {

// Returns the file's text unparsed, because reading the JSON is part of the path the tests take. A
// missing file throws and so fails the calling test with the file's name.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VANTORELL_SHOPIFY_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path for checkouts that are expected to map: text to JSON, JSON to cart, with an exception
// carrying the message if either step fails. Tests of refusals call the two steps themselves,
// since they need the error as a value.
ShopifyAbandonedCartPayload map_text(const std::string& text) {
  const JsonResult<Json> json = read_json(text);
  if (!json) throw std::runtime_error("fixture is not JSON: " + json.error().message);
  const JsonResult<ShopifyAbandonedCartPayload> mapped = map_shopify_checkout(json.value());
  if (!mapped) throw std::runtime_error("not mapped: " + mapped.error().message);
  return mapped.value();
}

// Expected values read off the fixtures by hand; times converted independently.
TEST(ShopifyCheckout, FixturesMapFieldByField) {
  // The whole cart is compared at once, so a field added to the record and its equality takes part
  // in these rows too.
  struct Row {
    std::string file;
    ShopifyAbandonedCartPayload expected;
  };
  // The ten lines are built from three parallel lists. Their loop is bounded by the titles alone,
  // so the prices and quantities must have at least as many entries. Price times quantity over
  // these lines comes to 20381, while the row expects a total of 23456.78: the total is the
  // checkout's own figure and is not computed from the lines.
  std::vector<ShopifyCartItem> ten_lines;
  const std::vector<std::string> titles = {
      "Organic Cotton Kurta", "Handloom Saree",   "Brass Diya Set",     "Ceramic Tea Cups",
      "Jute Tote Bag",        "Sandalwood Soap",  "Terracotta Planter", "Block-Print Cushion Cover",
      "Copper Water Jug",     "Bamboo Toothbrush"};
  const std::vector<double> prices = {1499.0, 8999.0, 749.0, 1199.0, 399.0,
                                      249.5,  899.0,  649.0, 1899.0, 99.0};
  const std::vector<std::uint32_t> quantities = {1, 1, 2, 1, 3, 6, 1, 2, 1, 4};
  for (std::size_t i = 0; i < titles.size(); ++i) {
    // The ids rise by 101 a line, from 8000000000000 for the first to 8000000000909 for the tenth,
    // so a line mapped out of order or twice shows up in its id.
    ten_lines.push_back(
        {std::to_string(8000000000000 + 101 * i), titles[i], prices[i], quantities[i]});
  }
  const std::vector<Row> rows = {
      // Ids beyond 2^53 keep every digit; the phone comes from the shipping address.
      {"checkout_cod.json",
       {"b1946ac92492d2347c6235b4d2611184",
        "Asha Verma",
        "+91 98765 43210",
        "asha.verma@example.com",
        "560001",
        "Bengaluru",
        {{"9007199254740995", "Wireless Noise-Cancelling Headphones", 4999.0, 1}},
        4999.0,
        "Cash on Delivery (COD)",
        1797339605}},  // 2026-12-15T18:30:05+05:30
      // No token: the numeric id as text. Null gateway, null last name, null updated_at
      // (created_at counts), numbers instead of decimal strings.
      {"checkout_null_gateway.json",
       {"35171835740286",
        "Rohan",
        "+919812345678",
        "rohan@example.com",
        "411001",
        "Pune",
        {{"8123456789012", "Yoga Mat", 649.75, 2}},
        1299.5,
        "",
        1797332400}},  // 2026-12-15T11:00:00Z
      // No customer, shipping address an empty array: the name from the billing address,
      // no phone at all (the billing phone is not among the fallbacks).
      {"checkout_guest.json",
       {"guest0c0ffee0token",
        "Guest Buyer",
        "",
        "guest@example.com",
        "",
        "",
        {{"8123456789099", "Steel Water Bottle", 500.0, 2}},
        1000.0,
        "cod",
        1797308130}},  // 2026-12-15T09:45:30+05:30
      // Phone only on the customer; a fraction of a second in the time.
      {"checkout_ten_items.json",
       {"tenlines5e6f7a8b9c0d1e2f3a4b5c6d", "Kavya Iyer", "+91-98111-22233", "kavya@example.com",
        "600001", "Chennai", ten_lines, 23456.78, "razorpay",
        1797368709}},  // 2026-12-15T16:05:09.482-05:00
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("fixture: " + row.file);
    EXPECT_EQ(map_text(fixture(row.file)), row.expected);
  }
}

// One inline object per row, each a small checkout differing from the base in one piece.
TEST(ShopifyCheckout, PiecesAndTheirFallbacks) {
  // Each row names the one field it looks at, which keeps the inline objects small. The field is a
  // plain function pointer, so the lambdas given for it must capture nothing; one with a capture
  // would not convert.
  struct Row {
    std::string json;
    // Checked piece: a field read back from the mapped payload.
    std::string (*field)(const ShopifyAbandonedCartPayload&);
    std::string expected;
  };
  const auto id = [](const ShopifyAbandonedCartPayload& p) { return p.checkout_id; };
  const auto name = [](const ShopifyAbandonedCartPayload& p) { return p.customer_name; };
  const auto phone = [](const ShopifyAbandonedCartPayload& p) { return p.phone; };
  // Joining both with a bar lets one expected string check the pair; when neither is given, the
  // bar stands alone.
  const auto zip_city = [](const ShopifyAbandonedCartPayload& p) {
    return p.shipping_pincode + "|" + p.shipping_city;
  };
  // The guard keeps an empty item list from being indexed and gives a text that differs from the
  // empty id of an item without a product id.
  const auto product = [](const ShopifyAbandonedCartPayload& p) {
    return p.items.empty() ? std::string("(none)") : p.items[0].product_id;
  };
  // The time is compared as text like the other fields. The rows using it show that updated_at is
  // preferred and that created_at is then not even parsed: "x" does no harm there. With neither
  // time the result is 0.
  const auto epoch = [](const ShopifyAbandonedCartPayload& p) {
    return std::to_string(p.abandoned_epoch);
  };
  const auto gateway = [](const ShopifyAbandonedCartPayload& p) { return p.payment_gateway; };
  // Null and empty text count as absent, so the next source is tried. The id is the token, else
  // the numeric id digit for digit, up to 2^64 - 1. The name comes from the customer, then the
  // shipping address, then the billing address; the phone from the checkout, then the shipping
  // address, then the customer. A pincode keeps its leading 0 because it stays text. The last row
  // needs its own raw string delimiter, since the text after COD contains the sequence that ends a
  // plain one.
  const std::vector<Row> rows = {
      {R"({"line_items":[],"token":"t1","id":5})", id, "t1"},
      {R"({"line_items":[],"token":"","id":18446744073709551615})", id, "18446744073709551615"},
      {R"({"line_items":[],"token":null,"id":9007199254740993})", id, "9007199254740993"},
      {R"({"line_items":[],"id":-42})", id, "-42"},
      {R"({"line_items":[],"id":"gid-7"})", id, "gid-7"},
      {R"({"line_items":[]})", id, ""},
      {R"({"line_items":[],"customer":{"first_name":"A","last_name":"B"}})", name, "A B"},
      {R"({"line_items":[],"customer":{"first_name":null,"last_name":"B"}})", name, "B"},
      {R"({"line_items":[],"customer":{},"shipping_address":{"name":"S N"},)"
       R"("billing_address":{"name":"B N"}})",
       name, "S N"},
      {R"({"line_items":[],"customer":null,"shipping_address":[],)"
       R"("billing_address":{"name":"B N"}})",
       name, "B N"},
      {R"({"line_items":[]})", name, ""},
      {R"({"line_items":[],"phone":"1","shipping_address":{"phone":"2"},"customer":{"phone":"3"}})",
       phone, "1"},
      {R"({"line_items":[],"phone":"","shipping_address":{"phone":"2"},"customer":{"phone":"3"}})",
       phone, "2"},
      {R"({"line_items":[],"phone":null,"shipping_address":null,"customer":{"phone":"3"}})", phone,
       "3"},
      {R"({"line_items":[],"shipping_address":{"zip":"011001","city":"X"}})", zip_city, "011001|X"},
      {R"({"line_items":[],"shipping_address":{"zip":null}})", zip_city, "|"},
      {R"({"line_items":[],"shipping_address":[]})", zip_city, "|"},
      {R"({"line_items":[{"product_id":9007199254740995}]})", product, "9007199254740995"},
      {R"({"line_items":[{"product_id":null}]})", product, ""},
      {R"({"line_items":[{}]})", product, ""},
      {R"({"line_items":[],"updated_at":"1970-01-01T05:30:00+05:30","created_at":"x"})", epoch,
       "0"},
      {R"({"line_items":[],"updated_at":null,"created_at":"2000-03-01T00:00:00Z"})", epoch,
       "951868800"},
      {R"({"line_items":[]})", epoch, "0"},
      {R"({"line_items":[],"gateway":null})", gateway, ""},
      {R"json({"line_items":[],"gateway":"Cash on Delivery (COD)"})json", gateway,
       "Cash on Delivery (COD)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("checkout: " + row.json);
    EXPECT_EQ(row.field(map_text(row.json)), row.expected);
  }
}

// Covers the numeric fields at their edges. Prices may be JSON numbers or decimal text, and null
// gives 0 for the price, the quantity and the total alike.
TEST(ShopifyCheckout, AmountsAndQuantities) {
  struct Row {
    std::string json;
    double price;
    std::uint32_t quantity;
    double total;
  };
  // The quantity 4294967295 is the largest a 32-bit count holds. A negative line price is passed
  // on as it is, so code using the cart cannot assume prices of 0 or more.
  const std::vector<Row> rows = {
      {R"({"line_items":[{"price":"4999.00","quantity":1}],"total_price":"4999.00"})", 4999.0, 1,
       4999.0},
      // Read as the nearest double, as a decimal literal would be.
      {R"({"line_items":[{"price":"0.1","quantity":0}],"total_price":"3500.01"})", 0.1, 0, 3500.01},
      {R"({"line_items":[{"price":12.5,"quantity":4294967295}],"total_price":7})", 12.5,
       4294967295u, 7.0},
      {R"({"line_items":[{"price":"-3","quantity":2}],"total_price":"0"})", -3.0, 2, 0.0},
      {R"({"line_items":[{"price":null,"quantity":null}],"total_price":null})", 0.0, 0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("checkout: " + row.json);
    const ShopifyAbandonedCartPayload p = map_text(row.json);
    // This stops the test before the first item is read from an empty list.
    ASSERT_EQ(p.items.size(), 1u);
    // Exact comparison of doubles is intended: the text "0.1" must give the same nearest double as
    // the literal 0.1, so no tolerance is allowed.
    EXPECT_EQ(p.items[0].price, row.price);
    EXPECT_EQ(p.items[0].quantity, row.quantity);
    EXPECT_EQ(p.total_price, row.total);
  }
}

// A piece of the wrong kind refuses the whole checkout, and the message gives the path to it, with
// line items counted from 0.
TEST(ShopifyCheckout, PiecesOfTheWrongKindAreRefusedByName) {
  struct Row {
    std::string json;
    std::string message;
  };
  // A quantity must be written as an integer, so 2.0 is refused although its value is whole, and
  // 4294967296 is one beyond the range. A null updated_at hands over to created_at, and the
  // message then names created_at. The last second of 1969 is a valid time to the parser, which
  // gives -1, but the cart's mapping refuses times before 1970.
  const std::vector<Row> rows = {
      {R"({"line_items":{}})", "checkout line_items: expected an array"},
      {R"({"line_items":null})", "checkout line_items: expected an array"},
      {R"({"line_items":[5]})", "checkout line_items[0]: expected an object"},
      {R"({"line_items":[{},{"quantity":-1}]})",
       "checkout line_items[1].quantity: expected an integer from 0 to 4294967295"},
      {R"({"line_items":[{"quantity":2.0}]})",
       "checkout line_items[0].quantity: expected an integer from 0 to 4294967295"},
      {R"({"line_items":[{"quantity":4294967296}]})",
       "checkout line_items[0].quantity: expected an integer from 0 to 4294967295"},
      {R"({"line_items":[{"quantity":"2"}]})",
       "checkout line_items[0].quantity: expected an integer from 0 to 4294967295"},
      {R"({"line_items":[{"price":"12,50"}]})",
       "checkout line_items[0].price: expected a decimal amount"},
      {R"({"line_items":[{"product_id":1.5}]})",
       "checkout line_items[0].product_id: expected an integer or a string"},
      {R"({"line_items":[{"title":7}]})", "checkout line_items[0].title: expected a string"},
      {R"({"line_items":[],"total_price":"1e3"})",
       "checkout total_price: expected a decimal amount"},
      {R"({"line_items":[],"total_price":true})",
       "checkout total_price: expected a decimal amount"},
      {R"({"line_items":[],"gateway":1})", "checkout gateway: expected a string"},
      {R"({"line_items":[],"customer":"someone"})", "checkout customer: expected an object"},
      {R"({"line_items":[],"customer":{"first_name":1}})",
       "checkout customer.first_name: expected a string"},
      {R"({"line_items":[],"id":1.0})", "checkout id: expected an integer or a string"},
      {R"({"line_items":[],"updated_at":"2026-12-15T10:00:00"})",
       "checkout updated_at: expected an ISO 8601 time after 1970 with an offset"},
      {R"({"line_items":[],"updated_at":null,"created_at":1797332400})",
       "checkout created_at: expected an ISO 8601 time after 1970 with an offset"},
      {R"({"line_items":[],"created_at":"1969-12-31T23:59:59Z"})",
       "checkout created_at: expected an ISO 8601 time after 1970 with an offset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("checkout: " + row.json);
    const JsonResult<Json> json = read_json(row.json);
    // The text has to be valid JSON, so that the refusal checked below comes from the mapping and
    // not from the reader.
    ASSERT_TRUE(json.ok());
    const JsonResult<ShopifyAbandonedCartPayload> mapped = map_shopify_checkout(json.value());
    ASSERT_FALSE(mapped.ok());
    // The full message is compared here, so a change of wording in the mapping has to be made in
    // these rows too.
    EXPECT_EQ(mapped.error().message, row.message);
  }
}

// The check asks only whether the value is an object with a line_items member. A null list still
// counts, and the mapping then refuses it by name, which tells the sender more than not being
// recognised would. An array around a checkout does not count.
TEST(ShopifyCheckout, OnlyObjectsWithLineItemsAreCheckouts) {
  struct Row {
    std::string json;
    bool checkout;
  };
  const std::vector<Row> rows = {
      {R"({"line_items":[]})", true},    {R"({"line_items":null})", true}, {R"({"id":1})", false},
      {R"([{"line_items":[]}])", false}, {R"("line_items")", false},       {"{}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("value: " + row.json);
    // The reader's result is used without a check, so each row must be well-formed JSON.
    EXPECT_EQ(is_shopify_checkout(read_json(row.json).value()), row.checkout);
  }
}

// An amount is an optional minus sign, digits, and optionally a point followed by more digits,
// with nothing before or after.
TEST(ShopifyCheckout, DecimalAmounts) {
  struct Row {
    std::string text;
    std::optional<double> amount;
  };
  // Empty braces stand for no amount. Exponents, inf, nan and hex are refused although the C
  // library's strtod would read them, and so are surrounding spaces and thousands separators.
  // Leading zeros are accepted. The last text has 401 digits, beyond the largest double of about
  // 1.8e308, and must give no amount instead of infinity.
  const std::vector<Row> rows = {
      {"4999.00", 4999.0},
      {"0", 0.0},
      {"-0.50", -0.5},
      {"3500.01", 3500.01},
      {"007.5", 7.5},
      {"", {}},
      {"-", {}},
      {"12.", {}},
      {".5", {}},
      {"+1", {}},
      {"1e3", {}},
      {"inf", {}},
      {"nan", {}},
      {"0x10", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1,000.00", {}},
      {"1.2.3", {}},
      {"9" + std::string(400, '9'), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("text: \"" + row.text + "\"");
    EXPECT_EQ(parse_decimal_amount(row.text), row.amount);
  }
}

// The parser on its own, without the cart's limit at 1970: the result is whole seconds since 1970
// in UTC, negative before it, or nothing when the text is not a full time with an offset.
TEST(ShopifyCheckout, IsoTimesWithOffsets) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // Several spellings name one instant: 18:30:05 at +05:30, 13:00:05 in UTC and 08:00:05 at -0500
  // all give 1797339605, with T, t or a space before the time. Fractions are dropped, so .999 does
  // not round up. The leap second 23:59:60 gives the first second of the next day. Dates that do
  // not exist, hour 24, missing seconds, a point without digits and trailing spaces are refused.
  const std::vector<Row> rows = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00+00:00", 0},
      {"2026-12-15T18:30:05+05:30", 1797339605},
      {"2026-12-15T13:00:05z", 1797339605},
      {"2026-12-15t13:00:05Z", 1797339605},
      {"2026-12-15 13:00:05Z", 1797339605},
      {"2026-12-15T08:00:05-0500", 1797339605},
      {"2026-12-15T13:00:05.999Z", 1797339605},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"1969-12-31T23:59:59Z", -1},
      {"2025-02-29T00:00:00Z", {}},
      {"2026-13-01T00:00:00Z", {}},
      {"2026-12-15T24:00:00Z", {}},
      {"2026-12-15T10:60:00Z", {}},
      {"2026-12-15T10:00:00", {}},
      {"2026-12-15T10:00Z", {}},
      {"2026-12-15", {}},
      {"2026-12-15T10:00:00.Z", {}},
      {"2026-12-15T10:00:00+5:30", {}},
      {"2026-12-15T10:00:00+24:00", {}},
      {"2026-12-15T10:00:00Z ", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("text: \"" + row.text + "\"");
    EXPECT_EQ(parse_iso8601_seconds(row.text), row.seconds);
  }
}

// Stops at the parsed JSON, unlike map_text, so that a test can alter a piece first or choose
// which mapping to call.
Json fixture_json(const std::string& name) {
  const JsonResult<Json> json = read_json(fixture(name));
  if (!json) throw std::runtime_error("fixture is not JSON: " + json.error().message);
  return json.value();
}

// A checkout's stream as Shopify sends it: created with an e-mail only, then an address, then
// a payment method, then completed the next day.
TEST(ShopifyCheckoutStream, EachDeliveryMapsToTheLifecyclesView) {
  // Only what changes from delivery to delivery is listed; the pieces that must stay the same
  // through the stream are checked as constants in the loop.
  struct Row {
    std::string file;
    std::string phone;
    std::string gateway;
    std::int64_t updated_at;
    std::optional<std::int64_t> completed_at;
  };
  // The address arrives 146 seconds after the creation and the payment method 25 seconds later.
  // Until a delivery carries a phone or gateway the field is empty, and completed_at stays unset
  // until the last one, where it equals updated_at.
  const std::vector<Row> rows = {
      {"stream/checkout_create.json", "", "", 1797255131, {}},
      // The shipping address brings the first reachable phone, written with a leading 0.
      {"stream/checkout_update_address.json", "098470 12345", "", 1797255277, {}},
      {"stream/checkout_update_payment.json",
       "098470 12345",
       "Cash on Delivery (COD)",
       1797255302,
       {}},
      {"stream/checkout_completed.json", "098470 12345",
       "Razorpay Secure (UPI, Cards, Wallets, NetBanking)", 1797311479, 1797311479},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const JsonResult<CheckoutFacts> facts = map_checkout_facts(fixture_json(row.file));
    ASSERT_TRUE(facts) << facts.error().message;
    const CheckoutFacts& f = facts.value();
    EXPECT_EQ(f.token, "9bf4c43b0a5e4a8f8f4f5c1d2e3a4b5c");
    // This id is 2^53 + 1, the first integer a double cannot hold, so a mapping by way of floating
    // point would be off by one here.
    EXPECT_EQ(f.checkout_id, "9007199254740993");
    EXPECT_EQ(f.cart_token, "Z2NwLWFzaWEtc291dGgxOjAxSEY1");
    EXPECT_EQ(money_text(f.total_price), "5248.00");
    EXPECT_EQ(f.cart.customer_name, "Priya Nair");
    EXPECT_EQ(f.cart.phone, row.phone);
    EXPECT_EQ(f.cart.payment_gateway, row.gateway);
    // The creation time must not move with later deliveries, although updated_at does.
    EXPECT_EQ(f.created_at, 1797255131);
    EXPECT_EQ(f.updated_at, row.updated_at);
    EXPECT_EQ(f.completed_at, row.completed_at);
    EXPECT_EQ(f.abandoned_checkout_url,
              "https://priya-kitchen.myshopify.com/63281840195/checkouts/ac/"
              "9bf4c43b0a5e4a8f8f4f5c1d2e3a4b5c/recover?key=3f2a1b");
    // The item count is asserted before the first item is indexed.
    ASSERT_EQ(f.cart.items.size(), 2u);
    EXPECT_EQ(f.cart.items[0].product_id, "9007199254740999");
  }

  // The order carries the same checkout and cart tokens as the stream above, which is what ties it
  // to that checkout. It was created two seconds after the checkout completed. Its total is the
  // checkout's 5248.00 less a discount of 262.40, which gives 4985.60.
  const JsonResult<OrderFacts> order = map_order_facts(fixture_json("stream/order_create.json"));
  ASSERT_TRUE(order) << order.error().message;
  EXPECT_EQ(order.value().checkout_token, "9bf4c43b0a5e4a8f8f4f5c1d2e3a4b5c");
  EXPECT_EQ(order.value().cart_token, "Z2NwLWFzaWEtc291dGgxOjAxSEY1");
  // The total after the discount, to the paisa.
  EXPECT_EQ(money_text(order.value().total_price), "4985.60");
  EXPECT_EQ(order.value().gateway, "Razorpay Secure (UPI, Cards, Wallets, NetBanking)");
  EXPECT_EQ(order.value().created_at, 1797311481);
  EXPECT_EQ(order.value().discount_codes, std::vector<std::string>{"COMEBACK5"});

  // A deletion comes from a different checkout, and the mapped record is checked for its token and
  // id alone.
  const JsonResult<CheckoutDeletion> deletion =
      map_checkout_deletion(fixture_json("stream/checkout_delete.json"));
  ASSERT_TRUE(deletion) << deletion.error().message;
  EXPECT_EQ(deletion.value().token, "d3l37e0f0a1b2c3d4e5f60718293a4b5");
  EXPECT_EQ(deletion.value().checkout_id, "9007199254741309");
}

// The same kind of check for the three stream mappings; the first member of a row decides which of
// them reads the JSON.
TEST(ShopifyCheckoutStream, PiecesOfTheWrongFormAreRefusedByName) {
  struct Row {
    std::string what;
    std::string json;
    std::string error;
  };
  // These mappings are stricter than the plain cart mapping: a checkout with neither token nor id,
  // which maps to a cart with an empty id, is refused here because its deliveries could not be
  // told apart. Amounts may have at most four decimals, so 12.345678 is refused instead of
  // rounded.
  const std::vector<Row> rows = {
      {"checkout", R"({"line_items":[]})", "checkout token: a checkout needs its token or its id"},
      {"checkout", R"({"token":"t","line_items":[],"total_price":"12.345678"})",
       "checkout total_price: expected a decimal amount (at most 4 decimals, below a trillion)"},
      {"checkout", R"({"token":"t","line_items":[],"completed_at":"yesterday"})",
       "checkout completed_at: expected an ISO 8601 time with an offset"},
      {"order", R"({"checkout_token":"t","total_price":"1e3"})",
       "order total_price: expected a decimal amount (at most 4 decimals, below a trillion)"},
      {"order", R"({"checkout_token":"t","payment_gateway_names":"cod"})",
       "order payment_gateway_names: expected an array"},
      {"order", R"({"checkout_token":"t","payment_gateway_names":[7]})",
       "order payment_gateway_names: expected strings"},
      {"order", R"(["not an order"])", "order body: expected an object"},
      {"deletion", R"({"presentment_currency":"INR"})",
       "checkout token: a deleted checkout is named by its token or its id"},
      {"deletion", R"({"id":1.5})", "checkout id: expected an integer or a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const Json json = read_json(row.json).value();
    // A row whose kind matches none of the three leaves this empty and fails the comparison, so a
    // mistyped kind does not pass unnoticed.
    std::string error;
    if (row.what == "checkout") error = map_checkout_facts(json).error().message;
    if (row.what == "order") error = map_order_facts(json).error().message;
    if (row.what == "deletion") error = map_checkout_deletion(json).error().message;
    EXPECT_EQ(error, row.error);
  }
}

// Whether the buyer may be sent marketing, and at which phone: a consent belongs to the phone
// it was given for (the checkout's sms_marketing_phone or phone, the customer's phone), never to
// an address's, which may be the parcel's receiver. Anything unreadable is no consent. The
// fixture's only phone is the shipping and billing address's, +91 98765 43210.
TEST(ShopifyCheckout, MarketingConsentBelongsToThePhoneItWasGivenFor) {
  // The change is a std::function and not a function pointer because several of the lambdas
  // capture the shared consent object.
  struct Row {
    std::string what;
    std::function<void(Json&)> change;
    bool consent;
    std::string phone;  // the contact phone the steps would go to
  };
  const std::string address_phone = "+91 98765 43210";
  // Several rows assign this object as a consent. The lambdas hold it by reference, so it has to
  // outlive the rows.
  const Json subscribed = {{"state", "subscribed"}};
  // When consent is found, the phone becomes the one it was given for. Otherwise the phone is the
  // cart's usual choice, the checkout's before the shipping address's before the customer's, and
  // consent is false. A phone too short to reach, such as 12345, is passed over in both cases.
  const std::vector<Row> rows = {
      {"as in the fixture", [](Json&) {}, false, address_phone},
      {"accepts marketing, only an address's phone",
       [](Json& c) { c["buyer_accepts_marketing"] = true; }, false, address_phone},
      {"accepts marketing with the checkout's phone",
       [](Json& c) {
         c["buyer_accepts_marketing"] = true;
         c["phone"] = "09845012346";
       },
       true, "09845012346"},
      {"accepts marketing with the customer's phone",
       [](Json& c) {
         c["buyer_accepts_marketing"] = true;
         c["customer"]["phone"] = "+919845012346";
       },
       true, "+919845012346"},
      {"accepts as text",
       [](Json& c) {
         // The text "true" is not the JSON value true, so it gives no consent; the phone is still
         // taken from the checkout.
         c["buyer_accepts_marketing"] = "true";
         c["phone"] = "09845012346";
       },
       false, "09845012346"},
      // The payload that was sent to the shipping phone: the buyer subscribed with another.
      {"the customer's sms subscribed, the address's phone first",
       [&](Json& c) {
         // By the usual order the address's phone would win here. The consent was given for the
         // customer's phone, so that one has to be chosen instead.
         c["shipping_address"]["phone"] = "919090909090";
         c["customer"]["phone"] = "09845012346";
         c["customer"]["sms_marketing_consent"] = subscribed;
       },
       true, "09845012346"},
      {"the checkout's sms subscribed with its sms phone",
       [&](Json& c) {
         c["phone"] = "+91 90909 09090";
         // The checkout's separate sms phone takes precedence over its plain phone for a consent
         // of the checkout, although both are reachable.
         c["sms_marketing_phone"] = "+91 98450 12346";
         c["sms_marketing_consent"] = subscribed;
       },
       true, "+91 98450 12346"},
      {"the checkout's sms subscribed, no sms phone: the checkout's phone",
       [&](Json& c) {
         c["phone"] = "09845012346";
         c["sms_marketing_consent"] = subscribed;
       },
       true, "09845012346"},
      {"the checkout's sms subscribed, no phone but the address's",
       [&](Json& c) { c["sms_marketing_consent"] = subscribed; }, false, address_phone},
      {"the customer's whatsapp subscribed, the customer has no phone",
       [&](Json& c) { c["customer"]["whatsapp_marketing_consent"] = subscribed; }, false,
       address_phone},
      {"the customer's whatsapp subscribed with the customer's phone",
       [&](Json& c) {
         // Ten digits without a prefix count as reachable, and the phone is returned as it was
         // written.
         c["customer"]["phone"] = "9845012346";
         c["customer"]["whatsapp_marketing_consent"] = subscribed;
       },
       true, "9845012346"},
      {"the consenting phone unreachable, the address's reachable",
       [&](Json& c) {
         // The consent belongs to a phone that cannot be reached and must not pass over to the
         // address's phone, even though messages could be delivered there.
         c["customer"]["phone"] = "12345";
         c["customer"]["sms_marketing_consent"] = subscribed;
       },
       false, address_phone},
      {"an unreachable sms phone gives way to the checkout's",
       [&](Json& c) {
         c["sms_marketing_phone"] = "12345";
         c["phone"] = "09845012346";
         c["sms_marketing_consent"] = subscribed;
       },
       true, "09845012346"},
      {"the customer's sms unsubscribed",
       [](Json& c) {
         c["customer"]["phone"] = "09845012346";
         // Having a consent object is not enough; its state decides. Without consent the address's
         // phone comes before the customer's again.
         c["customer"]["sms_marketing_consent"] = {{"state", "unsubscribed"}};
       },
       false, address_phone},
      {"consent not an object",
       [](Json& c) {
         c["phone"] = "09845012346";
         c["sms_marketing_consent"] = "subscribed";
       },
       false, "09845012346"},
      {"accepts marketing, the checkout's phone unreachable: the customer's",
       [](Json& c) {
         c["buyer_accepts_marketing"] = true;
         c["phone"] = "12345";
         c["customer"]["phone"] = "+91 98450 12346";
       },
       true, "+91 98450 12346"},
  };
  for (const Row& row : rows) {
    // The fixture is read anew for each row, so that changes made by one row do not carry over
    // into the next.
    Json checkout = fixture_json("checkout_cod.json");
    row.change(checkout);
    const JsonResult<CheckoutFacts> facts = map_checkout_facts(checkout);
    ASSERT_TRUE(facts) << row.what << ": " << facts.error().message;
    EXPECT_EQ(facts.value().marketing_consent, row.consent) << row.what;
    EXPECT_EQ(facts.value().cart.phone, row.phone) << row.what;
  }
}

// Only entries with a non-empty code count. Of the three below, the second has an empty code and
// the third has none, so both are skipped without refusing the order.
TEST(ShopifyCheckout, TheOrdersCodes) {
  Json order = fixture_json("stream/order_create.json");
  order["discount_codes"] = Json::array({Json{{"code", "RCV-7K2Q9M"}, {"amount", "499.90"}},
                                         Json{{"code", ""}}, Json{{"amount", "1.00"}}});
  const JsonResult<OrderFacts> facts = map_order_facts(order);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts.value().discount_codes, std::vector<std::string>{"RCV-7K2Q9M"});
  // The same code as bare text is refused: a single code must still arrive inside an array.
  order["discount_codes"] = "RCV-7K2Q9M";
  EXPECT_EQ(map_order_facts(order).error().message, "order discount_codes: expected an array");
}

}  // namespace
}  // namespace vantorell

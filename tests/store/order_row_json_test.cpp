// An order row's text: what it leaves out, that it is the compact text a JSON tree writes for
// it, that it reads back whole, that rows kept in the older full form read the same, and that
// the one-pass reading agrees with the tree's on every text, damaged ones included.
#include "store/order_row_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_writer.h"

namespace vantorell {
namespace {

// Holds three functions against each other: the writer of an order row's text, the one-pass
// reader, and the reader that goes through a JSON tree. The tree acts as the reference, both for
// the exact text written and for what odd texts mean. Rows at their defaults and a row with its
// members filled in go out and back, then an older text and a long list of malformed ones go
// through both readers. A new member of the row belongs in this function too, with a value other
// than its default, or losing it would go unnoticed.
OrderRow every_member_set() {
  OrderRow row;
  ShopOrder& o = row.order;
  o.id = "5100000000000";
  o.name = "#1001";
  o.created_at = 1756686526;
  // Negative here and in the discounts below, so the sign has to survive as well.
  o.updated_at = -5;
  o.currency = "INR";
  o.total = Money{24860000};
  o.discounts = Money{-1};
  // The empty name must stay in the list. Leaving out defaults applies to members and not to the
  // entries of a list.
  o.gateways = {"Cash on Delivery (COD)", ""};
  // Quote, backslash and the control bytes below 0x20 must be escaped in JSON, while 0x7f may
  // stand as it is. The last characters take three and four bytes in UTF-8.
  o.customer_name = "Priya \"P\" Shah\\ \x01\x1f\x7f \xe2\x82\xb9 \xf0\x9f\x98\x80";
  o.phone = "+91 98765 43210";
  o.email = "priya@example.com";
  o.pincode = "110094";
  o.city = "Delhi";
  o.province = "Delhi";
  o.address = "Flat 4\n2nd floor\tNear temple\r\b\f/";
  // The largest 32-bit unsigned value, which a signed 32-bit integer could not hold.
  o.items = 4294967295u;
  // The second line has nothing but defaults and must still come back as a line.
  o.lines = {{"7", "8", "SKU-7", "Lamp", 2}, {"", "", "", "", 0}};
  o.tags = {"RTO", "courier"};
  o.checkout_token = "c1";
  o.cart_token = "k1";
  o.fulfilled = true;
  o.cancelled_at = 1756690000;
  o.delivered_reported = true;
  o.failure_reported = true;
  row.seen_order = true;
  row.cod = true;
  row.customer_key = "919876543210";
  // The row has its own copy of several facts that the order holds too, such as fulfilled. They
  // are separate members and are written and read separately.
  row.fulfilled = true;
  row.delivered_reported = true;
  row.failure_reported = true;
  row.rto_tagged = true;
  row.cancelled = true;
  row.cancelled_after_fulfilment = true;
  row.outcome = OrderOutcome::rto;
  row.outcome_at = 1756699999;
  row.last_seen = 1756700000;
  // Small enough to be written with an exponent, so both readers must accept that form.
  row.score = OrderScore{.rto_risk = 1.5e-7,
                         .band = "high",
                         .reasons = {"PIN 110094: 18 of 47 past orders returned"},
                         .model = "learned",
                         .action = "CONFIRM_COD_ON_WHATSAPP",
                         .message = "Hi Priya, please reply YES",
                         .whatsapp_link = "https://wa.me/919876543210?text=Hi"};
  return row;
}

TEST(OrderRowJson, RowsReadBackWholeFromTheTextATreeWouldWrite) {
  OrderRow defaults;
  OrderRow scored_with_defaults;
  scored_with_defaults.score = OrderScore{};
  // An empty link is not the same as no link, so it must be written although it is empty. The risk
  // of 1.0 checks a whole number in a floating-point member.
  OrderRow empty_link = every_member_set();
  empty_link.score->whatsapp_link = "";
  empty_link.score->rto_risk = 1.0;
  for (const OrderRow& row : {defaults, scored_with_defaults, every_member_set(), empty_link}) {
    const std::string text = order_row_text(row);
    // Parsing and dumping gives back the same bytes just if the keys stand in the tree's order and
    // the numbers and escapes have its form. A reading check alone would miss such a difference.
    EXPECT_EQ(Json::parse(text).dump(), text);
    EXPECT_EQ(order_row_from_text(text), row) << text;
    EXPECT_EQ(order_row_from_tree(text), row) << text;
  }
  // What is always written, and nothing else at its default.
  EXPECT_EQ(order_row_text(defaults),
            R"j({"last_seen":0,"order":{"created_at":0,"currency":"","id":"","name":"","total":0},)j"
            R"j("outcome":"open"})j");
  // A score made of defaults is still written as an object, since a row that has been scored
  // differs from one that has not.
  EXPECT_EQ(order_row_text(scored_with_defaults),
            R"j({"last_seen":0,"order":{"created_at":0,"currency":"","id":"","name":"","total":0},)j"
            R"j("outcome":"open","score":{"band":"","model":"","rto_risk":0.0}})j");
}

// Bytes that are not UTF-8 never reach a row from a webhook or a checked export; should they,
// the row is still a JSON text (the bytes replaced), not a stop of the store's writer.
TEST(OrderRowJson, BytesThatAreNotUtf8AreReplaced) {
  OrderRow row;
  row.order.name = "#1\xff";
  const std::string text = order_row_text(row);
  EXPECT_EQ(Json::parse(text).dump(), text);
  // An assertion and not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(order_row_from_text(text));
  // The stray byte 0xff comes back as the three bytes of U+FFFD, so such a row does not read back
  // equal to the one written.
  EXPECT_EQ(order_row_from_text(text)->order.name, "#1\xef\xbf\xbd");
}

// A row as the store kept every order before defaults were left out.
TEST(OrderRowJson, RowsInTheOlderFullFormReadTheSame) {
  // This form spells out the defaults: false, null, empty strings and empty lists. They have to
  // read as if the member were absent.
  const std::string full =
      R"j({"cancelled":false,"cancelled_after_fulfilment":false,"cod":true,)j"
      R"j("customer_key":"919343398384","delivered_reported":false,"failure_reported":false,)j"
      R"j("fulfilled":true,"last_seen":1798808574,"order":{"address":"18, Gali 23","cancelled_at":null,)j"
      R"j("cart_token":"","checkout_token":"","city":"Chennai","created_at":1756686526,)j"
      R"j("currency":"INR","customer_name":"Customer 30736","delivered_reported":false,)j"
      R"j("discounts":0,"email":"customer30736@example.com","failure_reported":false,)j"
      R"j("fulfilled":true,"gateways":["Cash on Delivery (COD)"],"id":"5100000000000","items":2,)j"
      R"j("lines":[{"product_id":"","quantity":1,"sku":"KRT-1046","title":"Kurta style 47",)j"
      R"j("variant_id":""}],"name":"#1001","phone":"+91 9343398384","pincode":"600070",)j"
      R"j("province":"Tamil Nadu","tags":[],"total":24860000,"updated_at":null},)j"
      R"j("outcome":"delivered","outcome_at":1798808574,"rto_tagged":false,"score":{"action":"",)j"
      R"j("band":"medium","message":"","model":"rules","reasons":["Payment method is COD"],)j"
      R"j("rto_risk":0.4,"whatsapp_link":null},"seen_order":true})j";
  const std::optional<OrderRow> row = order_row_from_text(full);
  ASSERT_TRUE(row);
  EXPECT_EQ(row, order_row_from_tree(full));
  EXPECT_EQ(row->order.lines, (std::vector<OrderLine>{{"", "", "KRT-1046", "Kurta style 47", 1}}));
  EXPECT_EQ(row->outcome, OrderOutcome::delivered);
  EXPECT_EQ(row->score->band, "medium");
  // A null link means no link, unlike the empty one tested above.
  EXPECT_FALSE(row->score->whatsapp_link);
  // Writing the row again turns it into the short form without changing what it says.
  EXPECT_EQ(order_row_from_text(order_row_text(*row)), row);
  // Leaving out the defaults must save more than a quarter of the size for an ordinary order like
  // this one.
  EXPECT_LT(order_row_text(*row).size(), full.size() * 3 / 4);
}

// Texts damaged outside the program or odd in shape: the one-pass reading gives what the tree
// gives (the row, or nothing), whichever way it gets there.
TEST(OrderRowJson, OddTextsReadAsTheTreeReadsThem) {
  // A small valid order, reused below so that the member placed after it is the one odd thing in
  // the text.
  const std::string order = R"j("order":{"id":"1","name":"#1","created_at":5})j";
  // Starts with texts that are no object or have no usable order, then goes through repeated keys,
  // numbers of the wrong kind or outside their range, lists with foreign entries, odd scores,
  // unknown members and broken characters. The numbers sit at the edges: 18446744073709551615 is
  // 2^64 - 1 and too large for a signed 64-bit integer, -9223372036854775808 is the smallest one,
  // and 5000000000 exceeds 32 bits.
  const std::vector<std::string> texts = {
      "",
      "not json",
      "[]",
      "5",
      R"j({})j",
      R"j({"order":null})j",
      R"j({"order":[]})j",
      R"j({"order":5})j",
      "{" + order + "}",
      "{" + order + "} trailing",
      "{" + order + R"j(,"order":{"id":"2"}})j",
      "{" + order + R"j(,"order":7})j",
      R"j({"order":{"id":5}})j",
      R"j({"order":{"id":null}})j",
      R"j({"order":{"created_at":"x"}})j",
      R"j({"order":{"created_at":1.5}})j",
      R"j({"order":{"created_at":true}})j",
      R"j({"order":{"created_at":18446744073709551615}})j",
      R"j({"order":{"created_at":-9223372036854775808}})j",
      R"j({"order":{"items":-1}})j",
      R"j({"order":{"items":5000000000}})j",
      R"j({"order":{"total":1.5,"discounts":"3"}})j",
      R"j({"order":{"total":-7}})j",
      R"j({"order":{"updated_at":"x","cancelled_at":2.5}})j",
      R"j({"order":{"updated_at":null,"cancelled_at":3}})j",
      R"j({"order":{"fulfilled":1}})j",
      R"j({"order":{"gateways":"COD","tags":{}}})j",
      R"j({"order":{"gateways":["COD",5,null],"tags":["a",["b"]]}})j",
      R"j({"order":{"tags":["a"],"tags":["b","c"]}})j",
      R"j({"order":{"lines":{}}})j",
      R"j({"order":{"lines":[5,"x",null,{"sku":"A","quantity":2,"extra":[1,{"a":2}]}]}})j",
      R"j({"order":{"lines":[{"sku":7}]}})j",
      R"j({"order":{"lines":[{"quantity":-2}]}})j",
      R"j({"order":{"lines":[{"quantity":2.5}]}})j",
      R"j({"order":{"lines":[{"sku":"A"}],"lines":[{"sku":"B"}]}})j",
      "{" + order + R"j(,"cod":true,"cancelled":false,"rto_tagged":true})j",
      "{" + order + R"j(,"outcome":3})j",
      "{" + order + R"j(,"outcome":"weird"})j",
      "{" + order + R"j(,"outcome":"rto","outcome_at":"later"})j",
      "{" + order + R"j(,"cod":"yes"})j",
      "{" + order + R"j(,"cod":null})j",
      "{" + order + R"j(,"last_seen":2.0})j",
      "{" + order + R"j(,"customer_key":["a"]})j",
      "{" + order + R"j(,"score":null})j",
      "{" + order + R"j(,"score":[]})j",
      "{" + order + R"j(,"score":{}})j",
      "{" + order + R"j(,"score":{"rto_risk":true}})j",
      "{" + order + R"j(,"score":{"rto_risk":1,"whatsapp_link":5}})j",
      "{" + order + R"j(,"score":{"whatsapp_link":"https://wa.me/1"},"score":{"band":"low"}})j",
      "{" + order + R"j(,"score":{"reasons":"one"}})j",
      "{" + order + R"j(,"unknown":{"deep":[1,[2,{"x":null}],"s",1.5,true]},"more":18446744073709551615})j",
      "{\"order\":{\"name\":\"#1\xff\"}}",
      R"j({"order":{"name":"\ud800"}})j",
      R"j({"order":{"name":"caf\u00e9 \"q\""}})j",
  };
  for (const std::string& text : texts) {
    // Two empty results are equal as well, so a text that one reader refuses must be refused by
    // the other.
    EXPECT_EQ(order_row_from_text(text), order_row_from_tree(text)) << text;
  }
  // Some of them are rows, and some are not.
  EXPECT_FALSE(order_row_from_text("not json"));
  // A number where the id should be text makes the whole row unreadable; it is not converted.
  EXPECT_FALSE(order_row_from_text(R"j({"order":{"id":5}})j"));
  ASSERT_TRUE(order_row_from_text("{" + order + R"j(,"order":{"id":"2"}})j"));
  // Of two members with the same name the later one counts, so the id is 2 and not 1.
  EXPECT_EQ(order_row_from_text("{" + order + R"j(,"order":{"id":"2"}})j")->order.id, "2");
}

}  // namespace
}  // namespace vantorell

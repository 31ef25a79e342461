// The receiver on its own: which topic goes where, what is refused before anything is kept,
// which id a delivery is applied once under, and the time it was received.
#include "receiver/delivery_receiver.h"

#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "search/catalogue.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

using Outcome = DeliveryAnswer::Outcome;

// Returns the file's bytes unchanged: binary mode translates no line ends and the stream-buffer
// iterators skip no whitespace. A missing file throws with its name, so it can't be mistaken for
// an empty body. The parameterised suites below call this while their values are being built,
// outside a test body.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VANTORELL_SHOPIFY_FIXTURES) + "/stream/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The memory ledger answers before the call returns.
DeliveryAnswer receive(void (*receiver)(SuiteEngine&, const Delivery&, DeliveryDone),
                       SuiteEngine& engine, const Delivery& delivery) {
  // Stays empty until the callback runs, which keeps "never answered" distinct from an answer with
  // an empty body.
  std::optional<DeliveryAnswer> answer;
  int calls = 0;
  // The callback holds references to these two locals, so it must run before this function
  // returns. That is why the file-backed test below waits on a promise instead of calling this
  // helper.
  receiver(engine, delivery, [&](DeliveryAnswer a) {
    ++calls;
    answer = std::move(a);
  });
  // A receiver must answer exactly once. A second answer would overwrite the first unnoticed
  // without this count.
  EXPECT_EQ(calls, 1);
  return answer.value_or(DeliveryAnswer{.outcome = Outcome::not_stored, .body = "no answer"});
}

// Counts rows in whatever state, since no state is given to filter by. The limit of 500 is far
// above the one row a case here can produce.
std::size_t checkouts_kept(const SuiteEngine& engine) {
  return engine.checkouts().list(std::nullopt, 500).value().rows.size();
}

// One delivery to a fresh engine and what must come of it. Rows that leave out the last member
// expect no checkout to be kept, so refused and ignored deliveries check that without saying so.
struct TopicCase {
  std::string what;
  std::string topic;
  std::string body;
  Outcome outcome;
  std::string answer;  // the whole body, or the checkout_id it names
  std::size_t checkouts = 0;
};

class StoreTopics : public ::testing::TestWithParam<TopicCase> {};

TEST_P(StoreTopics, EachTopicIsMappedOrRefusedOrLeftAlone) {
  const TopicCase& c = GetParam();
  SCOPED_TRACE(c.what);
  // A new engine per case, so the checkout count at the end is owed to this one delivery.
  const auto engine = create_engine();
  const DeliveryAnswer answer = receive(
      receive_store_delivery, *engine,
      {.topic = c.topic, .body = c.body, .event_id = {}, .webhook_id = "w1", .received_at = 1});
  EXPECT_EQ(answer.outcome, c.outcome) << answer.body;
  // The last argument turns off exceptions: a refusal in plain text parses to a discarded value,
  // which is not an object, and so falls to the whole-body comparison below.
  const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  // An answer for a kept checkout is compared by its checkout_id alone, leaving its other members
  // free to change. {"status":"ok"} has no such member and must match to the letter.
  if (json.is_object() && json.contains("checkout_id")) {
    EXPECT_EQ(json["checkout_id"], c.answer);
  } else {
    EXPECT_EQ(answer.body, c.answer);
  }
  // Checked after refusals too: an answer of refused with a row left behind would fail here.
  EXPECT_EQ(checkouts_kept(*engine), c.checkouts);
}

// The unfollowed topic carries a body that is not JSON and is still answered as stored, so the
// topic is decided before the body can cause a refusal. In the truncated checkout, {"id": is six
// characters long, hence column 6 in the expected message. Tests are named by index because gtest
// names can't hold the spaces in the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Receiver, StoreTopics,
    ::testing::Values(
        TopicCase{"a topic not followed", "app/uninstalled", "not even JSON", Outcome::stored,
                  R"({"status":"ok"})"},
        TopicCase{"no topic", "", "{}", Outcome::stored, R"({"status":"ok"})"},
        TopicCase{"a checkout", "checkouts/create", fixture("checkout_create.json"),
                  Outcome::stored, "9bf4c43b0a5e4a8f8f4f5c1d2e3a4b5c", 1},
        TopicCase{"a checkout that is not JSON", "checkouts/update", "{\"id\":", Outcome::refused,
                  "EOF while parsing a value at line 1 column 6"},
        TopicCase{"a checkout without token or id", "checkouts/update", R"({"line_items":[]})",
                  Outcome::refused, "checkout token: a checkout needs its token or its id"},
        TopicCase{"an order for no checkout kept", "orders/create", fixture("order_create.json"),
                  Outcome::stored, R"({"status":"ok"})"},
        TopicCase{"a product", "products/update",
                  R"({"id":7,"title":"Cane Lounge Chair","variants":[{"price":"100.00"}]})",
                  Outcome::stored, R"({"status":"ok"})"},
        TopicCase{"a product without title", "products/update", R"({"id":7})", Outcome::refused,
                  "product: line 1: the product has no title"},
        TopicCase{"a deletion naming no product", "products/delete", "{}", Outcome::refused,
                  "a products/delete body names the product's id"}),
    [](const auto& info) { return std::to_string(info.index); });

// Both deliveries come with no event id and no webhook id, and both must take effect: two empty
// ids are not taken for one delivery sent twice.
TEST(Receiver, AProductTopicChangesWhatSearchFinds) {
  const auto engine = create_engine();
  const auto deliver = [&](std::string_view topic, std::string_view body) {
    return receive(
               receive_store_delivery, *engine,
               {.topic = topic, .body = body, .event_id = {}, .webhook_id = {}, .received_at = 1})
        .outcome;
  };
  ASSERT_EQ(deliver("products/create",
                    R"({"id":7,"title":"Cane Lounge Chair","variants":[{"price":"100.00"}]})"),
            Outcome::stored);
  // Exactly one hit also relies on the demo catalogue, which the engine holds as well, having
  // nothing that matches this word.
  EXPECT_EQ(engine->catalogue().search("lounge", 10, SearchCounting::not_counted).size(), 1u);
  ASSERT_EQ(deliver("products/delete", R"({"id":7})"), Outcome::stored);
  EXPECT_TRUE(engine->catalogue().search("lounge", 10, SearchCounting::not_counted).empty());
}

// Shopify delivers a product's changes in any order and may deliver one again: each is applied
// once per event id, never over a later change, and a deleted product stays deleted unless the
// store makes it again later. The same story in memory and in a store file, which is reopened
// on the way (what it remembers is kept in the file).
class ProductChanges : public ::testing::TestWithParam<bool> {};

TEST_P(ProductChanges, ApplyOnceInTheStoresOrderAndADeletedProductStaysDeleted) {
  const bool in_file = GetParam();
  // Declared before the engine, so it is destroyed after it: the store file is let go before its
  // directory's owner goes away.
  TempDir dir;
  const std::string path = dir.file("store.db");
  // In memory each call gives a new, empty engine, which would forget the story so far. That is
  // why the loop below reopens in the file run alone.
  const auto open = [&] {
    if (!in_file) return create_engine();
    OpenedEngine opened = open_engine(path, StoreCheck::whole_file);
    EXPECT_TRUE(opened.engine) << opened.error;
    return opened.engine;
  };
  std::shared_ptr<SuiteEngine> engine = open();
  // Every stamp counts from now: a file forgets a deleted product days after it was received,
  // judged by the clock when it is reopened, and a deletion is stamped when it is received.
  const std::int64_t kStart = unix_seconds_now();
  // Shopify's updated_at, seconds after kStart, in India's offset or in UTC.
  const auto stamp = [&](std::int64_t after, bool in_india = true) {
    // India is 5 h 30 min ahead, 19800 seconds. Shifting the time and then writing the offset
    // names the same instant: 10:00:00Z becomes 15:30:00+05:30.
    const std::time_t t = kStart + after + (in_india ? 19800 : 0);
    std::tm parts{};
    // Breaks the already shifted time down as UTC, so the machine's own time zone never enters the
    // stamp.
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(text) + (in_india ? "+05:30" : "Z");
  };
  // Builds a body for the one product id 7, so all the steps contend for the same product. An
  // empty updated_at leaves the member out altogether, for the step that has no time.
  const auto product = [](std::string_view title, std::string_view updated_at) {
    // The vendor stays the same while the title changes, so one search for the vendor finds the
    // product under whichever title was applied last.
    std::string body = R"({"id":7,"title":")" + std::string(title) +
                       R"(","vendor":"Looms","variants":[{"price":"100.00"}])";
    if (!updated_at.empty()) body += R"(,"updated_at":")" + std::string(updated_at) + "\"";
    return body + "}";
  };
  // One delivery in the story. Steps build on the engine state left by those before them, so their
  // order matters and inserting one can change what later ones must find.
  struct Step {
    std::string what;
    std::string topic;
    std::string body;
    std::string event_id;
    std::int64_t received_at;
    std::vector<std::string> found;  // the titles a search for the vendor finds after it
    bool reopen_before = false;
  };
  // Traced by seconds after kStart: the late update at 120 loses to 300, while a second one at 300
  // wins, so an equal stamp is applied. The deletion counts from its receipt at 600, so 360 is too
  // old, an update without a time can't bring the product back, and 1200 can. The repeated
  // deletion arrives at 1300, later than 1200, so its time alone would remove the product again;
  // its event id e5 is what stops it.
  const std::vector<Step> steps{
      {"created",
       "products/create",
       product("Silk Stole", stamp(0)),
       "e1",
       kStart + 5,
       {"Silk Stole"}},
      {"updated",
       "products/update",
       product("Cotton Stole", stamp(300)),
       "e2",
       kStart + 305,
       {"Cotton Stole"}},
      {"the creation again, a retry",
       "products/create",
       product("Silk Stole", stamp(0)),
       "e1",
       kStart + 400,
       {"Cotton Stole"}},
      {"an older update, late",
       "products/update",
       product("Wool Stole", stamp(120, false)),
       "e3",
       kStart + 420,
       {"Cotton Stole"}},
      {"an update of the same second",
       "products/update",
       product("Cotton Stole Blue", stamp(300)),
       "e4",
       kStart + 430,
       {"Cotton Stole Blue"}},
      {"deleted", "products/delete", R"({"id":7})", "e5", kStart + 600, {}},
      {"an update stamped before the deletion, late",
       "products/update",
       product("Linen Stole", stamp(360)),
       "e6",
       kStart + 660,
       {},
       true},
      {"an update without a time",
       "products/update",
       product("Jute Stole", ""),
       "e7",
       kStart + 670,
       {}},
      {"made again after the deletion",
       "products/create",
       product("Khadi Stole", stamp(1200)),
       "e8",
       kStart + 1200,
       {"Khadi Stole"},
       true},
      {"the deletion again, a retry",
       "products/delete",
       R"({"id":7})",
       "e5",
       kStart + 1300,
       {"Khadi Stole"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The first reopening follows the deletion, so the update at 360 is held off by what the file
    // remembers. The second comes before the repeat of e5, which must then be known from the file
    // as well.
    if (step.reopen_before && in_file) {
      // Drops the old engine before opening the path again. Assigning directly would open the file
      // while the first engine still had it.
      engine.reset();
      engine = open();
    }
    // Lets the answer come after the call has returned, as it may with a store file, unlike the
    // memory case served by the helper above. The promise and the step both outlive the wait
    // below.
    std::promise<DeliveryAnswer> answered;
    receive_store_delivery(*engine,
                           {.topic = step.topic,
                            .body = step.body,
                            .event_id = step.event_id,
                            .webhook_id = "w-" + step.what,
                            .received_at = step.received_at},
                           [&](DeliveryAnswer answer) { answered.set_value(std::move(answer)); });
    // Waiting here also keeps the steps in order: the search below must not run, nor the next
    // delivery start, before this one is settled.
    const DeliveryAnswer answer = answered.get_future().get();
    // Applied or not, the store is told it was received: it has nothing to deliver again.
    EXPECT_EQ(answer.outcome, Outcome::stored) << answer.body;
    // A dropped change gets the same body as an applied one, so the answer can't tell them apart;
    // the search that follows does.
    EXPECT_EQ(answer.body, R"({"status":"ok"})");
    std::vector<std::string> found;
    for (const SearchHit& hit :
         engine->catalogue().search("looms", 10, SearchCounting::not_counted)) {
      found.push_back(hit.product.title);
    }
    // Compares the whole list, so an old title left beside the new one fails as surely as a
    // missing one.
    EXPECT_EQ(found, step.found);
    // The demo catalogue stays before the store's own products.
    EXPECT_EQ(engine->figures(WithRecent::no).total_products_indexed,
              step.found.size() + demo_catalogue().size());
  }
}

INSTANTIATE_TEST_SUITE_P(Receiver, ProductChanges, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "in_a_file" : "in_memory"; });

// A WhatsApp delivery's answer counts what it carried and what it changed; the engine then
// knows the buyer stopped, whichever way the sender writes the number. A body not of Meta's
// shape is refused before anything is kept.
TEST(Receiver, AWhatsAppStopIsKeptAndAnsweredWithItsCounts) {
  const auto engine = create_engine();
  // One status and two messages from the same number: STOP is the opt-out, and "thanks" is the one
  // counted as ignored.
  const std::string body =
      R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"field":"messages",)"
      R"("value":{"statuses":[{"id":"wamid.A","status":"read","timestamp":"1750857384",)"
      R"("recipient_id":"919876543210"}],"messages":[{"from":"919876543210","id":"wamid.B",)"
      R"("timestamp":"1750857390","type":"text","text":{"body":"STOP"}},{"from":"919876543210",)"
      R"("id":"wamid.C","timestamp":"1750857391","type":"text","text":{"body":"thanks"}}]}}]}]})";
  const auto deliver = [&](std::string_view text) {
    return receive(receive_whatsapp_delivery, *engine,
                   {.topic = {}, .body = text, .event_id = {}, .webhook_id = {}, .received_at = 1});
  };
  // Establishes that the number starts out not stopped, so the checks after the delivery show its
  // effect.
  EXPECT_FALSE(engine->whatsapp().phone_opted_out("+91 98765 43210"));
  const DeliveryAnswer first = deliver(body);
  EXPECT_EQ(first.outcome, Outcome::stored);
  // The changed count of 2 is the status plus the opt-out. Sent again below, the body carries the
  // same three things but changes nothing, so the first three counts stay and changed falls to 0.
  EXPECT_EQ(first.body, R"({"status":"ok","statuses":1,"opt_outs":1,"ignored":1,"changed":2})");
  EXPECT_EQ(deliver(body).body,
            R"({"status":"ok","statuses":1,"opt_outs":1,"ignored":1,"changed":0})");
  // The delivery gave the number with its country code and no plus sign. The same ten digits must
  // match with a plus, spaces or dashes, with a leading 0 in place of the 91, or with no prefix.
  for (const std::string_view phone :
       {"919876543210", "+91 98765 43210", "+91-98765-43210", "09876543210", "9876543210"}) {
    EXPECT_TRUE(engine->whatsapp().phone_opted_out(phone)) << phone;
  }
  // Differs in the last digit alone, so a match on part of the number would show up here.
  EXPECT_FALSE(engine->whatsapp().phone_opted_out("919876543211"));

  // The object member is right but there is no entry, so the refusal comes from the missing array.
  const DeliveryAnswer refused = deliver(R"({"object":"whatsapp_business_account"})");
  EXPECT_EQ(refused.outcome, Outcome::refused);
  EXPECT_EQ(refused.body, "entry must be an array");
}

// Every delivery of one event carries its event id; the webhook id differs per delivery.
TEST(Receiver, ACheckoutEventIsAppliedOnceUnderItsEventIdElseItsWebhookId) {
  const auto engine = create_engine();
  const std::string created = fixture("checkout_create.json");
  // The token is that of the checkout in the fixture, so a deletion that is applied closes that
  // very row.
  const std::string deleted = R"({"token":"9bf4c43b0a5e4a8f8f4f5c1d2e3a4b5c"})";
  const auto deliver = [&](std::string_view topic, const std::string& body,
                           std::string_view event_id, std::string_view webhook_id) {
    return receive(receive_store_delivery, *engine,
                   {.topic = topic,
                    .body = body,
                    .event_id = event_id,
                    .webhook_id = webhook_id,
                    .received_at = unix_seconds_now()});
  };
  ASSERT_EQ(deliver("checkouts/create", created, "e1", "w1").outcome, Outcome::stored);
  // The deletion comes under the creation's event id: taken for a retry of it.
  ASSERT_EQ(deliver("checkouts/delete", deleted, "e1", "w2").outcome, Outcome::stored);
  // No closed row, though the webhook id w2 is new: the event id, when there is one, decides
  // alone.
  EXPECT_EQ(engine->checkouts().list(CheckoutState::closed, 10).value().rows.size(), 0u);
  // Without an event id, its own webhook id is the key.
  ASSERT_EQ(deliver("checkouts/delete", deleted, "", "w3").outcome, Outcome::stored);
  // The same deletion body now closes the checkout, which shows that its id, not its content, held
  // it back before.
  EXPECT_EQ(engine->checkouts().list(CheckoutState::closed, 10).value().rows.size(), 1u);
}

TEST(Receiver, TheAbandonmentDelayRunsFromWhenTheDeliveryWasReceived) {
  const auto engine = create_engine();
  // Set before the delivery, with a delay of one hour.
  engine->set_checkout_settings({.abandon_after_seconds = 3600, .discount_code = {}});
  const std::string created = fixture("checkout_create.json");
  ASSERT_EQ(receive(receive_store_delivery, *engine,
                    {.topic = "checkouts/create",
                     .body = created,
                     .event_id = {},
                     .webhook_id = {},
                     .received_at = unix_seconds_now() - 7200})
                .outcome,
            Outcome::stored);
  // Received 7200 seconds ago against a delay of 3600, the checkout is an hour overdue. Counted
  // from the moment it was processed, it would not be due yet and the result would be 0.
  EXPECT_EQ(engine->checkouts().abandon_overdue().value(), 1u);
}

// An order's story through the store's webhook: placed (converting its checkout), shipped,
// returned; each delivery applied once, a stale one changing no facts.
TEST(Receiver, OrderTopicsFollowAnOrderToItsOutcome) {
  const auto engine = create_engine();
  nlohmann::json order = nlohmann::json::parse(fixture("order_create.json"));
  // The gateway's name is what must make the order count as cash on delivery in the row checked at
  // the end.
  order["payment_gateway_names"] = {"Cash on Delivery (COD)"};
  // nlohmann turns a list of pairs that each start with a string into an object, so this is an
  // address with two members and not an array.
  order["shipping_address"] = {{"zip", "110094"}, {"province", "Delhi"}};
  const std::string placed = order.dump();
  // Above 2^53, which is 9007199254740992, and odd, so a double can't hold it. An id that passed
  // through floating point would come out changed and the lookup by this text would miss.
  const std::string id = "9007199254741107";
  // The id goes in without quotes, as a JSON number, while the lookup below uses it as text.
  const std::string failed =
      R"({"order_id":)" + id + R"(,"status":"failure","happened_at":"2026-12-18T10:00:00Z"})";
  // A full copy of the order with an earlier updated_at and another pincode. If it were applied,
  // the row would show 400001.
  nlohmann::json stale = order;
  stale["updated_at"] = "2026-12-15T10:41:00+05:30";
  stale["shipping_address"]["zip"] = "400001";
  const std::string created = fixture("checkout_create.json");
  struct Step {
    std::string topic;
    std::string body;
    std::string event_id;
    Outcome outcome;
  };
  // The placed order comes twice under e2, as a retry. The stale update comes after the failed
  // delivery, so it could undo both the address and the outcome if its time were ignored. The last
  // body is refused and concerns another id, so it must leave this order alone.
  const Step steps[] = {
      {"checkouts/create", created, "e1", Outcome::stored},
      {"orders/create", placed, "e2", Outcome::stored},
      {"orders/create", placed, "e2", Outcome::stored},
      {"fulfillment_events/create", failed, "e3", Outcome::stored},
      {"orders/updated", stale.dump(), "e4", Outcome::stored},
      {"orders/updated", R"({"id":1,"currency":"rupees"})", "e5", Outcome::refused},
  };
  for (const Step& step : steps) {
    const DeliveryAnswer answer = receive(receive_store_delivery, *engine,
                                          {.topic = step.topic,
                                           .body = step.body,
                                           .event_id = step.event_id,
                                           .webhook_id = {},
                                           .received_at = unix_seconds_now()});
    EXPECT_EQ(answer.outcome, step.outcome) << step.topic << ": " << answer.body;
  }
  const std::optional<OrderRow> row = engine->orders().find(id).value();
  // Stops the test here when there is no row, since the lines below dereference it.
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->cod);
  EXPECT_EQ(row->order.pincode, "110094");
  // The failure event has set the outcome, and neither the stale update nor the refused body that
  // followed has taken it back.
  EXPECT_EQ(outcome_name(row->outcome), "rto");
  ASSERT_TRUE(row->score);
  EXPECT_EQ(row->score->model, "rules");
  // The order can also be looked up by its number with the hash sign, and that leads to the same
  // id.
  EXPECT_EQ(engine->orders().find("#1042").value()->order.id, id);
  // The checkout it came from is converted, once.
  EXPECT_EQ(engine->checkouts().list(CheckoutState::converted, 10).value().rows.size(), 1u);
}

// An order body without an id completes its checkout as it always could, and is not kept.
TEST(Receiver, AnOrderWithoutAnIdOnlyCompletesItsCheckout) {
  const auto engine = create_engine();
  const std::string created = fixture("checkout_create.json");
  // The first pair spells out its type because the loop takes the element type from it; a bare
  // braced list gives nothing to deduce from. The checkout has to come first, so that the order
  // finds one to complete.
  for (const auto& [topic, body] :
       {std::pair<std::string, std::string>{"checkouts/create", created},
        {"orders/create", R"({"checkout_token":"9bf4c43b0a5e4a8f8f4f5c1d2e3a4b5c",)"
                          R"("total_price":"10.00"})"}}) {
    EXPECT_EQ(receive(receive_store_delivery, *engine,
                      {.topic = topic,
                       .body = body,
                       .event_id = {},
                       .webhook_id = {},
                       .received_at = unix_seconds_now()})
                  .outcome,
              Outcome::stored);
  }
  // The token in the order's body is the link to the kept checkout; the missing order id does not
  // matter for this.
  EXPECT_EQ(engine->checkouts().list(CheckoutState::converted, 10).value().rows.size(), 1u);
  EXPECT_TRUE(engine->orders().list(OrderQuery{}).value().items.empty());
}

// What one delivery on the cart route must lead to. The two counts tell its two paths apart: the
// suite's own cart adds to the carts counted and keeps no checkout, a Shopify checkout does the
// reverse, and a refused body does neither.
struct CartCase {
  std::string what;
  std::string topic;
  std::string body;
  Outcome outcome;
  std::uint64_t carts_counted;
  std::size_t checkouts;
};

class CartDeliveries : public ::testing::TestWithParam<CartCase> {};

TEST_P(CartDeliveries, TheSuitesOwnCartIsScoredAShopifyCheckoutFollowed) {
  const CartCase& c = GetParam();
  SCOPED_TRACE(c.what);
  // The cart total accumulates over an engine's life, so the exact figures need one that has seen
  // nothing yet.
  const auto engine = create_engine();
  const DeliveryAnswer answer = receive(
      receive_cart_delivery, *engine,
      {.topic = c.topic, .body = c.body, .event_id = {}, .webhook_id = "w1", .received_at = 1});
  EXPECT_EQ(answer.outcome, c.outcome) << answer.body;
  EXPECT_EQ(engine->checkouts().interceptor_stats().total_abandoned_carts_intercepted,
            c.carts_counted);
  EXPECT_EQ(checkouts_kept(*engine), c.checkouts);
}

// An empty body counts as the demo trigger, but a single space does not: it is refused like other
// text that is not JSON. The two Shopify cases send the same fixture with and without a topic and
// must end alike.
INSTANTIATE_TEST_SUITE_P(
    Receiver, CartDeliveries,
    ::testing::Values(
        CartCase{"the demo trigger", "", "", Outcome::stored, 1, 0},
        CartCase{"the suite's own cart", "",
                 R"({"checkout_id":"c1","customer_name":"Asha","phone":"+919876543210",)"
                 R"("email":"a@example.com","shipping_pincode":"560001",)"
                 R"("shipping_city":"Bengaluru","items":[],"total_price":1200.0,)"
                 R"("payment_gateway":"cod","abandoned_epoch":1765800000})",
                 Outcome::stored, 1, 0},
        CartCase{"a Shopify checkout without a topic", "", fixture("checkout_create.json"),
                 Outcome::stored, 0, 1},
        // A product topic on this route is no checkout topic: still a checkout update.
        CartCase{"a Shopify checkout under another topic", "products/update",
                 fixture("checkout_create.json"), Outcome::stored, 0, 1},
        CartCase{"blank text", "", " ", Outcome::refused, 0, 0},
        CartCase{"not JSON", "", "nope", Outcome::refused, 0, 0}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace vantorell

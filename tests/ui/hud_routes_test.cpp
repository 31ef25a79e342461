// The route table on a fresh engine, called directly: which request reaches which route, what
// each route answers and which counters it moves.
#include "ui/hud_routes.h"

#include <gtest/gtest.h>

#include "run_route.h"
#include "visible.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/placeholders.h"
#include "cart_interceptor/cart_records.h"
#include "catalog/catalogue_file.h"
#include "json/json_writer.h"
#include "search/catalogue.h"
#include "search/inverted_index.h"
#include "shopify/webhook.h"
#include "store/memory_ledger.h"
#include "vault/snapshot_vault.h"

namespace vantorell {
namespace {

// The Host, Origin and Referer rows further down spell out 8181 as plain text and are judged
// against this port. Changing the number here alone would turn the rows that should pass into
// refusals.
constexpr std::uint16_t kPort = 8181;

using testing::visible;

// Parses the raw request and runs the route table to completion on a private runtime, with
// the server state of a HUD started without a webhook secret.
HudResponse route(SuiteEngine& engine, const std::string& raw, std::uint16_t port = kPort) {
  // Every call gets a state of its own, so what lasts from one request to the next in a test is
  // what the engine holds. A test that needs several requests to share one state has to call
  // run_route itself.
  HudState state;
  return testing::run_route(engine, state, parse_hud_request(raw), port);
}

// The given headers are pasted directly in front of Content-Length, so each one must carry its own
// closing \r\n, as in "Origin: null\r\n". The length is the byte size of the body, which makes an
// empty body announce 0 rather than leave the header out.
std::string post(std::string_view path, std::string_view body, std::string_view headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The figures are read through the status route itself, so each look at them is one more request
// on the same engine. The exact comparisons below hold only because that request moves none of the
// five counters.
Json status_of(SuiteEngine& engine) {
  const HudResponse response = route(engine, "GET /api/status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(response.status, "200 OK");
  return Json::parse(response.body);
}

// Tests fill this by position, as in {0, 1, 1, 0, 1}, so the order of the fields is part of how it
// is used. A new field also needs its place in the printer, in counters_of and in each braced
// value below.
struct Counters {
  std::uint64_t searches, intercepted, blocked, snapshots, recent;
  friend bool operator==(const Counters&, const Counters&) = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the same namespace as Counters. Without it a failure would print the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "{searches " << c.searches << ", intercepted " << c.intercepted << ", blocked "
             << c.blocked << ", snapshots " << c.snapshots << ", recent " << c.recent << "}";
}

// The first four values are counters in the status object, while the last is the length of its
// list of recent assessments. The number of indexed products is left out, since it is 3 on a
// default engine and not 0.
Counters counters_of(SuiteEngine& engine) {
  const Json status = status_of(engine);
  return {status["total_searches_executed"].get<std::uint64_t>(),
          status["total_abandoned_carts_intercepted"].get<std::uint64_t>(),
          status["high_risk_cod_blocked"].get<std::uint64_t>(),
          status["store_snapshots_count"].get<std::uint64_t>(),
          status["recent_assessments"].size()};
}

// The state a refused request has to leave behind on a new engine: no search, no cart, no snapshot
// and no assessment.
const Counters kUntouched{0, 0, 0, 0, 0};

// The cart holds a single item with quantity 1 whose price is the total, so the two amounts agree
// whatever total a test passes. The time is fixed too, which leaves the id, gateway, total and
// phone as the only differences between payloads.
std::string payload_json(std::string_view checkout_id, std::string_view gateway, double total,
                         std::string_view phone) {
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.member("checkout_id", checkout_id);
  out.member("customer_name", "Asha");
  out.member("phone", phone);
  out.member("email", placeholders::kShopperEmail);
  out.member("shipping_pincode", "560001");
  out.member("shipping_city", "Bengaluru");
  out.key("items");
  out.begin_array();
  out.begin_object();
  out.member("product_id", "p1");
  out.member("title", "Mat");
  out.member("price", total);
  out.member("quantity", std::uint64_t{1});
  out.end_object();
  out.end_array();
  out.member("total_price", total);
  out.member("payment_gateway", gateway);
  out.member("abandoned_epoch", std::uint64_t{1700000000});
  out.end_object();
  return out.take();
}

// The 200 rows show how loosely some routes match: the dashboard and the status answer to DELETE
// as well, a request with no request line gets the dashboard, and /api/searchable is served as a
// search. The 404 rows show where matching is strict, down to a trailing slash, a query string or
// the case of a letter.
TEST(RouteHudRequest, PathAndMethodPickTheRoute) {
  struct Row {
    std::string request;
    std::string_view status;
    std::string_view content_type;
  };
  const std::string_view html = "text/html; charset=utf-8";
  const std::string_view json = "application/json";
  const std::string_view text = "text/plain";
  const std::vector<Row> rows = {
      {"GET / HTTP/1.1\r\n\r\n", "200 OK", html},
      {"GET /dashboard HTTP/1.1\r\n\r\n", "200 OK", html},
      {"POST /dashboard HTTP/1.1\r\n\r\n", "200 OK", html},
      {"DELETE / HTTP/1.1\r\n\r\n", "200 OK", html},
      {"\r\n\r\n", "200 OK", html},
      {"GET /api/status HTTP/1.1\r\n\r\n", "200 OK", json},
      {"DELETE /api/status HTTP/1.1\r\n\r\n", "200 OK", json},
      {"GET /api/search?q=bottle HTTP/1.1\r\n\r\n", "200 OK", json},
      {"GET /api/searchable HTTP/1.1\r\n\r\n", "200 OK", json},
      {"POST /api/backup-store HTTP/1.1\r\n\r\n", "200 OK", json},
      {"POST /api/webhooks/cart-abandoned HTTP/1.1\r\n\r\n", "200 OK", json},
      // Not found: paths compared whole, methods as sent.
      {"GET /dashboard?x HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"GET /?x=1 HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"GET /api/status?x=1 HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"GET /api/status/ HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"get /api/search?q=bottle HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"POST /api/search?q=bottle HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"OPTIONS /api/search?q=bottle HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"GET /api/backup-store HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"OPTIONS /api/backup-store HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"GET /api/webhooks/cart-abandoned HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"OPTIONS /api/webhooks/cart-abandoned HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"post /api/webhooks/cart-abandoned HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"POST /api/webhooks/cart-abandoned/ HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
      {"GET /API/STATUS HTTP/1.1\r\n\r\n", "404 NOT FOUND", text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request: " + visible(row.request));
    // A new engine for each row, so the counter check below speaks about that one request.
    const auto engine = create_engine();
    const HudResponse response = route(*engine, row.request);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.content_type, row.content_type);
    // The status line and the body spell the phrase differently, "404 NOT FOUND" and "404 Not
    // Found", and both are compared exactly. An unmatched request must also leave the counters
    // alone.
    if (row.status == "404 NOT FOUND") {
      EXPECT_EQ(response.body, "404 Not Found");
      EXPECT_EQ(counters_of(*engine), kUntouched);
    }
  }
}

// The body is compared as text and not as parsed JSON, so the alphabetical order of the members
// and the absence of spaces are held fixed along with the values. The 3 products are those an
// engine has when it is created without a catalogue.
TEST(RouteHudRequest, FreshStatusObject) {
  const auto engine = create_engine();
  EXPECT_EQ(route(*engine, "GET /api/status HTTP/1.1\r\n\r\n").body,
            R"({"high_risk_cod_blocked":0,"recent_assessments":[],"store_snapshots_count":0,)"
            R"("total_abandoned_carts_intercepted":0,"total_products_indexed":3,)"
            R"("total_searches_executed":0})");
}

// Two carts go in, a prepaid one of 900 and then the built-in sample. Both count as intercepted
// but only the sample counts as blocked, hence 2 and 1 in the expected text.
TEST(RouteHudRequest, StatusListsAssessmentsNewestFirstWithSortedMembers) {
  const auto engine = create_engine();
  route(*engine, post("/api/webhooks/cart-abandoned",
                      payload_json("chk_first", "prepaid", 900.0, "+919876543210")));
  // The sample is posted last so that it must be listed first; swapping the two posts would break
  // the order checks at the end.
  route(*engine, post("/api/webhooks/cart-abandoned", ""));
  const std::string body = route(*engine, "GET /api/status HTTP/1.1\r\n\r\n").body;

  // The expected list is written from the engine's own records in their own order, so this
  // comparison ties the answer to those records. It cannot notice a wrong order in the records
  // themselves, which is why the literal texts below name the ids.
  const std::vector<RiskAssessment> recent =
      engine->checkouts().interceptor_stats().recent_assessments;
  ASSERT_EQ(recent.size(), 2u);
  JsonWriter expected_recent(JsonLayout::compact);
  expected_recent.begin_array();
  for (const RiskAssessment& a : recent) write_assessment_sorted(expected_recent, a);
  expected_recent.end_array();
  const std::string recent_text = expected_recent.take();
  EXPECT_EQ(body, R"({"high_risk_cod_blocked":1,"recent_assessments":)" + recent_text +
                      R"(,"store_snapshots_count":0,"total_abandoned_carts_intercepted":2,)"
                      R"("total_products_indexed":3,"total_searches_executed":0})");
  // Sorted members, unlike the declaration order of the webhook answer.
  EXPECT_EQ(recent_text.rfind(R"([{"checkout_id":"chk_sample_demo","reasons":[)", 0), 0u)
      << recent_text;
  // The leading "}," closes an earlier element, so a match shows both that chk_first is not at the
  // head of the list and that checkout_id is its first member.
  EXPECT_NE(recent_text.find(R"(},{"checkout_id":"chk_first","reasons":[)"), std::string::npos)
      << recent_text;
}

// One engine serves all rows, so the count has to grow by exactly one per request, whether or not
// there are hits.
TEST(RouteHudRequest, EverySearchRequestCountsOnce) {
  const auto engine = create_engine();
  // A second index over the demo catalogue acts as the reference: the route must give the same
  // hits for the decoded query, at most 10 of them.
  const InvertedIndex model = build_index(demo_catalogue());
  struct Row {
    std::string path;
    std::string query;
  };
  // The second column is the query after decoding. Both + and %20 become a space, and a missing q
  // is treated like an empty one.
  const std::vector<Row> rows = {
      {"/api/search", ""},
      {"/api/search?q=", ""},
      {"/api/search?q=headphon", "headphon"},
      {"/api/search?q=wireless+headphones", "wireless headphones"},
      {"/api/search?q=running%20sneakerz", "running sneakerz"},
      {"/api/searchable?q=bottle", "bottle"},
      {"/api/search?q=zzzzzz", "zzzzzz"},
  };
  std::uint64_t searches = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("path: " + row.path);
    const HudResponse response = route(*engine, "GET " + row.path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response.body, write_search_hits(model.search(row.query, 10), JsonLayout::compact));
    // The increment sits inside the expected value, so the first row expects 1 and the seventh
    // expects 7. Moving or repeating this line would shift the running total.
    EXPECT_EQ(counters_of(*engine), (Counters{++searches, 0, 0, 0, 0}));
  }
  // Refused and unmatched requests do not count.
  route(*engine, "POST /api/search?q=bottle HTTP/1.1\r\n\r\n");
  route(*engine, "GET /api/search?q=bottle HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n");
  EXPECT_EQ(counters_of(*engine).searches, searches);
}

// With limit or offset the search answers the total and one slice; prefix=1 matches the last
// word as typed; a malformed value is a 400 that counts no search.
TEST(RouteHudRequest, SearchPagesCountsAndPrefixes) {
  const auto engine = create_engine();
  const InvertedIndex model = build_index(demo_catalogue());
  // Builds the body a paged answer must have from the reference index. The total covers all
  // matches and not just the slice, so limit 1 with offset 5 still reports the full total beside
  // an empty list of hits.
  const auto page = [&](const std::string& query, std::size_t limit, std::size_t offset) {
    const SearchPage p =
        model.search_page(query, {.limit = limit, .offset = offset, .prefix = false});
    return write_search_page(p.total, p.hits, JsonLayout::compact);
  };
  // Rows that give only one of the two values show the defaults: limit=1 starts at offset 0, and
  // offset=1 alone takes up to 10 hits.
  const struct {
    std::string target;
    std::string body;
  } rows[] = {
      {"/api/search?q=wireless+sneakers&limit=1", page("wireless sneakers", 1, 0)},
      {"/api/search?q=wireless+sneakers&offset=1", page("wireless sneakers", 10, 1)},
      {"/api/search?q=wireless+sneakers&limit=1&offset=5", page("wireless sneakers", 1, 5)},
      {"/api/search?q=zzzz&limit=100&offset=0", R"({"total":0,"hits":[]})"},
      // prefix alone keeps the plain list.
      {"/api/search?q=headp&prefix=1",
       write_search_hits(
           model.search_page("headp", {.limit = 10, .offset = 0, .prefix = true}).hits,
           JsonLayout::compact)},
      {"/api/search?q=headp&prefix=0", "[]"},
  };
  for (const auto& row : rows) {
    const HudResponse response = route(*engine, "GET " + row.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response.status, "200 OK") << row.target;
    EXPECT_EQ(response.body, row.body) << row.target;
  }
  // Fixes the total at 2, so the rows with limit=1 really do cut the list short. If the words
  // matched nothing, those rows would compare empty pages and prove little.
  EXPECT_EQ(
      model.search_page("wireless sneakers", {.limit = 1, .offset = 0, .prefix = false}).total, 2u);
  // Taken after the served searches, so the comparison at the end isolates what the refused ones
  // add, which must be nothing.
  const std::uint64_t counted = counters_of(*engine).searches;
  // Most numbers lie just outside the range: 0 and 101 against 1 to 100, and 10001 against 0 to
  // 10000. A name with nothing after the equals sign is refused too, although leaving the
  // parameter out altogether is fine.
  const struct {
    std::string query;
    std::string error;
  } faults[] = {
      {"limit=0", "limit must be a whole number from 1 to 100"},
      {"limit=101", "limit must be a whole number from 1 to 100"},
      {"limit=x", "limit must be a whole number from 1 to 100"},
      {"limit=-1", "limit must be a whole number from 1 to 100"},
      {"offset=10001", "offset must be a whole number from 0 to 10000"},
      {"offset=1.5", "offset must be a whole number from 0 to 10000"},
      {"offset=", "offset must be a whole number from 0 to 10000"},
      {"prefix=yes", "prefix must be 0 or 1"},
      {"prefix=", "prefix must be 0 or 1"},
  };
  for (const auto& fault : faults) {
    const HudResponse response =
        route(*engine, "GET /api/search?q=bottle&" + fault.query + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response.status, "400 Bad Request") << fault.query;
    EXPECT_EQ(Json::parse(response.body)["error"], fault.error) << fault.query;
  }
  EXPECT_EQ(counters_of(*engine).searches, counted);
}

// There are three outcomes: a usable domain is taken as sent, a blank body or an object without a
// domain falls back to the default store, and a domain that is present but wrong is refused with
// nothing kept.
TEST(RouteHudRequest, SnapshotDomain) {
  const std::string fallback(placeholders::kDefaultStoreDomain);
  struct Row {
    std::string body;
    std::string domain;  // empty: refused with 400 and this error
    // The default lets accepted rows leave this out. It is looked for inside the answer and need
    // not be the whole message.
    std::string error = {};
  };
  // White space alone counts as no body here, while the cart webhook refuses it. An explicit empty
  // domain is an error and does not fall back to the default. The row that begins "not json at
  // all" shows that a domain is not picked out of text that fails to parse as an object.
  const std::vector<Row> rows = {
      {R"({"domain":"my-store.myshopify.com"})", "my-store.myshopify.com"},
      {R"({"domain": "a.b.c"})", "a.b.c"},
      {R"({"domain" : "spaced.example"})", "spaced.example"},
      {R"({"store":"x"})", fallback},
      {"", fallback},
      {" \r\n", fallback},
      {R"({"domain":""})", "", "the store domain is empty"},
      {R"({"domain":"not a domain"})", "", "is not a store domain"},
      {R"({"domain":"localhost"})", "", "it has no dot"},
      {R"({"domain":42})", "", "domain must be a string"},
      {R"(not json at all "domain":"raw.in")", "", "the body is not a JSON object"},
      {R"(["a.b"])", "", "the body is not a JSON object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("body: " + row.body);
    const auto engine = create_engine();
    const HudResponse response = route(*engine, post("/api/backup-store", row.body));
    const std::vector<StoreSnapshot> kept = engine->snapshots().list();
    if (row.domain.empty()) {
      EXPECT_EQ(response.status, "400 Bad Request");
      EXPECT_NE(response.body.find(row.error), std::string::npos) << response.body;
      EXPECT_TRUE(kept.empty());
      continue;
    }
    EXPECT_EQ(response.status, "200 OK");
    ASSERT_EQ(kept.size(), 1u);
    const StoreSnapshot& snapshot = kept.front();
    JsonWriter written(JsonLayout::compact);
    write_snapshot(written, snapshot);
    EXPECT_EQ(response.body, written.text());
    // Size and hash are both worked out from this text, so they follow the domain. The fixed part
    // is 45 bytes long, so "a.b.c" must give a size of 50.
    const std::string payload = "SHOPIFY_STORE_PRODUCT_AND_THEME_SNAPSHOT_FOR_" + row.domain;
    EXPECT_EQ(snapshot.store_domain, row.domain);
    EXPECT_EQ(snapshot.archive_size_bytes, payload.size());
    EXPECT_EQ(snapshot.sha256_hash, sha256_hex(payload));
    // Without a store file nothing is kept, and the receipt says so.
    EXPECT_TRUE(snapshot.location.empty());
    EXPECT_TRUE(snapshot.status.starts_with("NOTHING STORED")) << snapshot.status;
  }
}

// Posts s0.example to s50.example, one more than the engine keeps.
TEST(RouteHudRequest, SnapshotCountStopsAtFifty) {
  const auto engine = create_engine();
  for (int i = 0; i < 51; ++i) {
    route(*engine,
          post("/api/backup-store", R"({"domain":"s)" + std::to_string(i) + R"(.example"})"));
  }
  EXPECT_EQ(counters_of(*engine).snapshots, 50u);
  // The list runs from newest to oldest, so its last entry is the oldest still held. That it is s1
  // shows that s0 was the one dropped to make room for s50.
  EXPECT_EQ(engine->snapshots().list().back().store_domain, "s1.example");
}

// With the long-work threads' places all taken, a training and a snapshot are refused at
// once and start nothing; a later one is served.
TEST(RouteHudRequest, LongWorkPastItsPlacesIs503AndStartsNothing) {
  const auto engine = create_engine();
  // The blocking tasks and the two refused requests must share this state, because the limit
  // belongs to its long_work. The route helper would bring a fresh state with every place free.
  HudState state;
  std::promise<void> release;
  // A shared future can be copied into each task, so a single set_value wakes them together. A
  // plain std::future could not be copied into the lambdas.
  const std::shared_future<void> released = release.get_future().share();
  // Counts the tasks accepted while none of them can finish. The bound of 100 in the loop makes a
  // missing limit show up as a failed expectation instead of a loop without end.
  int taken = 0;
  while (taken < 100 && state.long_work().submit([released] { released.wait(); })) ++taken;
  EXPECT_EQ(taken, 8);
  for (const std::string path : {"/api/rto/train", "/api/backup-store"}) {
    SCOPED_TRACE(path);
    // Goes past the route helper in order to pass in the state whose places are taken.
    const HudResponse response =
        testing::run_route(*engine, state, parse_hud_request(post(path, "")), kPort);
    EXPECT_EQ(response.status, "503 Service Unavailable");
    EXPECT_EQ(response.body,
              R"({"error":"too many trainings and snapshots in progress, try again later"})");
  }
  EXPECT_TRUE(engine->snapshots().list().empty());
  // The tasks stay parked until this point, so both refusals above were given with the places
  // still taken. Releasing them earlier would make those answers depend on timing.
  release.set_value();
  EXPECT_EQ(route(*engine, post("/api/backup-store", "")).status, "200 OK");
  EXPECT_EQ(engine->snapshots().list().size(), 1u);
}

TEST(RouteHudRequest, WebhookWithoutBodyScoresTheSample) {
  // Only a really empty body: white space is something a sender sent, and is refused as a
  // payload rather than passed off as the demo.
  for (const std::string body : {" ", "\r\n\t \n"}) {
    SCOPED_TRACE("body: \"" + visible(body) + "\"");
    const auto engine = create_engine();
    const HudResponse response = route(*engine, post("/api/webhooks/cart-abandoned", body));
    EXPECT_EQ(response.status, "400 Bad Request");
    // Only the start of the message is compared, because the position that follows depends on the
    // body: one holds a single space, the other has line breaks.
    EXPECT_TRUE(Json::parse(response.body)["error"].get<std::string>().starts_with(
        "EOF while parsing a value at line "));
    EXPECT_EQ(counters_of(*engine), kUntouched);
  }
  for (const std::string body : {""}) {
    SCOPED_TRACE("body: \"" + visible(body) + "\"");
    const auto engine = create_engine();
    const HudResponse response = route(*engine, post("/api/webhooks/cart-abandoned", body));
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.content_type, "application/json");
    const Json answer = Json::parse(response.body);
    EXPECT_EQ(answer["checkout_id"], "chk_sample_demo");
    // The score and category are written out as literals, since the comparison with the stored
    // assessment further down would still pass if both were wrong in the same way.
    EXPECT_EQ(answer["risk_score_pct"], 75.0);
    EXPECT_EQ(answer["risk_category"], "HIGH_RISK_FRAUD");
    const std::vector<RiskAssessment> recent =
        engine->checkouts().interceptor_stats().recent_assessments;
    ASSERT_EQ(recent.size(), 1u);
    // The sender is told exactly what the engine recorded, member order and number format
    // included.
    EXPECT_EQ(response.body, write_assessment_compact(recent.front()));
    // One cart intercepted, one blocked and one recent assessment: the sample is scored and
    // recorded like a posted cart, not merely shown.
    EXPECT_EQ(counters_of(*engine), (Counters{0, 1, 1, 0, 1}));
  }
}

// Holds fixed the facts behind the sample's score elsewhere in these tests: cash on delivery, and
// a single item of 4999 that makes up the whole total.
TEST(RouteHudRequest, SamplePayload) {
  const ShopifyAbandonedCartPayload sample = sample_cart_payload();
  EXPECT_EQ(sample.checkout_id, "chk_sample_demo");
  EXPECT_EQ(sample.email, placeholders::kShopperEmail);
  EXPECT_EQ(sample.payment_gateway, "cod");
  EXPECT_EQ(sample.total_price, 4999.0);
  ASSERT_EQ(sample.items.size(), 1u);
  EXPECT_EQ(sample.items[0].price, 4999.0);
  EXPECT_EQ(sample.items[0].quantity, 1u);
  // Only a lower bound is checked, so the test does not depend on the exact time the sample
  // carries.
  EXPECT_GT(sample.abandoned_epoch, 1'700'000'000u);
}

TEST(RouteHudRequest, WebhookScoresAValidPayload) {
  struct Row {
    std::string gateway;
    double total;
    std::string phone;
    double score;
    std::uint64_t blocked;
  };
  // Prepaid gives 15, and cash on delivery with a full phone number gives 40, which is not counted
  // as blocked. The last row spells the gateway out in words and shortens the phone to five
  // digits; it reaches 70 and does count.
  const std::vector<Row> rows = {
      {"prepaid", 900.0, "+919876543210", 15.0, 0},
      {"cod", 1000.0, "+919876543210", 40.0, 0},
      {"Cash on Delivery", 1000.0, "98765", 70.0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gateway + " " + std::to_string(row.total) + " " + row.phone);
    const auto engine = create_engine();
    // The Host and Origin sent here name the HUD's own address and port, so the request passes the
    // origin check and gets as far as scoring.
    const HudResponse response =
        route(*engine, post("/api/webhooks/cart-abandoned",
                            payload_json("chk_posted", row.gateway, row.total, row.phone),
                            "Host: 127.0.0.1:8181\r\nOrigin: http://127.0.0.1:8181\r\n"));
    EXPECT_EQ(response.status, "200 OK");
    const Json answer = Json::parse(response.body);
    EXPECT_EQ(answer["checkout_id"], "chk_posted");
    EXPECT_EQ(answer["risk_score_pct"], row.score);
    const std::vector<RiskAssessment> recent =
        engine->checkouts().interceptor_stats().recent_assessments;
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(response.body, write_assessment_compact(recent.front()));
    // A new engine per row makes these absolute figures: each cart is intercepted and listed once,
    // and only the blocked count varies with the row.
    EXPECT_EQ(counters_of(*engine), (Counters{0, 1, row.blocked, 0, 1}));
  }
}

TEST(RouteHudRequest, MalformedWebhookIsRefusedAndNotCounted) {
  // A good payload to spoil in two ways below: written twice, which leaves text after a complete
  // object, and cut off halfway.
  const std::string valid = payload_json("chk_x", "cod", 4999.0, "+919876543210");
  // Not all of these are broken JSON. "null", "{}" and the object with only a checkout_id parse
  // well but do not make a cart. The last body is a no-break space, which JSON does not accept as
  // white space.
  const std::vector<std::string> bodies = {
      "not json",    "{",
      "{}",          R"({"checkout_id":"chk_only"})",
      valid + valid, valid.substr(0, valid.size() / 2),
      "null",        "\u00a0",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE("body: " + body);
    const auto engine = create_engine();
    const HudResponse response = route(*engine, post("/api/webhooks/cart-abandoned", body));
    EXPECT_EQ(response.status, "400 Bad Request");
    EXPECT_EQ(response.content_type, "application/json");
    // The same reader is called directly to learn the expected message, so the route must pass on
    // its text and position unchanged as the single "error" member. The assertion comes first
    // because there is an error to read only when reading failed.
    const JsonResult<ShopifyAbandonedCartPayload> read = read_cart_payload(body);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(response.body, write_json(Json{{"error", read.error().message_with_position()}},
                                        JsonLayout::compact));
    EXPECT_EQ(counters_of(*engine), kUntouched);
  }
}

TEST(RouteHudRequest, RequestsFromOtherSitesAreRefusedAndChangeNothing) {
  // A complete payload that would be scored if let through, as the passing rows show. Untouched
  // counters therefore mean the request was stopped before scoring, not that the cart was
  // unreadable.
  const std::string cart = payload_json("chk_forged", "cod", 9999.0, "1");
  struct Row {
    std::string request;
    bool passes;
  };
  // The same address on another port, 9999, counts as another site, and so does an Origin of
  // "null". The /nowhere row expects 403 and not 404, which shows that the origin check runs
  // before the path is matched. Among the Sec-Fetch-Site values, same-origin and none pass while
  // same-site and cross-site do not.
  const std::vector<Row> rows = {
      {post("/api/webhooks/cart-abandoned", cart, "Origin: http://evil.example\r\n"), false},
      {post("/api/webhooks/cart-abandoned", cart, "Origin: null\r\n"), false},
      {post("/api/webhooks/cart-abandoned", cart, "Host: attacker.example:8181\r\n"), false},
      {post("/api/backup-store", "", "Origin: http://127.0.0.1:9999\r\n"), false},
      {"GET /api/search?q=bottle HTTP/1.1\r\nHost: rebound.example\r\n\r\n", false},
      {"GET /api/status HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n", false},
      {"GET /nowhere HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", false},
      // A browser that sends no Origin still says where the request comes from.
      {post("/api/webhooks/cart-abandoned", cart, "Sec-Fetch-Site: cross-site\r\n"), false},
      {post("/api/webhooks/cart-abandoned", cart, "Sec-Fetch-Site: same-site\r\n"), false},
      {post("/api/webhooks/cart-abandoned", cart, "Referer: http://evil.example/shop\r\n"), false},
      {post("/api/backup-store", "", "Referer: http://127.0.0.1:9999/\r\n"), false},
      {post("/api/rto/train", "", "Sec-Fetch-Site: cross-site\r\n"), false},
      {post("/api/webhooks/cart-abandoned", cart,
            "Origin: http://127.0.0.1:8181\r\nSec-Fetch-Site: same-origin\r\n"
            "Referer: http://127.0.0.1:8181/dashboard\r\n"),
       true},
      {post("/api/webhooks/cart-abandoned", cart, "Sec-Fetch-Site: none\r\n"), true},
      {post("/api/webhooks/cart-abandoned", cart,
            "Host: localhost:8181\r\nOrigin: http://localhost:8181\r\n"),
       true},
      {"GET /api/search?q=bottle HTTP/1.1\r\nHost: 127.0.0.1:8181\r\n\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request: " + visible(row.request));
    const auto engine = create_engine();
    const HudResponse response = route(*engine, row.request);
    if (row.passes) {
      EXPECT_EQ(response.status, "200 OK");
      // The passing rows move different counters, a cart in some and a search in another, so it is
      // enough that something changed.
      EXPECT_NE(counters_of(*engine), kUntouched);
    } else {
      EXPECT_EQ(response.status, "403 Forbidden");
      EXPECT_EQ(response.content_type, "text/plain");
      EXPECT_EQ(response.body, "403 Forbidden");
      EXPECT_EQ(counters_of(*engine), kUntouched);
    }
  }
}

// One engine is filled with five carts, chk_1 to chk_5, and then read page by page. Reading
// changes nothing, so the rows do not depend on their order.
TEST(RouteHudRequest, AssessmentPagesAndTheirQueryErrors) {
  const auto engine = create_engine();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(route(*engine,
                    post("/api/webhooks/cart-abandoned",
                         payload_json("chk_" + std::to_string(i), "cod", 900.0, "+919876543210")))
                  .status,
              "200 OK");
  }
  const auto get = [&](const std::string& target) {
    return route(*engine, "GET " + target + " HTTP/1.1\r\n\r\n");
  };
  struct Row {
    std::string target;
    std::vector<std::string> ids;
    // The cursor for the following page, sent as a string, or null when nothing older is left.
    Json next;
  };
  // Following the cursor with limit=2: the first page gives chk_5 and chk_4 with next "4",
  // before=4 leaves out 4 itself and gives chk_3 and chk_2 with next "2", and before=2 gives chk_1
  // with null. The last row uses the highest accepted limit and the largest signed 64-bit number
  // as cursor.
  const std::vector<Row> pages{
      {"/api/assessments", {"chk_5", "chk_4", "chk_3", "chk_2", "chk_1"}, nullptr},
      {"/api/assessments?limit=2", {"chk_5", "chk_4"}, "4"},
      {"/api/assessments?limit=2&before=4", {"chk_3", "chk_2"}, "2"},
      {"/api/assessments?before=2&limit=2", {"chk_1"}, nullptr},
      {"/api/assessments?limit=500&before=9223372036854775807",
       {"chk_5", "chk_4", "chk_3", "chk_2", "chk_1"},
       nullptr},
  };
  for (const Row& row : pages) {
    const HudResponse response = get(row.target);
    ASSERT_EQ(response.status, "200 OK") << row.target;
    const Json page = Json::parse(response.body);
    std::vector<std::string> ids;
    for (const Json& item : page["items"]) ids.push_back(item["checkout_id"].get<std::string>());
    EXPECT_EQ(ids, row.ids) << row.target;
    EXPECT_EQ(page["next"], row.next) << row.target;
  }
  // 501 is one past the highest limit, and the long row of nines does not fit in 64 bits. The last
  // entry is an encoded "5", refused because these values are not percent-decoded before the
  // digits are checked.
  for (const std::string bad :
       {"limit=0", "limit=501", "limit=abc", "limit=-1", "limit=1.5", "limit=", "before=0",
        "before=x", "before=-3", "before=99999999999999999999", "limit=%35"}) {
    const HudResponse response = get("/api/assessments?" + bad);
    EXPECT_EQ(response.status, "400 Bad Request") << bad;
    EXPECT_TRUE(Json::parse(response.body).contains("error")) << bad;
  }
}

// Product webhooks keep the live index current: created, renamed (found by the new word, no
// longer by the old), made a draft or deleted (gone), and topics it does not act on are
// acknowledged.
TEST(RouteHudRequest, ProductWebhooksKeepTheCatalogueCurrent) {
  // The engine starts with this one product instead of the demo catalogue, so the words diya and
  // kalakriti can be found at first and the final product count can reach zero.
  CatalogueResult catalogue = read_catalogue_text(
      R"({"products":[{"id":101,"title":"Brass Diya","handle":"brass-diya","vendor":"Kalakriti",)"
      R"("product_type":"Decor","variants":[{"price":"349.00"}]}]})");
  ASSERT_TRUE(catalogue) << catalogue.error().message;
  const auto engine = create_engine(std::move(catalogue.records()));
  // The topic travels in a header and not in the body, so the same JSON can be sent as a create,
  // an update or a delete.
  const auto deliver = [&](std::string_view topic, const std::string& body) {
    return route(*engine, post("/api/webhooks/shopify", body,
                               "X-Shopify-Topic: " + std::string(topic) + "\r\n"));
  };
  // Asks the index directly and without counting, then joins id and title, so one comparison shows
  // both which product was found and under which name.
  const auto found = [&](std::string_view query) {
    std::vector<std::string> ids;
    for (const SearchHit& hit :
         engine->catalogue().search(query, 10, SearchCounting::not_counted)) {
      ids.push_back(hit.product.id + ":" + hit.product.title);
    }
    return ids;
  };
  // The id is written as a bare number, the form in which the webhook body carries it. The vendor
  // is Looms for every product built here, which gives the delete step a word that does not depend
  // on the title.
  const auto product = [](std::string_view id, std::string_view title, std::string_view status) {
    return R"({"id":)" + std::string(id) + R"(,"title":")" + std::string(title) +
           R"(","handle":"h)" + std::string(id) + R"(","vendor":"Looms","status":")" +
           std::string(status) + R"(","variants":[{"price":"1299.00"}]})";
  };
  using Ids = std::vector<std::string>;
  struct Step {
    std::string_view topic;
    std::string body;
    std::string_view status;
    std::string_view query;
    Ids expected;
  };
  // The steps share one engine and build on each other, so their order matters. The rename is
  // delivered twice, once to find the new word and once to miss the old one. The long id is 2^53 +
  // 1, which a double cannot hold: read as one it would come back ending in 992, and the expected
  // ids would not match.
  const std::vector<Step> steps{
      {"products/create",
       product("9007199254740993", "Silk Stole", "active"),
       "200 OK",
       "stole",
       {"9007199254740993:Silk Stole"}},
      {"products/update",
       product("9007199254740993", "Cotton Dupatta", "active"),
       "200 OK",
       "dupatta",
       {"9007199254740993:Cotton Dupatta"}},
      {"products/update",
       product("9007199254740993", "Cotton Dupatta", "active"),
       "200 OK",
       "stole",
       {}},
      {"products/update", product("101", "Brass Lamp", "draft"), "200 OK", "diya", {}},
      {"products/delete", R"({"id":9007199254740993})", "200 OK", "looms", {}},
      {"orders/create", R"({"id":5})", "200 OK", "kalakriti", {}},
      {"products/create", R"({"title":7})", "400 Bad Request", "kalakriti", {}},
      {"products/delete", R"({"handle":"x"})", "400 Bad Request", "kalakriti", {}},
  };
  for (const Step& step : steps) {
    const HudResponse response = deliver(step.topic, step.body);
    EXPECT_EQ(response.status, step.status) << step.topic << " " << step.body << response.body;
    if (step.status == "200 OK") {
      EXPECT_EQ(response.body, R"({"status":"ok"})");
    }
    // Checked after refused deliveries as well, so a 400 must not bring a product back into the
    // index.
    EXPECT_EQ(found(step.query), step.expected) << step.topic << " then " << step.query;
  }
  // One product was deleted and the other made a draft, so both have left the index, and neither
  // the ignored topic nor the refused bodies added anything.
  EXPECT_EQ(engine->figures(WithRecent::no).total_products_indexed, 0u);
}

// A product imported from the CSV export is known by its handle; its first webhook brings
// the numeric id, and the product is then known by that alone, not twice.
TEST(RouteHudRequest, AProductFromTheExportTakesItsIdFromItsFirstWebhook) {
  CatalogueResult catalogue =
      read_catalogue_text("Handle,Title,Variant Price\nsilk-saree,Silk Saree,999\n");
  ASSERT_TRUE(catalogue) << catalogue.error().message;
  const auto engine = create_engine(std::move(catalogue.records()));
  const std::string body =
      R"({"id":555,"title":"Silk Saree Deluxe","handle":"silk-saree","variants":[{"price":"1099.00"}]})";
  // The body has the same handle as the imported row but a new numeric id, so the handle is the
  // only thing that can link the two.
  ASSERT_EQ(
      route(*engine, post("/api/webhooks/shopify", body, "X-Shopify-Topic: products/update\r\n"))
          .status,
      "200 OK");
  const std::vector<SearchHit> hits =
      engine->catalogue().search("saree", 10, SearchCounting::not_counted);
  // Both titles contain the word searched for, so an imported entry left beside the new one would
  // show up as a second hit.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].product.id, "555");
  EXPECT_EQ(hits[0].product.title, "Silk Saree Deluxe");
  // Turning the product into a draft by its numeric id must empty the search. An entry still held
  // under the handle would go on answering.
  const std::string draft =
      R"({"id":555,"title":"Silk Saree Deluxe","handle":"silk-saree","status":"draft","variants":[{"price":"1099.00"}]})";
  ASSERT_EQ(
      route(*engine, post("/api/webhooks/shopify", draft, "X-Shopify-Topic: products/update\r\n"))
          .status,
      "200 OK");
  EXPECT_TRUE(engine->catalogue().search("saree", 10, SearchCounting::not_counted).empty());
}

// While a large stored catalogue is still being indexed a search says so, rather than
// answering the few products found so far; the figures answer meanwhile.
TEST(RouteHudRequest, ASearchWhileTheCatalogueIsIndexedIsRefusedSayingSo) {
  // Built directly, with a tag that puts off loading the stored catalogue, so the test can hold
  // the engine in its indexing state for as long as it needs.
  SuiteEngine engine(make_memory_ledger(), SuiteEngine::StoredCatalogueLater{});
  const HudResponse refused = route(engine, "GET /api/search?q=lamp HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.status, "503 Service Unavailable");
  // The count in the message is 0 because loading has not been started at this point.
  EXPECT_EQ(refused.body,
            R"({"error":"the catalogue is still being indexed (0 products); try again in a few )"
            R"(seconds"})");
  EXPECT_EQ(route(engine, "GET /api/status HTTP/1.1\r\n\r\n").status, "200 OK");
  // Loading runs here within the test itself, so once it returns true the same search must be
  // served, with no waiting or polling.
  ASSERT_TRUE(engine.catalogue().load_stored());
  EXPECT_EQ(route(engine, "GET /api/search?q=lamp HTTP/1.1\r\n\r\n").status, "200 OK");
}

TEST(RouteHudRequest, DashboardCarriesTheFiguresAndThePort) {
  const auto engine = create_engine();
  route(*engine, post("/api/webhooks/cart-abandoned", ""));
  // This port differs from the usual one, so the page can only show it if it prints the value it
  // was given. The "<" in the check makes sure the number ends there.
  const HudResponse page = route(*engine, "GET /dashboard HTTP/1.1\r\n\r\n", 40123);
  EXPECT_NE(page.body.find("Port: 40123<"), std::string::npos);
  const RiskAssessment scored = engine->checkouts().interceptor_stats().recent_assessments[0];
  // The brackets on both sides of the assessment mean that the list in the page's script holds
  // this one entry and nothing else, in the same compact form as the webhook answer.
  EXPECT_NE(page.body.find("const evals = [" + write_assessment_compact(scored) + "];"),
            std::string::npos);
}

}  // namespace
}  // namespace vantorell

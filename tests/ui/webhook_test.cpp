// The webhook's defences: the Shopify signature, who may post without one, and the memory
// of deliveries already scored. Expected signatures are computed here with OpenSSL directly.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "run_route.h"
#include "visible.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "cart_interceptor/cart_records.h"
#include "json/json_writer.h"
#include "shopify/webhook_signature.h"
#include "ui/hud_routes.h"
#include "ui/hud_state.h"

namespace vantorell {
namespace {

// Sends webhook posts as raw HTTP text through the parser and the HUD route, then checks the
// status, the answer and what the engine kept or counted. Small builders make the cart bodies and
// the request text, and a second HMAC computed here supplies the signatures, so the code under
// test is not checked against itself. The two signature tests call the signing functions directly.
// Table tests build a new engine and state for each row, so a count of 0 or 1 belongs to that row
// alone. The delivery tests instead keep one engine and one state across requests, because what is
// remembered must carry over, and the order of their requests matters.
constexpr std::uint16_t kPort = 8181;
constexpr std::string_view kPath = "/api/webhooks/cart-abandoned";
// A test key only; never shown in a failure message.
const std::string kSecret = "hush-test-key-5f2c";

// Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes a
// terminating NUL, hence the extra byte. A 32-byte digest gets 4 * 11 + 1 = 45 bytes; the call
// returns 44, the length without the NUL, and the resize cuts the string to that.
std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// HMAC writes the digest length into size, 32 for SHA-256, so the result is 44 characters ending
// in one "=". The tests that alter single characters rely on this shape.
std::string sign(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
  return base64(digest, size);
}

using testing::visible;

// Takes a request that is already parsed, for tests that change it between parsing and routing.
// Inside this namespace, testing means vantorell::testing, not GoogleTest's namespace.
HudResponse route(SuiteEngine& engine, HudState& state, const HudRequest& request) {
  return testing::run_route(engine, state, request, kPort);
}

HudResponse route(SuiteEngine& engine, HudState& state, const std::string& raw) {
  return route(engine, state, parse_hud_request(raw));
}

// The headers are pasted directly before Content-Length, so each one passed in must end with its
// own CRLF; an empty string is fine. Content-Length is counted from the body given here, and the
// blank line after it ends the header block.
std::string post(std::string_view body, std::string_view headers) {
  return "POST " + std::string(kPath) + " HTTP/1.1\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The answer as JSON; an answer that is not JSON (a refusal) reads as an empty object, so
// the row's checks fail with its trace instead of an exception.
Json answer_json(const std::string& body) {
  // The false argument makes a parse failure return a discarded value instead of throwing. With
  // the empty object put in its place, looking up a member gives null, which compares unequal to
  // the expected text.
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json::object() : parsed;
}

// Differs from checkouts_kept: a Shopify checkout raises the number kept to 1 and leaves this at
// 0, while an own_cart payload raises this as soon as it is accepted.
std::uint64_t carts_scored(SuiteEngine& engine) {
  return engine.checkouts().interceptor_stats().total_abandoned_carts_intercepted;
}

// The checkouts the engine keeps, whatever their state.
std::size_t checkouts_kept(SuiteEngine& engine) {
  const StoreResult<std::string> listed = engine.checkouts().list_json(std::nullopt, 500);
  // A failed listing has no value to read, so it counts as zero checkouts.
  return listed ? Json::parse(listed.value())["items"].size() : 0;
}

// The suite's own cart payload: scored and counted when it arrives.
std::string own_cart(std::string_view checkout_id) {
  // The id is pasted in without JSON escaping, so it must not contain quotes or backslashes. Equal
  // ids give byte-identical bodies, which lets a test send a true retry by calling this again.
  return R"({"checkout_id":")" + std::string(checkout_id) +
         R"(","customer_name":"Asha","phone":"+919876543210","email":"a@example.com",)"
         R"("shipping_pincode":"560001","shipping_city":"Bengaluru","items":[],)"
         R"("total_price":1200.0,"payment_gateway":"cod","abandoned_epoch":1765800000})";
}

// A small Shopify checkout: COD, a valid phone, so it scores 40.
std::string checkout(std::string_view token) {
  // The line_items member is what makes the route read this as a Shopify checkout, and the token
  // comes back as checkout_id in the answer. The token is pasted in unescaped too.
  return R"({"token":")" + std::string(token) +
         R"(","phone":"+919876543210","gateway":"cod","total_price":"1200.00",)"
         R"("line_items":[{"product_id":1,"title":"Kettle","price":"1200.00","quantity":1}]})";
}

TEST(WebhookSignature, MatchesAnIndependentHmac) {
  // RFC 4231, test case 2, in base64.
  EXPECT_EQ(webhook_signature("Jefe", "what do ya want for nothing?"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // Covers an empty body, an ordinary one, and a long one whose bytes all have the high bit set,
  // so a signer that stopped early or treated the body as text would differ from OpenSSL.
  for (const std::string& body : {std::string(), checkout("c1"), std::string(20000, '\xff')}) {
    SCOPED_TRACE("body bytes: " + std::to_string(body.size()));
    EXPECT_EQ(webhook_signature(kSecret, body), sign(kSecret, body));
  }
}

TEST(WebhookSignature, OnlyTheExactSignatureOfTheExactBodyMatches) {
  const std::string body = checkout("c1");
  const std::string good = sign(kSecret, body);
  std::string first_changed = good;
  // The replacement depends on the present character, so the header really changes even when it
  // already holds an 'A'.
  first_changed[0] = first_changed[0] == 'A' ? 'B' : 'A';
  std::string last_changed = good;
  // In 44 characters, index 43 is the "=" and index 42 the last data character. That character
  // carries only four bits of the digest, so if it is 'A', changing it to 'B' touches just the
  // unused bits. A comparison after lenient decoding could accept that; the exact text must not
  // match.
  last_changed[good.size() - 2] = last_changed[good.size() - 2] == 'A' ? 'B' : 'A';
  struct Row {
    std::string what;
    std::string header;
    bool matches;
  };
  // The wrong headers include lengths of 43, 45 and 0 as well as full-length ones, so both a
  // length mismatch and a content mismatch must be refused. The empty-key row matters because
  // anyone can compute that signature.
  const std::vector<Row> rows = {
      {"correct", good, true},
      {"first character changed", first_changed, false},
      {"last data character changed", last_changed, false},
      {"padding dropped", good.substr(0, good.size() - 1), false},
      {"extra character", good + "=", false},
      {"empty", "", false},
      {"other key", sign(kSecret + "x", body), false},
      {"other body (one more byte)", sign(kSecret, body + "\n"), false},
      {"empty key", sign("", body), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(webhook_signature_matches(kSecret, body, row.header), row.matches);
  }
}

TEST(HudState, PageTokensAreRandomAndWrittenIntoThePage) {
  const HudState a;
  const HudState b;
  // The access test depends on this length: its wrong token also has 32 hex digits, so it is
  // refused for its value, and its short token has 31.
  EXPECT_EQ(a.page_token().size(), 32u);
  EXPECT_EQ(a.page_token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.page_token(), b.page_token());
  EXPECT_TRUE(a.is_page_token(a.page_token()));
  EXPECT_FALSE(a.is_page_token(b.page_token()));
  EXPECT_FALSE(a.is_page_token(""));

  const auto engine = create_engine();
  HudState state;
  const HudResponse page = route(*engine, state, "GET / HTTP/1.1\r\n\r\n");
  // The page's script must hold the token of the very state that will later check it, or the
  // dashboard's own posts would be refused. The text is matched exactly, spaces and quotes
  // included.
  EXPECT_NE(page.body.find("const pageToken = \"" + state.page_token() + "\";"), std::string::npos);
}

TEST(HudState, EmptySecretCountsAsNone) {
  EXPECT_FALSE(HudState(std::string()).webhook_secret().has_value());
  EXPECT_FALSE(HudState().webhook_secret().has_value());
  // Comparing an empty optional with a string gives false, so this checks both that the secret is
  // present and that it is unchanged.
  EXPECT_TRUE(HudState(kSecret).webhook_secret() == kSecret);
}

TEST(WebhookAccess, WithASecretOnlySignedPostsAndTheOwnPageGetIn) {
  const std::string body = checkout("chk_signed");
  // Each row gets a new HudState with its own random token, unknown while the table is built. The
  // rows therefore carry a mark that the loop replaces.
  const std::string kToken = "X-Vantorell-Page-Token: {token}\r\n";
  const std::string good = sign(kSecret, body);
  const std::string own = "http://127.0.0.1:" + std::to_string(kPort);
  struct Row {
    std::string what;
    std::string headers;
    std::string_view status;
  };
  // There are two ways in. A correct signature is enough, except that a foreign Origin turns it
  // into a 403. Without one, the request needs the page's token and the dashboard's own Origin
  // together, and a foreign Host or a cross-site fetch still spoils it. Other failures give 401,
  // so an unsigned post from another site gets 401, not 403. The literal 8181 in the rows must
  // stay equal to kPort.
  const std::vector<Row> rows = {
      {"signed", "X-Shopify-Hmac-Sha256: " + good + "\r\n", "200 OK"},
      {"signed, header name in another case", "x-shopify-hmac-SHA256:" + good + "\r\n", "200 OK"},
      {"signed, through a tunnel",
       "Host: shop-hud.tunnel.example\r\nX-Shopify-Hmac-Sha256: " + good + "\r\n", "200 OK"},
      {"own page", "Host: 127.0.0.1:8181\r\nOrigin: " + own + "\r\n" + kToken, "200 OK"},
      {"own page by name", "Host: localhost:8181\r\nOrigin: http://localhost:8181\r\n" + kToken,
       "200 OK"},
      {"own page, token header name in another case",
       "Origin: " + own + "\r\nx-vantorell-page-token: {token}\r\n", "200 OK"},
      // An Origin header is written by any client: without the page's token it proves nothing.
      {"forged own Origin, no Host", "Origin: " + own + "\r\n", "401 Unauthorized"},
      {"forged own Origin, loopback Host", "Host: localhost:8181\r\nOrigin: " + own + "\r\n",
       "401 Unauthorized"},
      {"own Origin, wrong token",
       "Origin: " + own + "\r\nX-Vantorell-Page-Token: 0123456789abcdef0123456789abcdef\r\n",
       "401 Unauthorized"},
      {"own Origin, token one digit short",
       "Origin: " + own + "\r\nX-Vantorell-Page-Token: {token-short}\r\n", "401 Unauthorized"},
      {"token without an Origin", kToken, "401 Unauthorized"},
      {"token from another site", "Origin: http://evil.example\r\n" + kToken, "401 Unauthorized"},
      {"unsigned", "", "401 Unauthorized"},
      {"unsigned, loopback Host", "Host: 127.0.0.1:8181\r\n", "401 Unauthorized"},
      {"unsigned, tunnel Host", "Host: shop-hud.tunnel.example\r\n", "401 Unauthorized"},
      {"wrong signature", "X-Shopify-Hmac-Sha256: " + sign(kSecret, body + " ") + "\r\n",
       "401 Unauthorized"},
      {"empty signature", "X-Shopify-Hmac-Sha256: \r\n", "401 Unauthorized"},
      {"wrong signature from the own page",
       "Origin: " + own + "\r\nX-Shopify-Hmac-Sha256: " + sign("guess", body) + "\r\n",
       "401 Unauthorized"},
      {"own origin, foreign Host", "Host: rebound.example\r\nOrigin: " + own + "\r\n" + kToken,
       "401 Unauthorized"},
      {"another site", "Origin: http://evil.example\r\n", "401 Unauthorized"},
      {"signed, but posted by another site's page",
       "Origin: http://evil.example\r\nX-Shopify-Hmac-Sha256: " + good + "\r\n", "403 Forbidden"},
      // A signature is judged by itself: what else the sender writes does not matter.
      {"signed, with a foreign page's fetch headers",
       "Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/\r\nX-Shopify-Hmac-Sha256: " +
           good + "\r\n",
       "200 OK"},
      {"own page's token, but another site's fetch",
       "Origin: " + own + "\r\nSec-Fetch-Site: cross-site\r\n" + kToken, "401 Unauthorized"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what + ": " + visible(row.headers));
    const auto engine = create_engine();
    HudState state(kSecret);
    std::string headers = row.headers;
    // Searching for "{token}" cannot hit "{token-short}", because the closing brace is part of the
    // mark, so the order of the two does not matter. Only the first occurrence is replaced; no row
    // has a mark twice. The short value is the real token without its first digit.
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{token}", state.page_token()},
          {"{token-short}", state.page_token().substr(1)}}) {
      if (const auto at = headers.find(mark); at != std::string::npos) {
        headers.replace(at, mark.size(), value);
      }
    }
    const HudResponse response = route(*engine, state, post(body, headers));
    EXPECT_EQ(response.status, row.status);
    if (row.status == "200 OK") {
      EXPECT_EQ(answer_json(response.body)["checkout_id"], "chk_signed");
      EXPECT_EQ(checkouts_kept(*engine), 1u);
    } else {
      // A refusal is plain text that repeats the status line, and the checkout must not have
      // reached the engine.
      EXPECT_EQ(response.content_type, "text/plain");
      EXPECT_EQ(response.body, row.status);
      EXPECT_EQ(checkouts_kept(*engine), 0u);
    }
    // A Shopify checkout counts only once it is abandoned.
    EXPECT_EQ(carts_scored(*engine), 0u);
  }
}

TEST(WebhookAccess, WithoutASecretTheSameSiteGuardAloneDecides) {
  const std::string body = checkout("chk_open");
  struct Row {
    std::string headers;
    std::string_view status;
  };
  // With no secret the signature header is ignored: a nonsense value passes, and a correct
  // signature does not rescue a request with a tunnel Host. Foreign Origin, Referer or fetch
  // headers are refused with 403 rather than 401, and a request with none of these headers is let
  // in.
  const std::vector<Row> rows = {
      {"", "200 OK"},
      {"X-Shopify-Hmac-Sha256: not-checked\r\n", "200 OK"},
      {"Host: shop-hud.tunnel.example\r\nX-Shopify-Hmac-Sha256: " + sign(kSecret, body) + "\r\n",
       "403 Forbidden"},
      {"Origin: http://evil.example\r\n", "403 Forbidden"},
      {"Sec-Fetch-Site: cross-site\r\n", "403 Forbidden"},
      {"Referer: http://evil.example/\r\n", "403 Forbidden"},
      {"Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1:8181/\r\n", "200 OK"},
  };
  // An empty secret must behave exactly as a missing one, so every row runs under both.
  for (const std::optional<std::string>& secret :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(secret ? "empty secret: " : "no secret: ") + visible(row.headers));
      const auto engine = create_engine();
      HudState state(secret);
      EXPECT_EQ(route(*engine, state, post(body, row.headers)).status, row.status);
    }
  }
}

// The connection task points raw_body at the bytes as received; the parsed body has invalid
// UTF-8 replaced. The signature covers what the store sent.
TEST(WebhookAccess, SignatureCoversTheRawBytes) {
  // Raw string literals do not process escapes, so the odd byte sits in an ordinary literal
  // between them. 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it, so the body is
  // invalid UTF-8.
  const std::string raw_body = R"({"token":"chk_raw","line_items":[{"title":"Caf)"
                               "\xe9"
                               R"("}]})";
  // The same body after the one bad byte became U+FFFD, which is three bytes in UTF-8. It is two
  // bytes longer, and its signature differs.
  const std::string decoded_body = R"({"token":"chk_raw","line_items":[{"title":"Caf)"
                                   "\xef\xbf\xbd"
                                   R"("}]})";
  struct Row {
    std::string signed_over;
    std::string_view status;
  };
  for (const Row& row : {Row{raw_body, "200 OK"}, Row{decoded_body, "401 Unauthorized"}}) {
    SCOPED_TRACE(row.signed_over == raw_body ? "signed over raw bytes" : "signed over decoded");
    const auto engine = create_engine();
    HudState state(kSecret);
    const std::string text =
        post(decoded_body, "X-Shopify-Hmac-Sha256: " + sign(kSecret, row.signed_over) + "\r\n");
    HudRequest request = parse_hud_request(text);
    // Set after parsing, because the request text carries the decoded body. The request now holds
    // both forms, so the first row passes and the second fails only if the route verifies raw_body
    // and not the parsed body.
    request.raw_body = raw_body;
    EXPECT_EQ(route(*engine, state, request).status, row.status);
  }
}

TEST(WebhookBody, ShopifyCheckoutIsKeptAndBrokenOnesAreRefused) {
  struct Row {
    std::string body;
    std::string_view status;
    std::string answer_member;  // checkout_id, or the error text for a 400
  };
  // The presence of line_items selects the Shopify reader, even when its value is wrong, and
  // errors then name the faulty member. Without a token the id is used: 9007199254740993 is 2^53 +
  // 1, which a double would round to 9007199254740992, so the row shows that the number is not
  // passed through floating point.
  const std::vector<Row> rows = {
      {checkout("chk_shopify"), "200 OK", "chk_shopify"},
      {R"({"id":9007199254740993,"line_items":[]})", "200 OK", "9007199254740993"},
      {R"({"line_items":"none"})", "400 Bad Request", "checkout line_items: expected an array"},
      {R"({"token":"t","line_items":[{"price":"free"}]})", "400 Bad Request",
       "checkout line_items[0].price: expected a decimal amount"},
      // Neither shape: the suite reader's own message.
      {R"({"token":"t"})", "400 Bad Request",
       read_cart_payload(R"({"token":"t"})").error().message_with_position()},
      {R"([{"line_items":[]}])", "400 Bad Request",
       read_cart_payload(R"([{"line_items":[]}])").error().message_with_position()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("body: " + row.body);
    const auto engine = create_engine();
    // No secret is set, so these posts without headers pass the guard and the body alone decides
    // the result.
    HudState state;
    const HudResponse response = route(*engine, state, post(row.body, ""));
    EXPECT_EQ(response.status, row.status);
    Json answer = answer_json(response.body);
    if (row.status == "200 OK") {
      EXPECT_EQ(answer["checkout_id"], row.answer_member);
      EXPECT_EQ(checkouts_kept(*engine), 1u);
    } else {
      EXPECT_EQ(answer["error"], row.answer_member);
      EXPECT_EQ(checkouts_kept(*engine), 0u);
    }
    EXPECT_EQ(carts_scored(*engine), 0u);
  }
}

TEST(WebhookDeliveries, ARepeatedDeliveryGetsItsFirstAnswerAndCountsOnce) {
  const auto engine = create_engine();
  HudState state(kSecret);
  // Signs whatever body it is given, so every delivery passes the signature check and only the id
  // can make a difference. An empty id leaves the header out altogether instead of sending it
  // blank.
  const auto delivery = [&](const std::string& body, std::string_view id) {
    std::string headers = "X-Shopify-Hmac-Sha256: " + sign(kSecret, body) + "\r\n";
    if (!id.empty()) headers += "X-Shopify-Webhook-Id: " + std::string(id) + "\r\n";
    return route(*engine, state, post(body, headers));
  };
  const HudResponse first = delivery(own_cart("chk_a"), "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043");
  ASSERT_EQ(first.status, "200 OK");
  struct Row {
    std::string what;
    std::string body;
    std::string id;
    std::string checkout_id;
    std::uint64_t scored_after;
  };
  // The rows run in order against one engine, and scored_after is a running total that starts at 1
  // from the first delivery. The retry and the changed body leave it at 1. The upper-case id makes
  // it 2 although chk_a was scored before: deliveries are recognised by id, not by checkout. The
  // new id gives 3, and the two posts without an id give 4 and 5.
  const std::vector<Row> rows = {
      {"retry", own_cart("chk_a"), "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043", "chk_a", 1},
      // The id names the delivery: whatever else arrives under it gets the first answer.
      {"same id, other body", own_cart("chk_other"), "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043",
       "chk_a", 1},
      {"ids are compared exactly", own_cart("chk_a"), "B54557E4-BDD9-4B37-8A5F-BF7D70BCD043",
       "chk_a", 2},
      {"new id", own_cart("chk_b"), "0d9d4a43-3c3e-4f7e-9a53-2e4f0bb8b9e1", "chk_b", 3},
      {"no id: never remembered", own_cart("chk_c"), "", "chk_c", 4},
      {"no id again", own_cart("chk_c"), "", "chk_c", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const HudResponse response = delivery(row.body, row.id);
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(answer_json(response.body)["checkout_id"], row.checkout_id);
    EXPECT_EQ(carts_scored(*engine), row.scored_after);
  }
  // The first id must still be known after the other deliveries, and the whole stored body must
  // come back, not just the same checkout_id. The total stays at 5.
  EXPECT_EQ(delivery(own_cart("chk_a"), "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043").body, first.body);
  EXPECT_EQ(carts_scored(*engine), 5u);
}

TEST(WebhookDeliveries, RefusedDeliveriesAreNotRemembered) {
  const auto engine = create_engine();
  HudState state(kSecret);
  const std::string body = own_cart("chk_late");
  const std::string id = "X-Shopify-Webhook-Id: 11111111-2222-3333-4444-555555555555\r\n";
  // Unsigned, then unreadable, under the id the good delivery will carry.
  EXPECT_EQ(route(*engine, state, post(body, id)).status, "401 Unauthorized");
  // Correctly signed, so it passes the signature check and is refused for its content. The two
  // refusals thus come from different stages of the route.
  const std::string broken = R"({"checkout_id":7})";
  EXPECT_EQ(route(*engine, state,
                  post(broken, id + "X-Shopify-Hmac-Sha256: " + sign(kSecret, broken) + "\r\n"))
                .status,
            "400 Bad Request");
  // Had either refusal been stored under this id, it would come back here in place of a 200, and
  // the cart would not be scored.
  const HudResponse good = route(
      *engine, state, post(body, id + "X-Shopify-Hmac-Sha256: " + sign(kSecret, body) + "\r\n"));
  EXPECT_EQ(good.status, "200 OK");
  EXPECT_EQ(answer_json(good.body)["checkout_id"], "chk_late");
  EXPECT_EQ(carts_scored(*engine), 1u);
  // The stored delivery is what a retry now finds.
  const HudResponse retry = route(
      *engine, state, post(body, id + "X-Shopify-Hmac-Sha256: " + sign(kSecret, body) + "\r\n"));
  EXPECT_EQ(retry.body, good.body);
  EXPECT_EQ(carts_scored(*engine), 1u);
}

// The route for Shopify's other topics is guarded as the checkout webhook is: with a secret,
// only a correct signature changes the catalogue, from the dashboard's port or the tunnel's.
TEST(WebhookSignatures, ProductWebhooksNeedTheSignature) {
  const std::string body =
      R"({"id":42,"title":"Signed Lamp","handle":"lamp","variants":[{"price":"10.00"}]})";
  // Builds its own request because post() is tied to the cart path. The state is new on each call
  // but the engine is the caller's, so the catalogue carries over from one delivery to the next.
  const auto deliver = [&](SuiteEngine& engine, HudSurface surface, const std::string& headers) {
    HudState state(kSecret);
    const std::string raw =
        "POST /api/webhooks/shopify HTTP/1.1\r\nHost: 127.0.0.1:8181\r\n"
        "X-Shopify-Topic: products/create\r\n" +
        headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return testing::run_route(engine, state, parse_hud_request(raw), kPort, surface);
  };
  // Each surface gets its own engine; otherwise the lamp added through the first would already be
  // in the catalogue when the second is checked for being empty.
  for (const HudSurface surface : {HudSurface::dashboard, HudSurface::webhooks_only}) {
    const auto engine = create_engine();
    EXPECT_EQ(deliver(*engine, surface, "").status, "401 Unauthorized");
    EXPECT_EQ(
        deliver(*engine, surface, "X-Shopify-Hmac-Sha256: " + sign(kSecret, "x") + "\r\n").status,
        "401 Unauthorized");
    // Checked between the refused posts and the signed one: the empty result shows that the
    // refusals changed nothing, and the single hit afterwards shows that the same search does find
    // the product once it is accepted.
    EXPECT_TRUE(engine->catalogue().search("signed", 10, SearchCounting::not_counted).empty());
    EXPECT_EQ(
        deliver(*engine, surface, "X-Shopify-Hmac-Sha256: " + sign(kSecret, body) + "\r\n").status,
        "200 OK");
    EXPECT_EQ(engine->catalogue().search("signed", 10, SearchCounting::not_counted).size(), 1u);
  }
}

}  // namespace
}  // namespace vantorell

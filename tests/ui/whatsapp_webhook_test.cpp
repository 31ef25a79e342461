// The WhatsApp webhook's routes on both surfaces: Meta's subscription check, and deliveries
// accepted only with the app secret's signature, which nothing else stands in for (not the
// page token, not a same-site Origin).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_route.h"
#include "ui/hud_routes.h"
#include "ui/hud_state.h"
#include "whatsapp/hub_signature.h"

namespace vantorell {
namespace {

// The port is written out again as 8181 in the Host line of post() and in the page's Origin below,
// so a change here has to be made there too.
constexpr std::uint16_t kPort = 8181;
// Test keys only.
const std::string kAppSecret = "meta-app-secret-test-4d1";
const std::string kVerifyToken = "verify-me-test";

// One text message, "stop", from 919876543210. The last test depends on both: that number is the
// one looked up as opted out, and the single message gives opt_outs 1. The signature covers these
// exact bytes.
const std::string kStop =
    R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"field":"messages",)"
    R"("value":{"messages":[{"from":"919876543210","id":"wamid.B","timestamp":"1750857390",)"
    R"("type":"text","text":{"body":"stop"}}]}}]}]})";

HudResponse route(SuiteEngine& engine, HudState& state, const std::string& raw,
                  HudSurface surface) {
  return testing::run_route(engine, state, parse_hud_request(raw), kPort, surface);
}

// `headers` is either empty or whole lines that each end in CRLF, because Content-Length follows
// it directly. The length is taken from the body, so any body can be posted without counting.
std::string post(const std::string& body, const std::string& headers) {
  return "POST /api/webhooks/whatsapp HTTP/1.1\r\nHost: 127.0.0.1:8181\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Signs the body given here, which need not be the one posted. The refused rows use that to pair a
// good signature with the wrong body.
std::string signed_by(const std::string& secret, const std::string& body) {
  return "X-Hub-Signature-256: " + hub_signature(secret, body) + "\r\n";
}

const std::vector<HudSurface> kSurfaces = {HudSurface::dashboard, HudSurface::webhooks_only};

TEST(WhatsAppRoutes, TheSubscriptionCheckEchoesTheChallengeForOurTokenAlone) {
  const auto engine = create_engine();
  HudState configured(std::nullopt, kWebhookAnswerLimit, true,
                      {.app_secret = kAppSecret, .verify_token = kVerifyToken});
  // The app secret is set and only the verify token is empty, so a refusal here comes from the
  // token alone.
  HudState unset(std::nullopt, kWebhookAnswerLimit, true,
                 {.app_secret = kAppSecret, .verify_token = std::string()});
  struct Row {
    std::string what;
    // A reference: the states must outlive the rows, and rows that name the same state share it.
    HudState& state;
    std::string query;
    std::string status;
  };
  // The last row sends an empty token to a state whose token is empty too. A bare comparison would
  // call them equal, yet the answer must be 403. In the markup row the token and mode are right
  // and the challenge decodes to <b>, so only its content can refuse it.
  const std::vector<Row> rows = {
      {"our token", configured,
       "hub.mode=subscribe&hub.challenge=1158201444&hub.verify_token=" + kVerifyToken, "200 OK"},
      {"another token", configured, "hub.mode=subscribe&hub.challenge=1&hub.verify_token=guess",
       "403 Forbidden"},
      {"another mode", configured,
       "hub.mode=unsubscribe&hub.challenge=1&hub.verify_token=" + kVerifyToken, "403 Forbidden"},
      {"no query", configured, "", "403 Forbidden"},
      {"markup for a challenge", configured,
       "hub.mode=subscribe&hub.challenge=%3Cb%3E&hub.verify_token=" + kVerifyToken,
       "403 Forbidden"},
      {"no token set", unset,
       "hub.mode=subscribe&hub.challenge=1&hub.verify_token=", "403 Forbidden"},
  };
  for (const HudSurface surface : kSurfaces) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what + (surface == HudSurface::dashboard ? " (dashboard)" : " (webhooks)"));
      const HudResponse answer = route(*engine, row.state,
                                       "GET /api/webhooks/whatsapp?" + row.query +
                                           " HTTP/1.1\r\nHost: example.ngrok.app\r\n\r\n",
                                       surface);
      EXPECT_EQ(answer.status, row.status);
      EXPECT_EQ(answer.content_type, "text/plain");
      // Only the "our token" row expects 200, so the body is compared with that row's challenge,
      // 1158201444.
      if (row.status == "200 OK") {
        EXPECT_EQ(answer.body, "1158201444");
        EXPECT_EQ(answer.extra_headers, "X-Content-Type-Options: nosniff\r\n");
      }
    }
  }
}

TEST(WhatsAppRoutes, OnlyADeliverySignedWithTheAppSecretIsKept) {
  for (const HudSurface surface : kSurfaces) {
    SCOPED_TRACE(surface == HudSurface::dashboard ? "dashboard" : "webhooks");
    // A new engine for each surface. The opt-out kept at the end of the dashboard pass would
    // otherwise make the webhooks pass fail its first phone_opted_out check.
    const auto engine = create_engine();
    HudState configured(std::nullopt, kWebhookAnswerLimit, true,
                        {.app_secret = kAppSecret, .verify_token = kVerifyToken});
    // The store's secret set, the app's not: nothing from Meta can be checked.
    HudState no_secret("shopify-secret", kWebhookAnswerLimit, true, {});
    // The token is read from the same state the request goes to, so it is the page's real one and
    // not a made-up value.
    const std::string page = "X-Vantorell-Page-Token: " + configured.page_token() +
                             "\r\nOrigin: http://127.0.0.1:8181\r\n";
    struct Row {
      std::string what;
      HudState& state;
      std::string request;
      std::string status;
    };
    // In the "no app secret set" row the signature is a correct HMAC under the empty key, and it
    // must still be refused. The last row is signed properly, so it gets past 401 and is refused
    // with 400 for its shape.
    const std::vector<Row> refused = {
        {"unsigned", configured, post(kStop, ""), "401 Unauthorized"},
        {"the page's own token", configured, post(kStop, page), "401 Unauthorized"},
        {"signed with another secret", configured, post(kStop, signed_by("guess", kStop)),
         "401 Unauthorized"},
        {"signed for another body", configured, post(kStop, signed_by(kAppSecret, kStop + " ")),
         "401 Unauthorized"},
        {"a Shopify signature", configured,
         post(kStop, "X-Shopify-Hmac-Sha256: " + hub_signature(kAppSecret, kStop) + "\r\n"),
         "401 Unauthorized"},
        {"no app secret set", no_secret, post(kStop, signed_by("", kStop)), "401 Unauthorized"},
        {"signed, but not Meta's shape", configured, post("[]", signed_by(kAppSecret, "[]")),
         "400 Bad Request"},
    };
    for (const Row& row : refused) {
      SCOPED_TRACE(row.what);
      EXPECT_EQ(route(*engine, row.state, row.request, surface).status, row.status);
      // The rows share one engine, so this is asked after each of them: a refused delivery must
      // leave no opt-out behind.
      EXPECT_FALSE(engine->whatsapp().phone_opted_out("919876543210"));
    }
    EXPECT_EQ(route(*engine, configured, post("[]", signed_by(kAppSecret, "[]")), surface).body,
              R"({"error":"the body must be a JSON object"})");

    // Runs after the refusals because it opts the number out, which their checks must not see.
    const HudResponse kept =
        route(*engine, configured, post(kStop, signed_by(kAppSecret, kStop)), surface);
    EXPECT_EQ(kept.status, "200 OK");
    EXPECT_EQ(kept.content_type, "application/json");
    // The number was not opted out in this engine before, so the one opt-out is also the one
    // change.
    EXPECT_EQ(kept.body, R"({"status":"ok","statuses":0,"opt_outs":1,"ignored":0,"changed":1})");
    EXPECT_TRUE(engine->whatsapp().phone_opted_out("919876543210"));
  }
}

}  // namespace
}  // namespace vantorell

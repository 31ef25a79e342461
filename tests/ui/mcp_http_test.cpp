// The MCP endpoint's HTTP rules: who may ask, sessions and their revision, batches, the
// per-request envelope, and the engine it shares with the dashboard.
#include "ui/mcp_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "run_route.h"
#include "ui/hud_state.h"

namespace vantorell {
namespace {

using nlohmann::json;

// Must agree with the 8080 spelled out in the Host and Origin lines below: the own-origin cases
// pass only while the port handed to the endpoint is the one those headers name.
constexpr std::uint16_t kPort = 8080;

// Holds its own copies of the strings, so a test can keep an answer after send() has dropped the
// request, the response and the runtime behind it.
struct Answer {
  std::string status;
  std::string headers;
  std::string body;
};

// An endpoint with its own engine and a clock the test moves.
class Endpoint {
 public:
  // The clock given to the state reads now_ through this object, so an Endpoint has to stay where
  // it was built. Moving now_ forward ages the sessions without waiting.
  explicit Endpoint(std::optional<std::string> token = std::nullopt,
                    std::size_t max_sessions = McpSessionTable::kMaxSessions)
      : state_(
            std::move(token), [this] { return now_; }, max_sessions) {}

  // Each line in head_lines must bring its own CRLF, since only the blank line that ends the head
  // is added here. Request text goes through the real parser and no socket is opened.
  Answer send(const std::string& method, const std::string& head_lines, const std::string& body) {
    const std::string raw =
        method + " /mcp HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + head_lines + "\r\n" + body;
    const HudRequest request = parse_hud_request(raw);
    // A runtime for this one request: run() returns once the coroutine has finished, so the locals
    // that the completion handler captures by reference are still alive when it writes to them.
    asio::io_context runtime;
    HudResponse response;
    std::exception_ptr failure;
    asio::co_spawn(runtime, answer_mcp_http(engine_, state_, request, kPort),
                   [&](std::exception_ptr error, HudResponse answer) {
                     // Kept rather than thrown here, then rethrown after run(), so that a failure
                     // inside the endpoint ends the test with its own error instead of looking
                     // like an empty answer.
                     failure = error;
                     response = std::move(answer);
                   });
    runtime.run();
    if (failure) std::rethrow_exception(failure);
    // Checked for every request sent, refusals included: a 4xx or 503 must leave the connection
    // usable too. The raw request is printed to tell which one broke the rule.
    EXPECT_TRUE(response.keep_alive) << raw;
    return {std::string(response.status), response.extra_headers, response.body};
  }

  Answer post(const json& message, const std::string& head_lines = "") {
    return send("POST", head_lines, message.dump());
  }

  // initialize; the session id, or nothing.
  std::optional<std::string> open(const std::string& version = "2025-11-25") {
    // The status is looked at as well as the header, so a refused initialize gives nothing. The
    // session limit test relies on this to see a full table.
    const Answer answer = post(initialize(version));
    constexpr std::string_view kName = "Mcp-Session-Id: ";
    const std::size_t at = answer.headers.find(kName);
    if (answer.status != "200 OK" || at == std::string::npos) return std::nullopt;
    // A session id is 32 characters long; taking exactly that many leaves out the line end and any
    // header that follows.
    return answer.headers.substr(at + kName.size(), 32);
  }

  // Static and public because some tests need the raw answer to an initialize, its status above
  // all, where open() would give them only an id or nothing.
  static json initialize(const std::string& version) {
    return {{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "initialize"},
            {"params",
             {{"protocolVersion", version},
              {"capabilities", json::object()},
              {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
  }

  std::shared_ptr<SuiteEngine> engine_ = create_engine();
  // Declared before state_, whose clock reads it, so it is set before the state is built and
  // outlives it.
  McpSessionTable::Clock::time_point now_{};
  McpHttpState state_;
};

// Its id, 7, differs from the 1 of initialize, so finding it in an answer shows that the ping
// itself was answered.
const json kPing = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}};

// Ends in CRLF, so further header lines can be appended straight after it.
std::string session_line(const std::string& id) { return "Mcp-Session-Id: " + id + "\r\n"; }

// Two sessions are opened and one is ended before the table runs, so the cases can set a live id
// against one that was valid once.
TEST(McpHttp, SessionRules) {
  Endpoint endpoint;
  const std::optional<std::string> id = endpoint.open("2025-11-25");
  ASSERT_TRUE(id);
  const std::optional<std::string> ended = endpoint.open("2025-11-25");
  ASSERT_TRUE(ended);
  EXPECT_EQ(endpoint.send("DELETE", session_line(*ended), "").status, "200 OK");
  EXPECT_NE(*id, *ended);

  struct Case {
    std::string what;
    std::string method;
    std::string head_lines;
    std::string status;
  };
  // The statuses keep two mistakes apart: 400 when no session is named or the revision is not the
  // session's own, even if supported elsewhere, and 404 when the id named is not open. GET and PUT
  // get 405 even with a live session.
  const std::vector<Case> cases = {
      {"live session", "POST", session_line(*id), "200 OK"},
      {"with its revision", "POST", session_line(*id) + "MCP-Protocol-Version: 2025-11-25\r\n",
       "200 OK"},
      {"another supported revision", "POST",
       session_line(*id) + "MCP-Protocol-Version: 2025-06-18\r\n", "400 Bad Request"},
      {"an unknown revision", "POST", session_line(*id) + "MCP-Protocol-Version: 2099-01-01\r\n",
       "400 Bad Request"},
      {"no session", "POST", "", "400 Bad Request"},
      {"unknown session", "POST", session_line("0123456789abcdef0123456789abcdef"),
       "404 Not Found"},
      {"deleted session", "POST", session_line(*ended), "404 Not Found"},
      {"deleted twice", "DELETE", session_line(*ended), "404 Not Found"},
      {"delete without session", "DELETE", "", "400 Bad Request"},
      {"no event stream", "GET", session_line(*id), "405 Method Not Allowed"},
      {"other method", "PUT", session_line(*id), "405 Method Not Allowed"},
  };
  for (const Case& c : cases) {
    // The ping goes along as the body whatever the method, so a case differs from the others only
    // in its method and header lines.
    const Answer answer = endpoint.send(c.method, c.head_lines, kPing.dump());
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.status == "200 OK") {
      EXPECT_EQ(json::parse(answer.body)["id"], 7) << c.what;
    }
  }
}

// Neither request names a revision in its headers, so the difference can only come from what each
// session agreed to when it was opened. Both live on one endpoint, which shows that the later one
// does not change the earlier.
TEST(McpHttp, SessionsAnswerInTheirOwnRevision) {
  Endpoint endpoint;
  const std::optional<std::string> old_session = endpoint.open("2024-11-05");
  const std::optional<std::string> new_session = endpoint.open("2025-06-18");
  ASSERT_TRUE(old_session && new_session);
  const json list{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};
  const json old_tools = json::parse(endpoint.post(list, session_line(*old_session)).body);
  const json new_tools = json::parse(endpoint.post(list, session_line(*new_session)).body);
  EXPECT_FALSE(old_tools["result"]["tools"][0].contains("title"));
  EXPECT_TRUE(new_tools["result"]["tools"][0].contains("title"));
}

TEST(McpHttp, IdleSessionsExpire) {
  Endpoint endpoint;
  const std::optional<std::string> id = endpoint.open();
  ASSERT_TRUE(id);
  // One minute short of the limit. After the second such step the session is 58 minutes old but
  // only 29 idle, and still answers.
  endpoint.now_ += std::chrono::minutes(29);
  EXPECT_EQ(endpoint.post(kPing, session_line(*id)).status, "200 OK");
  // Each use starts the idle time again.
  endpoint.now_ += std::chrono::minutes(29);
  EXPECT_EQ(endpoint.post(kPing, session_line(*id)).status, "200 OK");
  // Exactly 30 idle minutes is already too long: the limit itself counts as expired.
  endpoint.now_ += std::chrono::minutes(30);
  EXPECT_EQ(endpoint.post(kPing, session_line(*id)).status, "404 Not Found");
}

TEST(McpHttp, AtMostAThousandSessions) {
  Endpoint endpoint;
  std::vector<std::string> ids;
  // The clock stands still while the table fills, so all these sessions share one last use and
  // later expire together.
  for (int i = 0; i < 1000; ++i) {
    const std::optional<std::string> id = endpoint.open();
    ASSERT_TRUE(id) << "session " << i + 1;
    ids.push_back(*id);
  }
  // Posted directly rather than through open(), which would hide the status. The thousand and
  // first is refused with 503 and must not be handed an id.
  const Answer refused = endpoint.post(Endpoint::initialize("2025-11-25"));
  EXPECT_EQ(refused.status, "503 Service Unavailable");
  EXPECT_EQ(refused.headers.find("Mcp-Session-Id"), std::string::npos);
  // The open ones still work, and ending one makes room.
  EXPECT_EQ(endpoint.post(kPing, session_line(ids.front())).status, "200 OK");
  EXPECT_EQ(endpoint.send("DELETE", session_line(ids.front()), "").status, "200 OK");
  // Takes the one place just freed, which fills the table again; the next attempt fails, so ending
  // a session gives back one place and no more.
  EXPECT_TRUE(endpoint.open());
  EXPECT_FALSE(endpoint.open());
  // So do expired ones.
  endpoint.now_ += std::chrono::minutes(30);
  EXPECT_TRUE(endpoint.open());
  // An upper bound, not an exact count: the test leaves open how many expired sessions are cleared
  // when a new one needs room.
  EXPECT_LE(endpoint.state_.sessions.size(), 1000u);
}

// The order of the checks shows in the statuses: a wrong token from a foreign origin is 401, not
// 403, so the token is judged first and the origin only once it has passed.
TEST(McpHttp, WhoMayAsk) {
  struct Case {
    std::string what;
    std::optional<std::string> token;
    std::string head_lines;
    std::string status;
  };
  // Comes after the Host line that send() always writes, and the cases below expect this later one
  // to decide.
  const std::string tunnel = "Host: shop-agent.trycloudflare.com\r\n";
  // The scheme word may be in either case, but the token must match in full: one letter in another
  // case, or only its beginning, is 401. An empty configured token matches nothing, not even an
  // empty one sent.
  const std::vector<Case> cases = {
      {"loopback", std::nullopt, "", "200 OK"},
      {"own origin", std::nullopt, "Origin: http://127.0.0.1:8080\r\n", "200 OK"},
      {"foreign origin", std::nullopt, "Origin: https://evil.example\r\n", "403 Forbidden"},
      {"tunnel host", std::nullopt, tunnel, "403 Forbidden"},
      {"tunnel host, token", "s3cret-token", tunnel + "Authorization: Bearer s3cret-token\r\n",
       "200 OK"},
      // The token proves the agent, not the page a browser shows: another site's page is
      // refused with it too.
      {"foreign origin, token", "s3cret-token",
       "Origin: https://evil.example\r\nAuthorization: bearer s3cret-token\r\n", "403 Forbidden"},
      {"tunnel host, foreign origin, token", "s3cret-token",
       tunnel + "Origin: https://evil.example\r\nAuthorization: Bearer s3cret-token\r\n",
       "403 Forbidden"},
      {"tunnel host, own origin, token", "s3cret-token",
       tunnel + "Origin: http://127.0.0.1:8080\r\nAuthorization: Bearer s3cret-token\r\n",
       "200 OK"},
      {"cross-site fetch, token", "s3cret-token",
       "Sec-Fetch-Site: cross-site\r\nAuthorization: Bearer s3cret-token\r\n", "403 Forbidden"},
      {"foreign referer, token", "s3cret-token",
       "Referer: https://evil.example/page\r\nAuthorization: Bearer s3cret-token\r\n",
       "403 Forbidden"},
      {"foreign origin, wrong token", "s3cret-token",
       "Origin: https://evil.example\r\nAuthorization: Bearer nope\r\n", "401 Unauthorized"},
      {"cross-site fetch", std::nullopt, "Sec-Fetch-Site: cross-site\r\n", "403 Forbidden"},
      {"same-site fetch", std::nullopt, "Sec-Fetch-Site: same-site\r\n", "403 Forbidden"},
      {"same-origin fetch", std::nullopt,
       "Origin: http://127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\n", "200 OK"},
      {"tunnel host, wrong token", "s3cret-token",
       tunnel + "Authorization: Bearer s3cret-tokeN\r\n", "401 Unauthorized"},
      {"tunnel host, token prefix", "s3cret-token", tunnel + "Authorization: Bearer s3cret\r\n",
       "401 Unauthorized"},
      {"tunnel host, no token configured", std::nullopt,
       tunnel + "Authorization: Bearer anything\r\n", "401 Unauthorized"},
      {"empty token configured", "", tunnel + "Authorization: Bearer \r\n", "401 Unauthorized"},
      {"tunnel host, not a bearer", "s3cret-token",
       tunnel + "Authorization: Basic s3cret-token\r\n", "401 Unauthorized"},
      // With a token set, nothing else is proof: not a loopback Host, not our own Origin.
      {"tunnel host, token not sent", "s3cret-token", tunnel, "401 Unauthorized"},
      {"loopback, token not sent", "s3cret-token", "Host: 127.0.0.1:8080\r\n", "401 Unauthorized"},
      {"no host, token not sent", "s3cret-token", "", "401 Unauthorized"},
      {"own origin, token not sent", "s3cret-token",
       "Host: localhost:8080\r\nOrigin: http://127.0.0.1:8080\r\n", "401 Unauthorized"},
      {"loopback, token", "s3cret-token",
       "Host: 127.0.0.1:8080\r\nAuthorization: Bearer s3cret-token\r\n", "200 OK"},
  };
  for (const Case& c : cases) {
    // A new endpoint for each case, because the token is fixed when it is built and the session
    // count below has to start at zero.
    Endpoint endpoint(c.token);
    // An initialize needs no session, so the status reflects only who is asking, and a request
    // wrongly let through would show up in the session table.
    const Answer answer =
        endpoint.send("POST", c.head_lines, Endpoint::initialize("2025-11-25").dump());
    EXPECT_EQ(answer.status, c.status) << c.what;
    // A refused request opens no session.
    EXPECT_EQ(endpoint.state_.sessions.size(), c.status == "200 OK" ? 1u : 0u) << c.what;
  }
}

TEST(McpHttp, EnvelopeRequestsNeedNoSession) {
  Endpoint endpoint;
  // Sent inside the params of each request, this carries the revision and capabilities that a
  // session would otherwise have remembered from its initialize.
  const json meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", json::object()}};
  const Answer found = endpoint.post({{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"method", "server/discover"},
                                      {"params", {{"_meta", meta}}}});
  EXPECT_EQ(found.status, "200 OK");
  EXPECT_EQ(json::parse(found.body)["result"]["resultType"], "complete");
  EXPECT_EQ(endpoint.state_.sessions.size(), 0u);

  // Only the revision changes, so the refusal is due to it alone. It shows twice: as the HTTP
  // status and as a JSON-RPC error in the body.
  json unsupported = meta;
  unsupported["io.modelcontextprotocol/protocolVersion"] = "2027-01-01";
  const Answer refused = endpoint.post({{"jsonrpc", "2.0"},
                                        {"id", 2},
                                        {"method", "server/discover"},
                                        {"params", {{"_meta", unsupported}}}});
  EXPECT_EQ(refused.status, "400 Bad Request");
  EXPECT_EQ(json::parse(refused.body)["error"]["code"], -32022);
}

// The dashboard's figures are the merchant's: an agent inspecting a cart, in a session or
// with its own envelope, gets the assessment and moves no figure.
TEST(McpHttp, ACartInspectedThroughTheDashboardIsAWhatIf) {
  Endpoint endpoint;
  const std::optional<std::string> id = endpoint.open("2025-06-18");
  ASSERT_TRUE(id);
  // Chosen to be rated high risk: had the call been counted, the blocked figure would have moved
  // as well as the intercepted one, so the zeros below mean something.
  const json cart{
      {"name", "shopify_inspect_cart_abandonment"},
      {"arguments", {{"customer_name", "Asha"}, {"phone", "1"}, {"total_price", 9000}}}};
  const Answer in_session =
      endpoint.post({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", cart}},
                    session_line(*id));
  EXPECT_EQ(json::parse(in_session.body)["result"]["structuredContent"]["risk_category"],
            "HIGH_RISK_FRAUD")
      << in_session.body;
  // The same cart with the envelope added and no session line, so both ways in are tried before
  // the figures are read once for the two of them.
  json enveloped = cart;
  enveloped["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                        {"io.modelcontextprotocol/clientCapabilities", json::object()}};
  const Answer alone = endpoint.post(
      {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", enveloped}});
  // A result without isError counts as success; the body is printed when the call failed.
  EXPECT_FALSE(json::parse(alone.body)["result"].value("isError", false)) << alone.body;
  const SuiteFigures figures = endpoint.engine_->figures(WithRecent::yes);
  EXPECT_EQ(figures.total_abandoned_carts_intercepted, 0u);
  EXPECT_EQ(figures.high_risk_cod_blocked, 0u);
  EXPECT_TRUE(figures.recent_assessments.empty());
}

TEST(McpHttp, BatchesOnlyWhereTheRevisionHasThem) {
  Endpoint endpoint;
  // Four entries, three answers: the ping and the tool call get one each, the notification gets
  // none, and the bare 17, which is no message, gets an error without spoiling the rest.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"shopify_suite_status"}},)"
      R"(17])";
  const std::optional<std::string> with = endpoint.open("2025-03-26");
  const std::optional<std::string> without = endpoint.open("2025-06-18");
  ASSERT_TRUE(with && without);

  const Answer answer = endpoint.send("POST", session_line(*with), batch);
  ASSERT_EQ(answer.status, "200 OK");
  const json answers = json::parse(answer.body);
  ASSERT_EQ(answers.size(), 3u) << answers;
  // Answers are expected in the order of their requests, with the notification leaving no gap: the
  // tool call is fourth-to-last in nothing but second in the answers.
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_EQ(answers[2]["error"]["code"], -32700);

  // With notifications alone there is nothing to answer, so the batch gets 202 rather than an
  // empty array.
  const std::string notes = R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])";
  EXPECT_EQ(endpoint.send("POST", session_line(*with), notes).status, "202 Accepted");
  // The very batch that worked above is refused as a whole in the later revision. An empty array
  // is refused even where batches are allowed.
  EXPECT_EQ(endpoint.send("POST", session_line(*without), batch).status, "400 Bad Request");
  EXPECT_EQ(endpoint.send("POST", session_line(*with), "[]").status, "400 Bad Request");
}

TEST(McpHttp, NotificationsAreAcceptedWithoutABody) {
  Endpoint endpoint;
  const std::optional<std::string> id = endpoint.open();
  ASSERT_TRUE(id);
  const Answer answer = endpoint.post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                                      session_line(*id));
  EXPECT_EQ(answer.status, "202 Accepted");
  EXPECT_EQ(answer.body, "");
  // Broken JSON in the same live session is 400, so the 202 above is not given to whatever
  // arrives.
  EXPECT_EQ(endpoint.send("POST", session_line(*id), "{nope").status, "400 Bad Request");
}

// The dashboard and the agent work on one engine: a webhook the store posted is in the very
// next status call.
TEST(McpHttp, SeesTheDashboardsWebhooksAtOnce) {
  Endpoint endpoint;
  HudState hud;
  const std::optional<std::string> id = endpoint.open();
  ASSERT_TRUE(id);
  const json status_call{{"jsonrpc", "2.0"},
                         {"id", 3},
                         {"method", "tools/call"},
                         {"params", {{"name", "shopify_suite_status"}}}};
  // Asks anew at each call, through the agent's session, so the two readings below are taken
  // before and after the webhook.
  const auto carts = [&] {
    const json answer = json::parse(endpoint.post(status_call, session_line(*id)).body);
    return answer["result"]["structuredContent"]["modules"]["cart_cod_interceptor"]
                 ["carts_intercepted"];
  };
  EXPECT_EQ(carts(), 0);
  // Goes to the dashboard's route with its own state; the engine is all it shares with the MCP
  // endpoint, so the count can reach the agent only through it. A webhook with an empty body still
  // counts as one cart.
  const HudResponse posted = testing::run_route(
      *endpoint.engine_, hud,
      parse_hud_request("POST /api/webhooks/cart-abandoned HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                        "Content-Length: 0\r\n\r\n"),
      kPort);
  ASSERT_EQ(posted.status, "200 OK");
  EXPECT_EQ(carts(), 1);
}

}  // namespace
}  // namespace vantorell

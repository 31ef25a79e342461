// One input line in, the exact response line out, on a fresh engine per test.
#include "mcp/mcp_line.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/placeholders.h"
#include "engine/engine.h"
#include "mcp_expect.h"
#include "serve_line.h"

namespace vantorell {
namespace {

using namespace mcp_expect;

using Engine = std::shared_ptr<SuiteEngine>;
using Line = std::optional<std::string>;

// The caller keeps the conversation, so whatever one line sets up in it, such as the revision an
// initialize agrees on, holds for the next line served with the same object.
Line serve(const Engine& engine, McpConversation& conversation, const std::string& line) {
  return testing::serve_line(engine, conversation, line);
}

// A line from a client that never sent initialize.
Line serve(const Engine& engine, const std::string& line) {
  // A new conversation for each call, so no line sees the handshake of another. The engine is the
  // caller's, though, and what the tools record in it adds up across calls; the status test
  // depends on that.
  McpConversation conversation;
  return serve(engine, conversation, line);
}

// One step of a scripted conversation: the raw bytes of the line and the exact bytes expected
// back.
struct Exchange {
  std::string line;
  Line response;  // nothing: no line may be written
};

// Runs the lines in order, as one conversation, on one fresh engine.
void converse(const std::vector<Exchange>& exchanges) {
  // Engine and conversation are shared by all exchanges, so the order of the list matters: a later
  // line can show what an earlier, unanswered one did.
  const Engine engine = create_engine();
  McpConversation conversation;
  for (const Exchange& e : exchanges) {
    // Optionals are compared here, so nullopt matches only a missing response, never an empty
    // string. PrintToString escapes control and non-ASCII bytes, which keeps a failing line of
    // NULs or broken UTF-8 readable in the log.
    EXPECT_EQ(serve(engine, conversation, e.line), e.response)
        << "line: " << ::testing::PrintToString(e.line);
  }
}

// These strings must stay above kDefaultCart, which copies kCodReason while it is itself
// initialised. Globals of one source file are initialised from top to bottom.
const std::string kCodReason = "Payment method is Cash-on-Delivery (Elevated RTO probability)";
const std::string kPhoneReason = "Invalid or truncated mobile phone number";

// What a cart evaluation should report. The score is text so that its decimals are compared as
// written, "40.0" and not 40. The name comes last so that a brace list may leave it out and get
// the name used for a cart without a customer name.
struct Assessment {
  std::string score;
  std::string category;
  std::vector<std::string> reasons;
  std::string action;
  std::string name = "Customer";
};

// Lays the answer out by hand instead of dumping a JSON object, so that member order, two-space
// indentation and number format are all part of what the tests compare.
std::string assessment_text(const Assessment& a) {
  // An empty list stays on one line as "[]"; only a list with reasons is opened up, one reason to
  // a line.
  std::string reasons = "[]";
  if (!a.reasons.empty()) {
    reasons = "[\n";
    for (std::size_t i = 0; i < a.reasons.size(); ++i) {
      // A comma follows each reason but the last. With two reasons, i = 0 tests 1 < 2 and adds
      // one, while i = 1 tests 2 < 2 and adds just the line break.
      reasons += "    " + quote(a.reasons[i]) + (i + 1 < a.reasons.size() ? ",\n" : "\n");
    }
    reasons += "  ]";
  }
  // The name goes in as it is and quote below handles the finished message, so a name with
  // quotation marks, like Asha "A" in the cart test, must not be escaped here as well.
  const std::string message =
      "Hi " + a.name +
      "! We noticed you left items in your cart. Complete your order now and get an instant 10% "
      "prepaid discount: https://" +
      std::string(placeholders::kCheckoutHost) +
      "/checkouts/chk_mcp_eval/recover?discount=TNFLABNKQ39";
  // clang-format off
  return "{\n"
         "  \"checkout_id\": \"chk_mcp_eval\",\n"
         "  \"risk_score_pct\": " + a.score + ",\n"
         "  \"risk_category\": " + quote(a.category) + ",\n"
         "  \"reasons\": " + reasons + ",\n"
         "  \"recommended_action\": " + quote(a.action) + ",\n"
         "  \"whatsapp_recovery_message\": " + quote(message) + "\n"
         "}";
  // clang-format on
}

// The answer for a cart whose arguments are missing, are not an object or have members of the
// wrong type: each such value falls back to its default.
const Assessment kDefaultCart{
    "40.0", "MEDIUM_RISK", {kCodReason}, "TRIGGER_WHATSAPP_OTP_CONFIRMATION"};

// Keeps the hits in the order they were returned, so comparing the ids checks the ranking too.
// Text that is not JSON makes parse throw, which fails the test.
std::vector<std::string> hit_ids(const std::string& search_text) {
  std::vector<std::string> ids;
  for (const auto& hit : nlohmann::json::parse(search_text)) ids.push_back(hit["product"]["id"]);
  return ids;
}

// The text of a tool result line, as a client would take it out.
std::string text_of(const Line& line) {
  if (!line) return "<no response>";
  // at throws when a member is missing, so a protocol error, which has no result, fails the test
  // instead of passing as empty text.
  return nlohmann::json::parse(*line).at("result").at("content").at(0).at("text");
}

// Blank means nothing left after trimming, and such a line gets silence, whereas any other text
// that is not JSON gets a parse error, as "hello" does in the next test.
TEST(McpLine, BlankLinesGetNothing) {
  converse({
      {"", std::nullopt},
      {" ", std::nullopt},
      {" \t \t", std::nullopt},
      {"\r", std::nullopt},
      {"\v\f", std::nullopt},
      {"\u00a0\u3000\u2028\u0085", std::nullopt},  // White_Space beyond ASCII
  });
}

TEST(McpLine, ParseErrorsCarryTheReaderMessageAndNeverTheId) {
  // The length of this line gives the column of the trailing-characters case: ping fills columns 1
  // to size, the space is size + 1, and the second request starts at size + 2.
  const std::string ping = request("1", "ping");
  // Columns start at 1. The half request is 23 bytes long, so its EOF is reported at column 23;
  // with "method":7 appended, the 7 stands at column 34. Lines that do hold a readable id, such as
  // 5, get the same kind of error as those without one.
  converse({
      {"hello", parse_error("expected value at line 1 column 1")},
      {"{}", parse_error("missing field `jsonrpc` at line 1 column 2")},
      // Columns count bytes of the trimmed line.
      {" \t{}\r ", parse_error("missing field `jsonrpc` at line 1 column 2")},
      {"\u3000{}", parse_error("missing field `jsonrpc` at line 1 column 2")},
      {std::string("\0", 1), parse_error("expected value at line 1 column 1")},
      {"\ufeff{}", parse_error("expected value at line 1 column 1")},  // a BOM is no space
      {ping + " " + request("2", "ping"),
       parse_error("trailing characters at line 1 column " + std::to_string(ping.size() + 2))},
      // A request split over two lines.
      {R"({"jsonrpc":"2.0","id":1)",
       parse_error("EOF while parsing an object at line 1 column 23")},
      {R"(,"method":"ping"})", parse_error("expected value at line 1 column 1")},
      {R"({"jsonrpc":"2.0","id":5,"method":7})",
       parse_error("invalid type: integer `7`, expected a string at line 1 column 34")},
      {R"({"jsonrpc":"2.0","id":5})", parse_error("missing field `method` at line 1 column 24")},
      {R"({"id":5,"jsonrpc":"2.0","method":"ping","id":6})",
       parse_error("duplicate field `id` at line 1 column 44")},
      {"5",
       parse_error("invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1")},
      {R"(["2.0",1])",
       parse_error("invalid length 2, expected struct JsonRpcRequest with 4 elements "
                   "at line 1 column 9")},
      {R"(["2.0",1,"ping",null,5])", parse_error("trailing characters at line 1 column 22")},
      {R"({jsonrpc:"2.0"})", parse_error("key must be a string at line 1 column 2")},
      // The line after a bad one is served as usual.
      {ping, result("1", "{}")},
  });
}

TEST(McpLine, LineThatIsNotUtf8GetsAParseErrorAndTheConversationGoesOn) {
  // Text that is not UTF-8 gets this one message, without line or column, whether the bad bytes
  // stand alone, between spaces or inside a string value. The pings with ids 1 and 3 show that the
  // lines after it are served normally.
  const std::string error = parse_error("line is not valid UTF-8");
  converse({
      {"\xff", error},
      {request("1", "ping"), result("1", "{}")},
      {"  \xc3\x28  ", error},  // broken sequence
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","x":")"
       "\xed\xa0\x80\"}",
       error},               // surrogate
      {"\xc0\xaf", error},   // overlong
      {"{\xe2\x82", error},  // cut at the end
      {request("3", "ping"), result("3", "{}")},
  });
}

TEST(McpLine, EchoesIdsInTheirGenericForm) {
  // The id as JSON source in the request, and the JSON text expected in the response. The two
  // differ where parsing and writing normalise the value.
  struct Case {
    std::string id;
    std::string echoed;
  };
  // Whole numbers stay exact up to 18446744073709551615, the largest unsigned 64-bit value; one
  // more becomes a double. An exponent also makes a double, so 1e2 returns as 100.0, and -0
  // returns as -0.0. Object keys come back sorted at every depth. Escapes that are not needed are
  // dropped, while the control character keeps its own.
  const Case cases[] = {
      {"7", "7"},
      {"0", "0"},
      {R"("")", R"("")"},
      {R"("a")", R"("a")"},
      {"-1", "-1"},
      {"1e2", "100.0"},
      {"1.5", "1.5"},
      {"-0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"true", "true"},
      {"null", "null"},
      {"[1,2]", "[1,2]"},
      {"[]", "[]"},
      {R"({"n":1})", R"({"n":1})"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({ "z" : [ {"y":1,"x":2} ] })", R"({"z":[{"x":2,"y":1}]})"},
      {R"("\u00e9\/\u0001")", "\"\u00e9/\\u0001\""},
  };
  const Engine engine = create_engine();
  for (const Case& c : cases) {
    // Each id is sent twice, once for a result and once for an error, since both kinds of response
    // have to echo it in the same form.
    EXPECT_EQ(serve(engine, request(c.id, "ping")), result(c.echoed, "{}")) << "id: " << c.id;
    EXPECT_EQ(serve(engine, request(c.id, "nope")), method_not_found(c.echoed)) << "id: " << c.id;
  }
}

TEST(McpLine, ServesTheHandshakeAndTheToolList) {
  // A request may also be an array, read by position as version, id, method, params. The value of
  // jsonrpc is not checked, unknown members are ignored, and params of the wrong type do not stop
  // an initialize. Method names are matched with their case, so "Ping" is not found.
  converse({
      {request("1", "initialize"), result("1", kServerDescription)},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       result("2", kServerDescription)},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":"x"})",
       result("3", kServerDescription)},
      {request("4", "tools/list"), result("4", kToolList)},
      {R"(["2.0",5,"tools/list",[1]])", result("5", kToolList)},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping","extra":{"deep":[1]}})",
       result(R"("a")", "{}")},
      {request("6", "Ping"), method_not_found("6")},
      {request("7", "tools/List"), method_not_found("7")},
      {request("8", "resources/list"), method_not_found("8")},
      {request("9", "notifications/initialized"), method_not_found("9")},
  });
}

TEST(McpLine, NotificationsAreServedButNeverAnswered) {
  // Only the absence of an id makes a notification. "ID" in capitals is an unknown member, so that
  // line stays unanswered, while an explicit null id, in object or array form, gets an answer with
  // id null.
  converse({
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/list","params":null,"ID":1})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"shopify_inspect_cart_abandonment"}})",
       std::nullopt},
      // A null id is still an id.
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})",
       method_not_found("null")},
      {R"(["2.0",null,"notifications/initialized",null])", method_not_found("null")},
      // A line that does not parse cannot be known to be a notification.
      {R"({"method":"notifications/initialized"})",
       parse_error("missing field `jsonrpc` at line 1 column 38")},
      // The unanswered tool call above did run.
      {call_tool("1", "shopify_suite_status", "{}"), tool_text("1", status_overview(1, 0, 0, 0))},
  });
}

TEST(McpTools, UnknownToolsAreToolFailures) {
  // The raw params of a tools/call and the failure text expected for them.
  struct Case {
    std::string params;  // empty: no params member
    std::string text;
  };
  // Missing, null or non-object params, and a name that is not a string, all count as an empty
  // tool name. A given name is compared and reported exactly: neither its case nor a trailing
  // space is adjusted.
  const Case cases[] = {
      {R"({"name":"nope"})", "Unknown tool: nope"},
      {"", "Unknown tool: "},
      {"null", "Unknown tool: "},
      {"{}", "Unknown tool: "},
      {R"("shopify_suite_status")", "Unknown tool: "},
      {R"(["shopify_suite_status"])", "Unknown tool: "},
      {R"({"name":7})", "Unknown tool: "},
      {R"({"name":"Shopify_Suite_Status"})", "Unknown tool: Shopify_Suite_Status"},
      {R"({"name":"shopify_suite_status "})", "Unknown tool: shopify_suite_status "},
      {R"({"name":"say \"hi\"\n"})", "Unknown tool: say \"hi\"\n"},
  };
  const Engine engine = create_engine();
  for (const Case& c : cases) {
    // Leaving params out and sending {} are different requests, so the empty string stands for the
    // first and "{}" is a case of its own.
    const std::string line = c.params.empty() ? request("1", "tools/call") : call("1", c.params);
    EXPECT_EQ(serve(engine, line), tool_failure("1", c.text)) << "line: " << line;
  }
}

TEST(McpTools, StatusCountsWhatTheEngineHolds) {
  // Each line below is served in a conversation of its own, so the counts can only carry over
  // through this engine.
  const Engine engine = create_engine();
  const std::string status = call_tool("1", "shopify_suite_status", "{}");
  EXPECT_EQ(serve(engine, status), tool_text("1", status_overview(0, 0, 0, 0)));

  // The default cart comes out as medium risk and the one for 5000 as high risk, which is why the
  // first two figures below become 2 and 1.
  serve(engine, call_tool("2", "shopify_inspect_cart_abandonment", "{}"));
  serve(engine, call_tool("3", "shopify_inspect_cart_abandonment", R"({"total_price":5000})"));
  serve(engine, call_tool("4", "shopify_backup_store", R"({"domain":"demo-store.in"})"));
  // The search is served but leaves its counter at 0. The fourth figure is the one snapshot taken
  // just before.
  serve(engine, call_tool("5", "shopify_search_products", R"({"query":"headphones"})"));
  EXPECT_EQ(serve(engine, status), tool_text("1", status_overview(2, 1, 0, 1)));

  // Only the dashboard counts searches; the tool reports whatever the counter holds.
  for (int i = 0; i < 41; ++i) engine->catalogue().search("bottle", 10, SearchCounting::counted);
  // The 41 searches made directly on the catalogue now show, next to the unchanged counts.
  // Arguments that are a string do not disturb a tool that needs none.
  EXPECT_EQ(
      serve(
          engine,
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"shopify_suite_status","arguments":"x"}})"),
      tool_text("1", status_overview(2, 1, 41, 1)));
}

TEST(McpTools, CartEvaluationScoresTheSimulatedCheckout) {
  struct Case {
    // JSON source for the arguments member, which need not be an object.
    std::string arguments;  // empty: no arguments member
    Assessment expected;
  };
  // Cash on delivery alone scores 40.0. A total of 5000 brings it to 75.0 and a bad phone number
  // to 70.0, while a prepaid cart stays at 15.0 even for 100000. In the last case the empty
  // strings are values and not missing members: the empty phone counts as invalid, and the empty
  // name is kept instead of "Customer".
  const Case cases[] = {
      {"", kDefaultCart},
      {"{}", kDefaultCart},
      {R"("x")", kDefaultCart},
      {"[1]", kDefaultCart},
      {R"({"total_price":"5000","customer_name":7,"phone":12345,"payment_gateway":null})",
       kDefaultCart},
      {R"({"total_price":5000})",
       {"75.0",
        "HIGH_RISK_FRAUD",
        {kCodReason, "High-value COD order (\u20b95000 exceeds safe threshold \u20b93,500)"},
        "CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK"}},
      {R"({"phone":"12345"})",
       {"70.0",
        "HIGH_RISK_FRAUD",
        {kCodReason, kPhoneReason},
        "CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK"}},
      {R"({"customer_name":"Asha \"A\"","payment_gateway":"prepaid","total_price":100000})",
       {"15.0", "LOW_RISK_SAFE", {}, "APPROVE_AUTOMATED_DISPATCH", "Asha \"A\""}},
      {R"({"customer_name":"","payment_gateway":"Cash","phone":"","total_price":1000.5})",
       {"70.0",
        "HIGH_RISK_FRAUD",
        {kCodReason, kPhoneReason},
        "CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK",
        ""}},
  };
  // One engine for all cases: an assessment must not depend on the carts evaluated before it.
  const Engine engine = create_engine();
  for (const Case& c : cases) {
    const std::string params =
        R"({"name":"shopify_inspect_cart_abandonment")" +
        (c.arguments.empty() ? std::string() : R"(,"arguments":)" + c.arguments) + "}";
    EXPECT_EQ(serve(engine, call("1", params)), tool_text("1", assessment_text(c.expected)))
        << "arguments: " << c.arguments;
  }
}

TEST(McpTools, SearchWritesTheHitsPretty) {
  // The whole text is spelled out so that indentation, member order and the ".0" of whole prices
  // are checked as well. The query that yields it, "headphon", is an incomplete word, hence
  // is_typo_match is true.
  const std::string headphones =
      "[\n"
      "  {\n"
      "    \"product\": {\n"
      "      \"id\": \"prod_001\",\n"
      "      \"title\": \"Active Noise-Cancelling Wireless Headphones Pro\",\n"
      "      \"handle\": \"anc-wireless-headphones-pro\",\n"
      "      \"category\": \"Audio & Electronics\",\n"
      "      \"price\": 4999.0,\n"
      "      \"compare_at_price\": 7999.0,\n"
      "      \"in_stock\": true,\n"
      "      \"image_url\": \"https://" +
      std::string(placeholders::kImageCdnHost) +
      "/s/files/1/products/headphones.webp\"\n"
      "    },\n"
      "    \"score\": 3.0,\n"
      "    \"is_typo_match\": true\n"
      "  }\n"
      "]";
  converse({
      {call_tool("1", "shopify_search_products", R"({"query":"headphon"})"),
       tool_text("1", headphones)},
      {call_tool("2", "shopify_search_products", R"({"query":"headphones","limit":0})"),
       tool_text("2", "[]")},
      {call_tool("3", "shopify_search_products", R"({"query":"ab"})"), tool_text("3", "[]")},
  });
}

TEST(McpTools, SearchArgumentsFallBackToDefaults) {
  struct Case {
    std::string arguments;
    std::vector<std::string> ids;
  };
  // "wireles sneakers" ranks prod_002 (10.0) before prod_001 (6.0), so a limit of one shows.
  const std::vector<std::string> both = {"prod_002", "prod_001"};
  // Only a non-negative JSON integer is taken as the limit. A string, a boolean, null, -1, and
  // also 1.0 and 1e0 fall back to the default and show both hits. The largest unsigned 64-bit
  // value must not wrap round to a small limit. Without a string query there are no hits.
  const Case cases[] = {
      {R"({"query":"wireles sneakers"})", both},
      {R"({"query":"wireles sneakers","limit":1})", {"prod_002"}},
      {R"({"query":"wireles sneakers","limit":0})", {}},
      {R"({"query":"wireles sneakers","limit":18446744073709551615})", both},
      {R"({"query":"wireles sneakers","limit":"1"})", both},
      {R"({"query":"wireles sneakers","limit":1.0})", both},
      {R"({"query":"wireles sneakers","limit":1e0})", both},
      {R"({"query":"wireles sneakers","limit":-1})", both},
      {R"({"query":"wireles sneakers","limit":true})", both},
      {R"({"query":"wireles sneakers","limit":null})", both},
      {R"({"query":["wireless"]})", {}},
      {R"({"limit":1})", {}},
      {R"("wireless")", {}},
  };
  const Engine engine = create_engine();
  for (const Case& c : cases) {
    const Line line = serve(engine, call_tool("1", "shopify_search_products", c.arguments));
    EXPECT_EQ(hit_ids(text_of(line)), c.ids) << "arguments: " << c.arguments;
  }
  // Search calls leave the dashboard's counter alone.
  EXPECT_EQ(serve(engine, call_tool("1", "shopify_suite_status", "{}")),
            tool_text("1", status_overview(0, 0, 0, 0)));
}

// Computes the digest independently of the tool, as lower-case hex. The length is passed
// explicitly, so the bytes need no terminator.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    // The high half comes first: a byte 0x3a gives index 3, then index 10, and so "3a".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

std::string regex_escape(const std::string& text) {
  // The characters with a meaning in ECMAScript regular expressions. Unescaped, the dots in
  // "a.b.c" would match any character and let a wrong domain through.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\-])");
  // In the replacement, $& stands for the matched character and the backslash for itself, so "a.b"
  // becomes "a\.b".
  return std::regex_replace(text, special, R"(\$&)");
}

TEST(McpTools, SnapshotFingerprintsTheToolsPayload) {
  const std::string default_domain(placeholders::kDefaultStoreDomain);
  struct Case {
    std::string arguments;
    std::string domain;
  };
  // A domain that is not a string, no domain at all and arguments that are not an object each lead
  // to the default domain. An empty string does not; it is refused further down.
  const Case cases[] = {
      {R"({"domain":"demo-store.in"})", "demo-store.in"},
      {R"({"domain":"a.b.c"})", "a.b.c"},
      {R"({"domain":7})", default_domain},
      {"{}", default_domain},
      {R"("x")", default_domain},
  };
  const Engine engine = create_engine();
  for (const Case& c : cases) {
    // The size and the hash in the answer are those of this text, so both are derived from the
    // domain here instead of being written into the cases.
    const std::string payload = "AUTOMATED_MCP_STORE_SNAPSHOT_" + c.domain;
    std::string id_domain = c.domain;
    // In the snapshot id the dots become underscores, as in a_b_c, while store_domain keeps them.
    std::replace(id_domain.begin(), id_domain.end(), '.', '_');
    // A pattern is needed because the number in the id and the creation time change with each run.
    // The fraction of a second may be absent or have 3, 6 or 9 digits, and the offset is always
    // written as +00:00.
    const std::regex expected(
        "\\{\n"
        "  \"snapshot_id\": \"snap_store_" +
        regex_escape(id_domain) +
        "_[0-9]+\",\n"
        "  \"store_domain\": \"" +
        regex_escape(c.domain) +
        "\",\n"
        "  \"total_products_backed_up\": 3,\n"
        "  \"total_orders_backed_up\": 0,\n"
        "  \"archive_size_bytes\": " +
        std::to_string(payload.size()) +
        ",\n"
        "  \"sha256_hash\": \"" +
        sha256_hex(payload) +
        "\",\n"
        "  \"created_at\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
        "(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00\",\n"
        "  \"total_checkouts_backed_up\": 0,\n"
        "  \"total_assessments_backed_up\": 0,\n"
        "  \"encrypted\": false,\n"
        "  \"location\": \"\",\n"
        "  \"status\": \"NOTHING STORED: [^\"]+\"\n"
        "\\}");
    const Line line = serve(engine, call_tool("1", "shopify_backup_store", c.arguments));
    // regex_match has to cover the whole text, so an additional or missing member fails too.
    EXPECT_TRUE(std::regex_match(text_of(line), expected))
        << "arguments: " << c.arguments << "\ngot: " << line.value_or("<no response>");
  }
  // 29 bytes of prefix and 13 of domain.
  EXPECT_EQ(
      nlohmann::json::parse(text_of(serve(engine, call_tool("1", "shopify_backup_store",
                                                            R"({"domain":"demo-store.in"})"))))
          .at("archive_size_bytes"),
      42);
  // A domain that is not a store's is the tool's error, and nothing is recorded.
  for (const char* arguments :
       {R"({"domain":""})", R"({"domain":"demo-store"})", R"({"domain":"not a domain.in"})"}) {
    const Line line = serve(engine, call_tool("1", "shopify_backup_store", arguments));
    // value_or keeps a missing response from being dereferenced in this check and makes it fail
    // instead.
    EXPECT_NE(line.value_or("").find(R"("isError":true)"), std::string::npos) << arguments;
    EXPECT_NE(line.value_or("").find("store domain"), std::string::npos) << *line;
  }
  // The five cases and the additional demo-store.in snapshot make 6; the three refused domains add
  // nothing.
  EXPECT_EQ(serve(engine, call_tool("1", "shopify_suite_status", "{}")),
            tool_text("1", status_overview(0, 0, 0, std::size(cases) + 1)));
}

}  // namespace
}  // namespace vantorell

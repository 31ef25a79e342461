// What differs between protocol revisions: the handshake's choice, the tool list's metadata,
// structured results, argument checking and the per-request envelope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/money.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "engine/engine.h"
#include "mcp/mcp_dispatch.h"
#include "mcp/protocol_revisions.h"
#include "mcp_expect.h"
#include "rto/order.h"
#include "serve_line.h"
#include "store/ledger.h"

namespace vantorell {
namespace {

using nlohmann::json;

// One client's lines against one engine, answers parsed.
class Client {
 public:
  // Returns the raw response, for tests that compare bytes or expect something other than a
  // well-formed answer.
  std::optional<std::string> line(const std::string& text) {
    return testing::serve_line(engine_, conversation_, text);
  }

  // Returns the whole response object, so callers choose between "result" and "error" themselves.
  // Ids count up from 1 for each client.
  json ask(const std::string& method, json params = nullptr) {
    json request{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}};
    // A null params leaves the member out altogether; to send empty params, pass json::object().
    if (!params.is_null()) request["params"] = std::move(params);
    const std::optional<std::string> answer = line(request.dump());
    EXPECT_TRUE(answer.has_value()) << request.dump();
    // The check above is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. Without an answer the caller gets a null value, on which its own checks
    // fail.
    return answer ? json::parse(*answer) : json();
  }

  // initialize with the given protocolVersion; nothing: no version asked.
  json initialize(std::optional<std::string> version) {
    json params{{"capabilities", json::object()},
                {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    // Without a version the member is absent rather than null, which is the case where the server
    // picks the revision on its own.
    if (version) params["protocolVersion"] = *version;
    return ask("initialize", params);
  }

  // Arguments are always sent, even when they are null or an array; a call without the member has
  // to go through ask.
  json call(const std::string& tool, json arguments) {
    return ask("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
  }

  // Public so that tests can put orders and checkouts straight into the engine and read its
  // figures without going through a tool.
  std::shared_ptr<SuiteEngine> engine_ = create_engine();

 private:
  // Holds the agreed revision from one line to the next. A test that moves on to another revision
  // therefore makes a new client, which also brings a new engine.
  McpConversation conversation_;
  int next_id_ = 1;
};

const json kEnvelope = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                        {"io.modelcontextprotocol/clientCapabilities", json::object()}};

// Takes params by value and returns them with the envelope added, so neither the caller's object
// nor kEnvelope changes. A _meta already in params is replaced, and the version may be one the
// server does not support.
json with_envelope(json params, const std::string& version = "2026-07-28") {
  params["_meta"] = kEnvelope;
  params["_meta"]["io.modelcontextprotocol/protocolVersion"] = version;
  return params;
}

TEST(McpRevisions, InitializeAgreesOnTheAskedRevisionElseTheNewest) {
  struct Case {
    std::optional<std::string> asked;
    std::string agreed;
  };
  // No version at all yields the oldest revision, while a version the server does not know yields
  // the newest. Names are matched exactly, so "2025-11-25 " with its trailing space and the empty
  // string both count as unknown.
  const std::vector<Case> cases = {
      {std::nullopt, "2024-11-05"}, {"2024-11-05", "2024-11-05"},  {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},  {"2026-07-28", "2026-07-28"},
      {"2099-01-01", "2026-07-28"}, {"2025-11-25 ", "2026-07-28"}, {"", "2026-07-28"},
  };
  for (const Case& c : cases) {
    // A new client for each case, so that each handshake is the first request of its conversation.
    Client client;
    const json answer = client.initialize(c.asked);
    EXPECT_EQ(answer["result"]["protocolVersion"], c.agreed) << c.asked.value_or("(none)");
    // The server's title comes with tool metadata.
    EXPECT_EQ(answer["result"]["serverInfo"].contains("title"),
              mcp_traits(*find_mcp_revision(c.agreed)).tool_metadata)
        << c.agreed;
  }
}

TEST(McpRevisions, TheOldestRevisionKeepsTodaysBytes) {
  // This test goes through line and not ask, because parsing would hide a change in member order
  // or spacing.
  Client client;
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";
  EXPECT_EQ(client.line(init), mcp_expect::result("1", mcp_expect::kServerDescription));
  EXPECT_EQ(client.line(mcp_expect::request("2", "tools/list")),
            mcp_expect::result("2", mcp_expect::kToolList));
  EXPECT_EQ(client.line(mcp_expect::call_tool("3", "nope", "{}")),
            mcp_expect::tool_failure("3", "Unknown tool: nope"));
}

TEST(McpRevisions, ToolListCarriesMetadataFromTheRevisionThatHasIt) {
  for (const McpRevisionTraits& row : kMcpRevisions) {
    if (row.per_request_envelope) continue;  // no initialize there; see the envelope test
    Client client;
    client.initialize(std::string(row.name));
    const json list = client.ask("tools/list")["result"];
    // The listings over the live data are offered from tool metadata on; older lists stay as
    // they were.
    ASSERT_EQ(list["tools"].size(), row.tool_metadata ? 10u : 4u) << row.name;
    // Title, output schema and annotations come together: a tool has all of them from the first
    // revision with tool metadata on, and before that neither a title nor an output schema.
    for (const json& tool : list["tools"]) {
      const std::string name = tool["name"];
      EXPECT_EQ(tool.contains("title"), row.tool_metadata) << row.name << " " << name;
      EXPECT_EQ(tool.contains("outputSchema"), row.tool_metadata) << row.name << " " << name;
      if (!row.tool_metadata) continue;
      EXPECT_EQ(tool["outputSchema"]["type"], "object") << name;
      const json& hints = tool["annotations"];
      // These two tools record something, an assessment and a snapshot, so they must not claim to
      // be read-only. Neither replaces what is there, hence the destructive hint is false below.
      const bool reads_only =
          name != "shopify_inspect_cart_abandonment" && name != "shopify_backup_store";
      EXPECT_EQ(hints["readOnlyHint"], reads_only) << name;
      EXPECT_EQ(hints["openWorldHint"], false) << name;
      if (!reads_only) {
        EXPECT_EQ(hints["destructiveHint"], false) << name;
      }
    }
    // Relies on the search tool being second in the list. Its limit is described as a plain number
    // in the older lists and as an integer with a minimum from tool metadata on.
    const json& limit = list["tools"][1]["inputSchema"]["properties"]["limit"];
    EXPECT_EQ(limit["type"], row.tool_metadata ? "integer" : "number") << row.name;
    EXPECT_EQ(limit.contains("minimum"), row.tool_metadata) << row.name;
  }
}

// A few COD and prepaid orders, one of them returned; the rules score them (no model trained):
// COD above 3500 is high, COD below it medium, prepaid low.
void place_orders(SuiteEngine& engine) {
  struct Placed {
    const char* id;
    const char* gateway;
    const char* total;
  };
  // Phone, pincode and item count are the same for all five, so the band depends only on gateway
  // and total. By the rules 1, 3 and 5 are high, 2 is medium and 4 is low.
  const std::vector<Placed> placed = {
      {"1", "Cash on Delivery (COD)", "5000"},
      {"2", "Cash on Delivery (COD)", "900"},
      {"3", "cod", "4200"},
      {"4", "Razorpay", "5000"},
      {"5", "Cash on Delivery (COD)", "3600"},
  };
  std::vector<OrderEvent> events;
  // Each order is one second later than the one before. Listings run from the newest, so the high
  // ones come out as #1005, #1003, #1001.
  std::int64_t created_at = 1'780'000'000;
  for (const Placed& p : placed) {
    ShopOrder order;
    order.id = p.id;
    order.name = "#100" + std::string(p.id);
    order.created_at = created_at++;
    order.currency = "INR";
    // Dereferenced without a check: the totals are literals from the table above and have to stay
    // valid amounts.
    order.total = *parse_money(p.total);
    order.gateways = {p.gateway};
    order.phone = "+91 98765 43210";
    order.pincode = "110094";
    order.items = 1;
    events.emplace_back(std::move(order));
  }
  // The outcome refers to order 3 by its id and follows the orders in the same batch.
  events.emplace_back(ReportedOutcome{"3", OrderOutcome::rto});
  // A failed ASSERT leaves only this function, not the test that called it; the test goes on,
  // already marked as failed.
  ASSERT_TRUE(engine.orders().import(std::move(events)));
}

// The first place where `value` does not fit `schema`, or nothing when it fits. Knows the
// keywords the tool schemas use and refuses any other, so that a schema this cannot judge
// never passes unread.
std::optional<std::string> misfit(const json& schema, const json& value, const std::string& at) {
  // Keywords are checked before anything else, so an unknown one is reported even when the value
  // would fit the rest. Nested schemas are checked as the value reaches them: an items schema is
  // not looked at for an empty array.
  for (const auto& [keyword, _] : schema.items()) {
    static const std::vector<std::string> kKnown = {
        "type",    "anyOf",      "enum", "properties", "required", "items", "additionalProperties",
        "minimum", "description"};
    if (std::find(kKnown.begin(), kKnown.end(), keyword) == kKnown.end()) {
      return at + ": the schema has a keyword this check does not know: " + keyword;
    }
  }
  // With anyOf the branches alone decide, as both ways out of this block return. For a
  // string-or-null schema and the value null, the first branch reports a misfit, the second does
  // not, and the value fits.
  if (schema.contains("anyOf")) {
    for (const json& branch : schema["anyOf"]) {
      if (!misfit(branch, value, at)) return std::nullopt;
    }
    return at + ": fits no branch of " + schema["anyOf"].dump() + ": " + value.dump();
  }
  if (schema.contains("type")) {
    const std::string type = schema["type"];
    // "number" takes whole numbers too, while "integer" goes by how the value is stored, so 1.5 is
    // refused and so is a 3.0 held as a double. A type name not listed here fits nothing.
    const bool fits = type == "string"    ? value.is_string()
                      : type == "number"  ? value.is_number()
                      : type == "integer" ? value.is_number_integer()
                      : type == "boolean" ? value.is_boolean()
                      : type == "array"   ? value.is_array()
                      : type == "object"  ? value.is_object()
                      : type == "null"    ? value.is_null()
                                          : false;
    if (!fits) return at + ": is not " + type + ": " + value.dump();
  }
  if (schema.contains("enum") &&
      std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
    return at + ": is none of " + schema["enum"].dump() + ": " + value.dump();
  }
  // The minimum itself is allowed. Values that are not numbers are left to the type check above.
  if (schema.contains("minimum") && value.is_number() && value < schema["minimum"]) {
    return at + ": is below " + schema["minimum"].dump();
  }
  if (value.is_object()) {
    // value hands back an empty array when the keyword is absent, so a schema without required
    // demands nothing. A required member that is present but null passes here and is judged by its
    // own schema below.
    const json required = schema.value("required", json::array());
    for (const json& member : required) {
      if (!value.contains(member)) return at + ": lacks " + member.get<std::string>();
    }
    // A named copy, because member_schema points into it while the loop runs.
    const json properties = schema.value("properties", json::object());
    for (const auto& [name, member] : value.items()) {
      // A member listed under properties is held to that schema, any other to
      // additionalProperties. When the schema has neither for it, the member is skipped.
      const json* member_schema = properties.contains(name) ? &properties[name]
                                  : schema.contains("additionalProperties")
                                      ? &schema["additionalProperties"]
                                      : nullptr;
      if (member_schema == nullptr) continue;
      // The path grows with each level, so a report reads like "shopify_rto_model.holdout.orders:
      // ..." and leads straight to the member. The first misfit ends the search.
      if (auto failed = misfit(*member_schema, member, at + "." + name)) return failed;
    }
  }
  if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto failed = misfit(schema["items"], value[i], at + "[" + std::to_string(i) + "]")) {
        return failed;
      }
    }
  }
  return std::nullopt;
}

// A request's result in `row`'s revision: after an initialize (the client's first request),
// or in the per-request envelope.
json ask_in(Client& client, const McpRevisionTraits& row, const std::string& method,
            json params = json::object()) {
  // Here each request names its own revision, so no initialize is needed. In the other revisions
  // the caller must have sent one for this row already; nothing here checks that.
  if (row.per_request_envelope) {
    return client.ask(method, with_envelope(std::move(params), std::string(row.name)))["result"];
  }
  // An answer that is a protocol error has no result, and the caller then gets null.
  return client.ask(method, std::move(params))["result"];
}

// An open checkout as a store's webhook leaves it, with the times and links it lacks null.
void open_checkout(SuiteEngine& engine) {
  CheckoutFacts facts;
  // The token and the cart's checkout_id are given the same value, so the event and its cart name
  // one checkout.
  facts.token = "chk_open_1";
  facts.cart.checkout_id = "chk_open_1";
  facts.cart.customer_name = "Asha";
  // The total is held twice, as a double in the cart and as an exact amount in the facts; the two
  // should agree.
  facts.cart.total_price = 1299.0;
  facts.total_price = *parse_money("1299.00");
  facts.currency = "INR";
  // receive_event reports through a callback, and the promise turns that into something this
  // function can wait for. The callback may hold a reference to it because the function does not
  // go on before the result has arrived.
  std::promise<StoreResult<std::string>> stored;
  engine.checkouts().receive_event(facts, "", 1'780'000'000, [&](StoreResult<std::string> r) {
    stored.set_value(std::move(r));
  });
  // get blocks until the event is stored, so the listing that follows is sure to find the
  // checkout. The ASSERT then requires that storing succeeded.
  ASSERT_TRUE(stored.get_future().get());
}

// In every revision that has output schemas, each tool's structured result is the object its
// text holds and fits the tool's output schema as a whole, nulls included.
TEST(McpRevisions, StructuredContentIsTheTextsObjectAndFitsItsSchema) {
  // Several tools appear more than once, with and without filters or optional arguments, because
  // the shape of the answer may differ: a page with a cursor and one without, a score with a phone
  // number and one without.
  const std::vector<std::pair<std::string, json>> calls = {
      {"shopify_suite_status", json::object()},
      {"shopify_search_products", {{"query", "headphon"}, {"limit", 2}}},
      {"shopify_search_products", {{"query", "headphon"}, {"offset", 0}}},
      {"shopify_inspect_cart_abandonment", {{"customer_name", "Asha"}, {"total_price", 5000}}},
      {"shopify_backup_store", {{"domain", "demo.myshopify.com"}}},
      {"shopify_list_assessments", {{"limit", 1}}},
      {"shopify_list_assessments", {{"limit", 500}}},
      {"shopify_list_abandoned_checkouts", {{"state", "open"}, {"limit", 500}}},
      {"shopify_list_abandoned_checkouts", {{"state", "closed"}}},
      {"shopify_recovery_analytics", json::object()},
      {"shopify_list_risky_orders", {{"limit", 1}}},
      {"shopify_list_risky_orders", {{"band", "low"}, {"cod", false}}},
      {"shopify_rto_model", json::object()},
      {"shopify_score_order", {{"total_price", 1200}}},
      {"shopify_score_order", {{"total_price", 1200}, {"phone", "9876543210"}}},
  };
  for (const McpRevisionTraits& row : kMcpRevisions) {
    if (!row.tool_metadata) continue;
    SCOPED_TRACE(std::string(row.name));
    // A new engine for each revision, so the assessments and snapshots made by these calls do not
    // pile up from one revision to the next.
    Client client;
    place_orders(*client.engine_);
    open_checkout(*client.engine_);
    if (!row.per_request_envelope) client.initialize(std::string(row.name));
    // Output schemas by tool name, taken from the list this same revision serves, so each answer
    // is judged by what its client was told.
    json schemas;
    // Kept whole: a range over a member of a temporary would outlive the temporary.
    const json listed = ask_in(client, row, "tools/list");
    for (const json& tool : listed["tools"]) {
      schemas[tool["name"].get<std::string>()] = tool["outputSchema"];
    }
    for (const auto& [tool, arguments] : calls) {
      const json result =
          ask_in(client, row, "tools/call", {{"name", tool}, {"arguments", arguments}});
      ASSERT_EQ(result["content"].size(), 1u) << tool << " " << result;
      ASSERT_FALSE(result.contains("isError")) << tool << " " << result;
      const json text = json::parse(result["content"][0]["text"].get<std::string>());
      // Both sides are parsed values, so the layout of the text does not matter, only its content.
      EXPECT_EQ(result["structuredContent"], text) << tool;
      // The whole answer is walked, starting with the tool's name as the path.
      const std::optional<std::string> failed = misfit(schemas[tool], text, tool);
      // The streamed part is evaluated only when the check fails, and then failed holds a message,
      // so the dereference never meets an empty optional.
      EXPECT_FALSE(failed) << *failed;
    }
    // The rows the schemas describe are there, with their nulls.
    const json checkouts =
        ask_in(client, row, "tools/call",
               {{"name", "shopify_list_abandoned_checkouts"}, {"arguments", {{"state", "open"}}}});
    // Without this row the null check would have nothing to look at, and an empty list would fit
    // its schema without testing the row's members.
    ASSERT_EQ(checkouts["structuredContent"]["items"].size(), 1u);
    EXPECT_TRUE(checkouts["structuredContent"]["items"][0]["abandoned_at"].is_null());
    const json orders =
        ask_in(client, row, "tools/call",
               {{"name", "shopify_list_risky_orders"}, {"arguments", json::object()}});
    EXPECT_FALSE(orders["structuredContent"]["items"].empty());
  }
}

// The fit check itself: what it must refuse.
TEST(McpRevisions, TheSchemaFitCheckRefusesWhatDoesNotFit) {
  // A small schema that uses each keyword misfit acts on except additionalProperties: a nullable
  // member, a bounded integer, an enum and an array with typed items.
  const json row{{"properties",
                  {{"at", {{"anyOf", json::array({{{"type", "string"}}, {{"type", "null"}}})}}},
                   {"n", {{"type", "integer"}, {"minimum", 0}}},
                   {"kind", {{"enum", json::array({"a", "b"})}, {"type", "string"}}},
                   {"tags", {{"items", {{"type", "string"}}}, {"type", "array"}}}}},
                 {"required", json::array({"at", "n"})},
                 {"type", "object"}};
  struct Case {
    json value;
    bool fits;
  };
  // A null "at" fits through its second branch, but a missing "at" fails as required. For n, 0 is
  // still allowed, -1 is below the minimum and 1.5 is no integer. The tags ["x", 2] fail at
  // row.tags[1], and an empty array is not an object at all.
  const std::vector<Case> cases = {
      {{{"at", nullptr}, {"n", 1}}, true},
      {{{"at", "2026-03-05T14:22:10+05:30"}, {"n", 0}, {"kind", "b"}, {"tags", {"x"}}}, true},
      {{{"at", 5}, {"n", 1}}, false},
      {{{"n", 1}}, false},
      {{{"at", nullptr}, {"n", -1}}, false},
      {{{"at", nullptr}, {"n", 1.5}}, false},
      {{{"at", nullptr}, {"n", 1}, {"kind", "c"}}, false},
      {{{"at", nullptr}, {"n", 1}, {"tags", {"x", 2}}}, false},
      {json::array(), false},
  };
  for (const Case& c : cases) {
    // misfit returns nothing when the value fits, hence the negation.
    EXPECT_EQ(!misfit(row, c.value, "row"), c.fits) << c.value;
  }
  // "x" is a string, so only the unknown keyword "format" can cause this refusal. Without it, a
  // schema could gain a rule that this check silently skips.
  EXPECT_TRUE(misfit({{"type", "string"}, {"format", "date-time"}}, "x", "at"));
}

// Every schema the tool list holds, input and output, in every revision, spells a type as one
// string: several clients read `type` so and reject a tool whose `type` is an array (a null
// member is an anyOf branch instead). And every schema constrains what it describes.
TEST(McpRevisions, NoSchemaSpellsItsTypeAsAnArray) {
  for (const McpRevisionTraits& row : kMcpRevisions) {
    SCOPED_TRACE(std::string(row.name));
    Client client;
    if (!row.per_request_envelope) client.initialize(std::string(row.name));
    const json listed = ask_in(client, row, "tools/list");
    ASSERT_FALSE(listed["tools"].empty());
    // Counts the schemas visited, so that a walk which never gets below the top level cannot pass
    // unnoticed.
    std::size_t schemas_seen = 0;
    // The lambda calls itself, so it needs a declared type and a capture by reference. An ASSERT
    // inside it ends only the current call; the callers further up carry on.
    const std::function<void(const json&, const std::string&)> walk = [&](const json& schema,
                                                                          const std::string& at) {
      ++schemas_seen;
      ASSERT_TRUE(schema.is_object()) << at;
      EXPECT_FALSE(schema.contains("type") && !schema["type"].is_string())
          << at << " spells its type as " << schema["type"];
      // A schema with none of these three would let every value through and tell a client nothing
      // about the member.
      EXPECT_TRUE(schema.contains("type") || schema.contains("anyOf") || schema.contains("enum"))
          << at << " accepts anything: " << schema;
      const json properties = schema.value("properties", json::object());
      for (const auto& [name, member] : properties.items()) {
        walk(member, at + ".properties." + name);
      }
      // additionalProperties may be a plain true or false, which is no schema to walk into, so
      // only objects are followed.
      for (const char* keyword : {"items", "additionalProperties"}) {
        if (schema.contains(keyword) && schema[keyword].is_object()) {
          walk(schema[keyword], at + "." + keyword);
        }
      }
      const json branches = schema.value("anyOf", json::array());
      for (std::size_t i = 0; i < branches.size(); ++i) {
        walk(branches[i], at + ".anyOf[" + std::to_string(i) + "]");
      }
    };
    for (const json& tool : listed["tools"]) {
      const std::string name = tool["name"];
      walk(tool["inputSchema"], name + ".inputSchema");
      if (row.tool_metadata) walk(tool["outputSchema"], name + ".outputSchema");
    }
    // Each tool's top-level schemas alone account for one per tool, or two with output schemas.
    // Ten tools with metadata must therefore give more than 20, which takes at least one nested
    // schema.
    EXPECT_GT(schemas_seen, listed["tools"].size() * (row.tool_metadata ? 2 : 1)) << row.name;
  }
}

// An agent pages back through the kept assessments with the cursor each page gives, and is
// told exactly what is wrong with a page it cannot have; older sessions do not see the tool.
TEST(McpRevisions, AssessmentPagesForAgents) {
  Client client;
  client.initialize("2025-11-25");
  // Three assessments, one more than the page size used below, so the second page is the last and
  // is not full.
  for (const char* name : {"Asha", "Ravi", "Meena"}) {
    client.call("shopify_inspect_cart_abandonment",
                {{"customer_name", name}, {"total_price", 900}});
  }
  // Returns the result as it is, faults included, so the same helper serves the good pages and the
  // refused ones.
  const auto page = [&](json arguments) {
    return client.call("shopify_list_assessments", std::move(arguments))["result"];
  };
  // Two of three fit, so next must be a cursor. Passing it back as before yields the remaining one
  // and a null next, which marks the end.
  const json first = page({{"limit", 2}})["structuredContent"];
  ASSERT_EQ(first["items"].size(), 2u);
  ASSERT_TRUE(first["next"].is_string());
  const json rest = page({{"limit", 2}, {"before", first["next"]}})["structuredContent"];
  EXPECT_EQ(rest["items"].size(), 1u);
  EXPECT_TRUE(rest["next"].is_null());
  EXPECT_EQ(page(json::object())["structuredContent"]["items"].size(), 3u);

  // Both ends just outside 1 to 500 are tried. A cursor of "0" is refused like one that is no
  // number at all.
  const std::vector<std::pair<json, std::string>> faults = {
      {{{"limit", 0}}, R"(argument "limit" must be an integer from 1 to 500)"},
      {{{"limit", 501}}, R"(argument "limit" must be an integer from 1 to 500)"},
      {{{"before", "abc"}},
       R"(argument "before" must be the cursor a previous page gave as "next")"},
      {{{"before", "0"}}, R"(argument "before" must be the cursor a previous page gave as "next")"},
      {{{"before", 5}}, R"(argument "before" must be a string, got a number)"},
  };
  for (const auto& [arguments, reported] : faults) {
    const json result = page(arguments);
    EXPECT_EQ(result["isError"], true) << arguments;
    // Looks for the message inside the text, because the text may say more around it.
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find(reported), std::string::npos)
        << arguments << " " << result;
  }

  // The checkout listing shares the limit's rule and names the states it knows.
  const std::vector<std::pair<json, std::string>> listing_faults = {
      {{{"limit", 0}}, R"(argument "limit" must be an integer from 1 to 500)"},
      {{{"limit", 2.5}}, R"(argument "limit" must be an integer from 0, got a fractional number)"},
      {{{"state", "Abandoned"}},
       R"(argument "state" must be one of open, abandoned, converted, recovered, closed)"},
      {{{"state", 1}}, R"(argument "state" must be a string, got a number)"},
      {{{"status", "open"}}, R"(unknown argument "status"; this tool takes "limit", "state")"},
  };
  // A limit of 0 passes the schema, whose minimum is 0, and is refused by the tool with its own
  // range. A limit of 2.5 already fails the schema check, so its message has the other wording.
  for (const auto& [arguments, reported] : listing_faults) {
    const json result = client.call("shopify_list_abandoned_checkouts", arguments)["result"];
    EXPECT_EQ(result["isError"], true) << arguments;
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find(reported), std::string::npos)
        << arguments << " " << result;
  }

  // 2025-03-26 has no tool metadata. The tools left out of its list must not be callable by name
  // either, and they answer exactly as a name that never existed.
  Client old;
  old.initialize("2025-03-26");
  for (const char* tool : {"shopify_list_assessments", "shopify_list_abandoned_checkouts",
                           "shopify_recovery_analytics", "shopify_list_risky_orders",
                           "shopify_rto_model", "shopify_score_order"}) {
    const json refused = old.call(tool, json::object())["result"];
    EXPECT_EQ(refused["isError"], true) << tool;
    EXPECT_EQ(refused["content"][0]["text"], "Unknown tool: " + std::string(tool));
  }
}

// Takes the names in page order, so comparisons cover the sorting as well as the filters.
std::vector<std::string> order_names(const json& page) {
  std::vector<std::string> names;
  for (const json& row : page["items"]) names.push_back(row["name"]);
  return names;
}

// An agent lists the orders of one band, COD or prepaid, of one outcome, and pages through
// them with the cursor each page gives.
TEST(McpRevisions, RiskyOrdersForAgents) {
  Client client;
  place_orders(*client.engine_);
  client.initialize("2025-06-18");
  // For calls that must succeed: a tool error is reported here together with its arguments, before
  // the missing content confuses the checks that follow.
  const auto page = [&](json arguments) {
    const json result = client.call("shopify_list_risky_orders", arguments)["result"];
    EXPECT_FALSE(result.contains("isError")) << arguments << " " << result;
    return result["structuredContent"];
  };
  using Names = std::vector<std::string>;
  // Without arguments the listing shows high-band cash-on-delivery orders, and each filter
  // replaces just its own default. So "cod": false alone finds nothing, since the only prepaid
  // order is low, and "band": "low" alone finds nothing, since the only low order is prepaid.
  // #1004 needs both.
  const std::vector<std::pair<json, Names>> cases = {
      {json::object(), {"#1005", "#1003", "#1001"}},
      {{{"band", "high"}, {"cod", true}}, {"#1005", "#1003", "#1001"}},
      {{{"outcome", "rto"}}, {"#1003"}},
      {{{"outcome", "delivered"}}, {}},
      {{{"band", "medium"}}, {"#1002"}},
      {{{"band", "low"}}, {}},
      {{{"band", "low"}, {"cod", false}}, {"#1004"}},
      {{{"cod", false}}, {}},
  };
  for (const auto& [arguments, names] : cases) {
    EXPECT_EQ(order_names(page(arguments)), names) << arguments;
  }
  // The newest order comes first. Its total of 3600 is just above the 3500 from which cash on
  // delivery counts as high.
  const json first = page(json::object())["items"][0];
  EXPECT_EQ(first["id"], "5");
  EXPECT_EQ(first["band"], "high");
  EXPECT_EQ(first["cod"], true);
  EXPECT_EQ(first["model"], "rules");
  EXPECT_EQ(first["total_price"], "3600.00");

  // One order a page, following next, gives the same orders as one page, then null.
  Names walked;
  // null means no cursor yet, so the first request goes out without before.
  json next = nullptr;
  // Three orders need only a few pages; the bound keeps a cursor that never runs out from looping
  // forever.
  for (int pages = 0; pages < 10; ++pages) {
    json arguments{{"limit", 1}};
    if (!next.is_null()) arguments["before"] = next;
    const json one = page(arguments);
    ASSERT_LE(one["items"].size(), 1u);
    for (const std::string& name : order_names(one)) walked.push_back(name);
    next = one["next"];
    if (next.is_null()) break;
  }
  // Comparing the full walk catches both an order skipped between two pages and one that is shown
  // twice.
  EXPECT_EQ(walked, (Names{"#1005", "#1003", "#1001"}));
  // Shows that the loop ended because the pages did, and not because it reached its bound.
  EXPECT_TRUE(next.is_null());
}

TEST(McpRevisions, RtoModelIsTheCardTheDashboardShows) {
  Client client;
  place_orders(*client.engine_);
  client.initialize("2025-11-25");
  const json card = client.call("shopify_rto_model", json::object())["result"]["structuredContent"];
  // The tool has to hand out the engine's own card. Both are compared as parsed values, so
  // formatting plays no part.
  EXPECT_EQ(card, json::parse(client.engine_->orders().model_json()));
  // Never trained: the rules are active and there is nothing held out.
  EXPECT_EQ(card["active"], "rules");
  EXPECT_TRUE(card["trained_at"].is_null());
  EXPECT_EQ(card["holdout"]["orders"], 0);
  EXPECT_TRUE(card["holdout"]["learned"].is_null());
  EXPECT_TRUE(card["thresholds"]["high"].is_number());
}

// A what-if is scored with the active model and kept nowhere: the orders and the figures are
// as they were.
TEST(McpRevisions, ScoreOrderIsAWhatIf) {
  Client client;
  place_orders(*client.engine_);
  client.initialize("2025-06-18");
  // Reads every order straight from the engine, with no band filter. Should the read fail, it
  // returns an empty list, and the size check below stops the test.
  const auto all_orders = [&] {
    OrderQuery query;
    query.limit = 500;
    const StoreResult<OrderPage> page = client.engine_->orders().list(query);
    EXPECT_TRUE(page);
    return page ? page.value().items : std::vector<OrderRow>();
  };
  // Taken before any scoring, so the comparison at the end covers all the calls in between.
  const std::vector<OrderRow> before = all_orders();
  ASSERT_EQ(before.size(), 5u);

  struct Case {
    json arguments;
    std::string band;
  };
  // The first and third cases have the same total and differ only in the gateway, which takes the
  // band from high to low. The last one fills in the optional arguments, another currency
  // included, to show that they are accepted together.
  const std::vector<Case> cases = {
      {{{"total_price", 5000}, {"payment_gateway", "Cash on Delivery (COD)"}}, "high"},
      {{{"total_price", 900.5}, {"payment_gateway", "COD"}, {"phone", "9876543210"}}, "medium"},
      // No gateway named: not cash on delivery.
      {{{"total_price", 5000}}, "low"},
      {{{"total_price", 5000},
        {"payment_gateway", "Razorpay"},
        {"currency", "USD"},
        {"discount", 10},
        {"items", 2},
        {"pincode", "110094"},
        {"state", "Delhi"},
        {"email", "a@example.com"},
        {"address", "12 MG Road"}},
       "low"},
  };
  for (const Case& c : cases) {
    const json result = client.call("shopify_score_order", c.arguments)["result"];
    ASSERT_FALSE(result.contains("isError")) << c.arguments << " " << result;
    const json& score = result["structuredContent"];
    EXPECT_EQ(score["band"], c.band) << c.arguments;
    EXPECT_EQ(score["model"], "rules") << c.arguments;
    // A high band always says why.
    if (c.band == "high") {
      EXPECT_FALSE(score["reasons"].empty()) << c.arguments;
    }
  }
  // Whole rows are compared, so a changed score or outcome would show as well as an added order.
  EXPECT_EQ(all_orders(), before);
  // Scoring an order must not count as an intercepted cart either.
  EXPECT_EQ(client.engine_->figures(WithRecent::no).total_abandoned_carts_intercepted, 0u);
}

// Values the order tools cannot take, in the first revision that offers them (which checks
// no types) and in one that checks arguments against the schema.
TEST(McpRevisions, OrderToolArgumentFaults) {
  // A faulty call with the message each of the two revisions gives. With the schema check, a wrong
  // type is caught before the tool runs and is worded differently; a value of the right type but
  // out of range reaches the tool in both.
  struct Case {
    std::string tool;
    json arguments;
    std::string unchecked;  // the fault in 2025-06-18
    std::string checked;    // in 2025-11-25; empty: the same
  };
  const std::string risky = "shopify_list_risky_orders";
  const std::string score = "shopify_score_order";
  const std::string money = "must be a finite number from 0 to 1000000000000";
  // An empty last member also serves where the messages merely begin alike: "must be a string" is
  // found within "must be a string, got a number" too. The total 1e13 lies above the upper bound
  // of 1000000000000, and 10001 items are one too many.
  const std::vector<Case> cases = {
      {risky, {{"band", "High"}}, R"(argument "band" must be one of high, medium, low)", ""},
      {risky,
       {{"band", 3}},
       R"(argument "band" must be one of high, medium, low)",
       R"(argument "band" must be a string, got a number)"},
      {risky,
       {{"outcome", "returned"}},
       R"(argument "outcome" must be one of open, delivered, rto, cancelled)",
       ""},
      {risky,
       {{"cod", "true"}},
       R"(argument "cod" must be true or false)",
       R"(argument "cod" must be a boolean, got a string)"},
      {risky, {{"limit", 0}}, R"(argument "limit" must be an integer from 1 to 500)", ""},
      {risky, {{"limit", 501}}, R"(argument "limit" must be an integer from 1 to 500)", ""},
      {risky,
       {{"before", "abc"}},
       R"(argument "before" must be the cursor a previous page gave as "next")",
       ""},
      {risky,
       {{"before", "1780000004.7"}},
       R"(argument "before" must be the cursor a previous page gave as "next")",
       ""},
      {score, json::object(), R"(argument "total_price" )" + money,
       R"(missing required argument "total_price" (a number))"},
      {score, {{"total_price", -1}}, R"(argument "total_price" )" + money, ""},
      {score, {{"total_price", 1e13}}, R"(argument "total_price" )" + money, ""},
      {score,
       {{"total_price", "5000"}},
       R"(argument "total_price" )" + money,
       R"(argument "total_price" must be a number, got a string)"},
      {score, {{"total_price", 1}, {"discount", -0.5}}, R"(argument "discount" )" + money, ""},
      {score,
       {{"total_price", 1}, {"currency", "inr"}},
       R"(argument "currency" must be three upper-case letters, as INR)",
       ""},
      {score,
       {{"total_price", 1}, {"currency", "RUPEE"}},
       R"(argument "currency" must be three upper-case letters, as INR)",
       ""},
      {score,
       {{"total_price", 1}, {"currency", "XYZ"}},
       R"(argument "currency": XYZ is not an ISO 4217 currency code)",
       ""},
      {score,
       {{"total_price", 1}, {"items", 10001}},
       R"(argument "items" must be an integer from 0 to 10000)",
       ""},
      {score,
       {{"total_price", 1}, {"items", 1.5}},
       R"(argument "items" must be an integer from 0 to 10000)",
       R"(argument "items" must be an integer from 0, got a fractional number)"},
      {score, {{"total_price", 1}, {"phone", 98}}, R"(argument "phone" must be a string)", ""},
      {score,
       {{"total_price", 1}, {"payment_gateway", true}},
       R"(argument "payment_gateway" must be a string)",
       ""},
  };
  for (const std::string revision : {"2025-06-18", "2025-11-25"}) {
    Client client;
    place_orders(*client.engine_);
    client.initialize(revision);
    for (const Case& c : cases) {
      const json result = client.call(c.tool, c.arguments)["result"];
      // Both choices are members of the case, so the reference stays valid and nothing is copied.
      // The second wording is used only for the later revision, and only where one is given.
      const std::string& reported =
          revision == "2025-11-25" && !c.checked.empty() ? c.checked : c.unchecked;
      const std::string where = revision + " " + c.tool + " " + c.arguments.dump();
      EXPECT_EQ(result["isError"], true) << where;
      EXPECT_NE(result["content"][0]["text"].get<std::string>().find(reported), std::string::npos)
          << where << " " << result;
    }
  }
}

// A total beyond any double is no amount: the line is refused before the tool sees it.
TEST(McpRevisions, ScoreOrderNeverSeesANonFiniteTotal) {
  Client client;
  client.initialize("2025-06-18");
  // Written as raw text because a json object cannot carry this number: dump would write an
  // infinite value as null, and the test would then check something else.
  const std::optional<std::string> answer = client.line(mcp_expect::call_tool(
      "7", "shopify_score_order", R"({"total_price":1e999,"payment_gateway":"COD"})"));
  ASSERT_TRUE(answer.has_value());
  const json parsed = json::parse(*answer);
  // -32700 is JSON-RPC's parse error: the request as a whole fails, not the tool.
  EXPECT_EQ(parsed["error"]["code"], -32700) << *answer;
  EXPECT_FALSE(parsed.contains("result")) << *answer;
}

// The same faulty arguments: old revisions fall back to defaults as they always did; from
// argument checking on, the model is told which argument is wrong and what was expected.
TEST(McpRevisions, ArgumentFaultsPerRevision) {
  // One call and the fault reported for it, without the "Invalid arguments for" lead-in that the
  // test adds.
  struct Case {
    std::string tool;
    json arguments;
    std::string reported;  // the text from 2025-11-25 on
  };
  // Faults of several arguments are joined with "; ", as for the cart without any. An unknown name
  // is answered with the list of names the tool takes, in alphabetical order, so that a typo such
  // as "lmit" can be corrected from the message.
  const std::vector<Case> cases = {
      {"shopify_search_products", json::object(),
       R"(missing required argument "query" (a string))"},
      {"shopify_search_products",
       {{"query", 5}},
       R"(argument "query" must be a string, got a number)"},
      {"shopify_search_products",
       {{"query", "x"}, {"limit", -1}},
       R"(argument "limit" must be an integer from 0, got a negative integer)"},
      {"shopify_search_products",
       {{"query", "x"}, {"limit", 2.5}},
       R"(argument "limit" must be an integer from 0, got a fractional number)"},
      {"shopify_search_products",
       {{"query", "x"}, {"limit", "5"}},
       R"(argument "limit" must be an integer from 0, got a string)"},
      {"shopify_search_products",
       {{"query", "x"}, {"lmit", 5}},
       R"(unknown argument "lmit"; this tool takes "limit", "offset", "prefix", "query")"},

      {"shopify_suite_status",
       {{"verbose", true}},
       R"(unknown argument "verbose"; this tool takes no arguments)"},
      {"shopify_inspect_cart_abandonment",
       {{"customer_name", "A"}, {"total_price", "5000"}},
       R"(argument "total_price" must be a number, got a string)"},
      {"shopify_inspect_cart_abandonment", json::object(),
       R"(missing required argument "customer_name" (a string); missing required argument "total_price" (a number))"},
      {"shopify_backup_store",
       {{"domain", nullptr}},
       R"(argument "domain" must be a string, got null)"},
      {"shopify_backup_store", json::array(), "arguments must be an object, got an array"},
  };
  for (const McpRevisionTraits& row : kMcpRevisions) {
    if (row.per_request_envelope) continue;
    for (const Case& c : cases) {
      // A new client for each case: the figure checked below must be 0, and a cart evaluated by an
      // earlier case would change it.
      Client client;
      client.initialize(std::string(row.name));
      const json result = client.call(c.tool, c.arguments)["result"];
      const std::string where = std::string(row.name) + " " + c.tool + " " + c.arguments.dump();
      if (row.checks_arguments) {
        EXPECT_EQ(result["isError"], true) << where;
        EXPECT_EQ(result["content"][0]["text"],
                  "Invalid arguments for " + c.tool + ": " + c.reported)
            << where;
        // A refused call changes nothing.
        EXPECT_EQ(client.engine_->figures(WithRecent::no).total_abandoned_carts_intercepted, 0u);
      } else {
        // Only success is asked for here; which defaults apply is covered by the tests of single
        // lines.
        EXPECT_FALSE(result.contains("isError")) << where;
      }
    }
  }
}

// Paging and the prefix flag are offered where tools carry metadata: there an offset adds the
// total to the answer and a malformed one is a tool error; older sessions never see them.
TEST(McpRevisions, SearchPagesAndPrefixes) {
  // Each revision with a handshake gets the same three calls, and its traits decide which answers
  // are right.
  for (const McpRevisionTraits& row : kMcpRevisions) {
    if (row.per_request_envelope) continue;
    Client client;
    client.initialize(std::string(row.name));
    const std::string where(row.name);
    // Two products match, so skipping one with a page size of one leaves exactly the second,
    // prod_002.
    const json paged =
        client.call("shopify_search_products",
                    {{"query", "wireless sneakers"}, {"limit", 1}, {"offset", 1}})["result"];
    const json text = json::parse(paged["content"][0]["text"].get<std::string>());
    // One above the largest offset allowed.
    const json faulty =
        client.call("shopify_search_products", {{"query", "x"}, {"offset", 10001}})["result"];
    // "headp" is too short to be found as a word with a typo, so a hit shows that the prefix flag
    // was read.
    const json typed =
        client.call("shopify_search_products", {{"query", "headp"}, {"prefix", true}})["result"];
    const json typed_hits = json::parse(typed["content"][0]["text"].get<std::string>());
    if (row.tool_metadata) {
      // The total counts all matches, not the rows on this page.
      EXPECT_EQ(text["total"], 2) << where;
      ASSERT_EQ(text["results"].size(), 1u) << where;
      EXPECT_EQ(text["results"][0]["product"]["id"], "prod_002") << where;
      EXPECT_EQ(faulty["isError"], true) << where;
      EXPECT_NE(faulty["content"][0]["text"].get<std::string>().find(
                    R"(argument "offset" must be an integer from 0 to 10000)"),
                std::string::npos)
          << where;
      ASSERT_EQ(typed_hits["results"].size(), 1u) << where;
      EXPECT_EQ(typed_hits["results"][0]["product"]["id"], "prod_001") << where;
    } else if (!row.checks_arguments) {
      // The oldest revisions answer the plain list of hits and leave extra arguments unread.
      ASSERT_TRUE(text.is_array()) << where;
      // The limit of 1 still applies here although the offset is ignored.
      EXPECT_EQ(text.size(), 1u) << where;
      EXPECT_FALSE(faulty.contains("isError")) << where;
      // The flag goes unread, so the same query finds nothing.
      EXPECT_TRUE(typed_hits.empty()) << where;
    }
  }
}

TEST(McpRevisions, CheckedArgumentsThatFitAreServed) {
  Client client;
  client.initialize("2025-11-25");
  // 3.0 is an integer to a JSON schema.
  const json result =
      client.call("shopify_search_products", {{"query", "headphon"}, {"limit", 3.0}})["result"];
  EXPECT_FALSE(result.contains("isError")) << result;
  // The limit of 3.0 was accepted as 3, and the one matching product is returned.
  EXPECT_EQ(result["structuredContent"]["results"].size(), 1u);
  // No arguments at all is an empty object.
  EXPECT_FALSE(
      client.ask("tools/call", {{"name", "shopify_suite_status"}})["result"].contains("isError"));
}

TEST(McpRevisions, UnknownToolIsAProtocolErrorOnceArgumentsAreChecked) {
  for (const McpRevisionTraits& row : kMcpRevisions) {
    if (row.per_request_envelope) continue;
    Client client;
    client.initialize(std::string(row.name));
    const json answer = client.call("shopify_delete_everything", json::object());
    if (row.checks_arguments) {
      // -32602 is JSON-RPC's code for invalid params: the answer has an error and no result. In
      // the revisions before, the same call is a result marked as a tool failure.
      EXPECT_EQ(answer["error"]["code"], -32602) << row.name;
      EXPECT_EQ(answer["error"]["message"], "Unknown tool: shopify_delete_everything");
    } else {
      EXPECT_EQ(answer["result"]["isError"], true) << row.name;
    }
  }
}

TEST(McpRevisions, EnvelopeRequestsNeedNoHandshake) {
  Client client;
  // The client never sends initialize, so the envelope alone has to tell the server which revision
  // applies.
  const json discover = client.ask("server/discover", with_envelope(json::object()));
  const json& found = discover["result"];
  EXPECT_EQ(found["resultType"], "complete");
  // All revisions are listed, from the oldest to the newest, including those that can only be
  // reached through initialize.
  EXPECT_EQ(found["supportedVersions"],
            json({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_EQ(found["capabilities"], json({{"tools", json::object()}}));
  EXPECT_EQ(found["_meta"]["io.modelcontextprotocol/serverInfo"]["name"],
            "vantorell_shopify_suite");

  const json list = client.ask("tools/list", with_envelope(json::object()))["result"];
  EXPECT_EQ(list["resultType"], "complete");
  EXPECT_EQ(list["ttlMs"], 0);
  EXPECT_EQ(list["cacheScope"], "public");
  EXPECT_TRUE(list["tools"][0].contains("outputSchema"));

  const json call =
      client.ask("tools/call",
                 with_envelope({{"name", "shopify_suite_status"}, {"arguments", json::object()}}));
  EXPECT_EQ(call["result"]["resultType"], "complete");
  EXPECT_TRUE(call["result"].contains("structuredContent"));
  // A missing query is still the tool's error and not a protocol error, and such a result carries
  // resultType like any other.
  const json bad = client.ask("tools/call", with_envelope({{"name", "shopify_search_products"},
                                                           {"arguments", json::object()}}));
  EXPECT_EQ(bad["result"]["resultType"], "complete");
  EXPECT_EQ(bad["result"]["isError"], true);
  // Even ping, which answers {} elsewhere, has the result type here.
  EXPECT_EQ(client.ask("ping", with_envelope(json::object()))["result"],
            json({{"resultType", "complete"}}));

  // The same requests without the envelope are still answered as before the handshake.
  EXPECT_EQ(client.ask("server/discover")["error"]["code"], -32601);
  EXPECT_FALSE(client.ask("tools/list")["result"].contains("resultType"));
}

TEST(McpRevisions, EnvelopeNamingAnUnsupportedRevisionIsRefused) {
  // 2025-11-25 is a revision the server speaks, but only after a handshake, so in an envelope it
  // is refused like the unknown one and the empty string.
  for (const std::string version : {"2027-01-01", "2025-11-25", ""}) {
    Client client;
    const json answer = client.ask("server/discover", with_envelope(json::object(), version));
    EXPECT_EQ(answer["error"]["code"], -32022) << version;
    EXPECT_EQ(answer["error"]["data"]["requested"], version);
    // Only revisions usable in an envelope are offered here, unlike the full list that
    // server/discover gives.
    EXPECT_EQ(answer["error"]["data"]["supported"], json({"2026-07-28"}));
    EXPECT_FALSE(answer.contains("result"));
  }
}

}  // namespace
}  // namespace vantorell

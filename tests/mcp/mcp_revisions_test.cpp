// What differs between protocol revisions: the handshake's choice, the tool list's metadata,
// structured results, argument checking and the per-request envelope.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "mcp/mcp_dispatch.h"
#include "mcp/protocol_revisions.h"
#include "mcp_expect.h"
#include "serve_line.h"

namespace vantorell {
namespace {

using nlohmann::json;

// One client's lines against one engine, answers parsed.
class Client {
 public:
  std::optional<std::string> line(const std::string& text) {
    return testing::serve_line(engine_, conversation_, text);
  }

  json ask(const std::string& method, json params = nullptr) {
    json request{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    const std::optional<std::string> answer = line(request.dump());
    EXPECT_TRUE(answer.has_value()) << request.dump();
    return answer ? json::parse(*answer) : json();
  }

  // initialize with the given protocolVersion; nothing: no version asked.
  json initialize(std::optional<std::string> version) {
    json params{{"capabilities", json::object()},
                {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    if (version) params["protocolVersion"] = *version;
    return ask("initialize", params);
  }

  json call(const std::string& tool, json arguments) {
    return ask("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
  }

  std::shared_ptr<SuiteEngine> engine_ = create_engine();

 private:
  McpConversation conversation_;
  int next_id_ = 1;
};

const json kEnvelope = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                        {"io.modelcontextprotocol/clientCapabilities", json::object()}};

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
  const std::vector<Case> cases = {
      {std::nullopt, "2024-11-05"}, {"2024-11-05", "2024-11-05"},  {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},  {"2026-07-28", "2026-07-28"},
      {"2099-01-01", "2026-07-28"}, {"2025-11-25 ", "2026-07-28"}, {"", "2026-07-28"},
  };
  for (const Case& c : cases) {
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
    ASSERT_EQ(list["tools"].size(), row.tool_metadata ? 7u : 4u) << row.name;
    for (const json& tool : list["tools"]) {
      const std::string name = tool["name"];
      EXPECT_EQ(tool.contains("title"), row.tool_metadata) << row.name << " " << name;
      EXPECT_EQ(tool.contains("outputSchema"), row.tool_metadata) << row.name << " " << name;
      if (!row.tool_metadata) continue;
      EXPECT_EQ(tool["outputSchema"]["type"], "object") << name;
      const json& hints = tool["annotations"];
      const bool reads_only =
          name != "shopify_inspect_cart_abandonment" && name != "shopify_backup_store";
      EXPECT_EQ(hints["readOnlyHint"], reads_only) << name;
      EXPECT_EQ(hints["openWorldHint"], false) << name;
      if (!reads_only) {
        EXPECT_EQ(hints["destructiveHint"], false) << name;
      }
    }
    const json& limit = list["tools"][1]["inputSchema"]["properties"]["limit"];
    EXPECT_EQ(limit["type"], row.tool_metadata ? "integer" : "number") << row.name;
    EXPECT_EQ(limit.contains("minimum"), row.tool_metadata) << row.name;
  }
}

// Every tool's structured result is the object its text holds, and fits its output schema's
// required members and their types.
TEST(McpRevisions, StructuredContentIsTheTextsObject) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"shopify_suite_status", json::object()},
      {"shopify_search_products", {{"query", "headphon"}, {"limit", 2}}},
      {"shopify_inspect_cart_abandonment", {{"customer_name", "Asha"}, {"total_price", 5000}}},
      {"shopify_backup_store", {{"domain", "demo.myshopify.com"}}},
      {"shopify_list_assessments", {{"limit", 1}}},
      {"shopify_list_abandoned_checkouts", {{"state", "closed"}, {"limit", 500}}},
      {"shopify_recovery_analytics", json::object()},
  };
  Client client;
  client.initialize("2025-06-18");
  json schemas;
  // Kept whole: a range over a member of a temporary would outlive the temporary.
  const json listed = client.ask("tools/list");
  for (const json& tool : listed["result"]["tools"]) {
    schemas[tool["name"].get<std::string>()] = tool["outputSchema"];
  }
  for (const auto& [tool, arguments] : calls) {
    const json result = client.call(tool, arguments)["result"];
    ASSERT_EQ(result["content"].size(), 1u) << tool;
    const json text = json::parse(result["content"][0]["text"].get<std::string>());
    EXPECT_EQ(result["structuredContent"], text) << tool;
    for (const json& member : schemas[tool]["required"]) {
      const std::string name = member;
      ASSERT_TRUE(text.contains(name)) << tool << " lacks " << name;
      const json& declared = schemas[tool]["properties"][name]["type"];
      const json& value = text[name];
      bool fits = false;
      for (const json& allowed : declared.is_array() ? declared : json::array({declared})) {
        const std::string type = allowed;
        fits = fits || (type == "string"    ? value.is_string()
                        : type == "number"  ? value.is_number()
                        : type == "integer" ? value.is_number_integer()
                        : type == "array"   ? value.is_array()
                        : type == "object"  ? value.is_object()
                        : type == "null"    ? value.is_null()
                                            : value.is_boolean());
      }
      EXPECT_TRUE(fits) << tool << "." << name << " is not " << declared << ": " << value;
    }
  }
  const json hits = client.call("shopify_search_products", {{"query", "headphon"}})["result"];
  EXPECT_EQ(hits["structuredContent"]["results"].size(), 1u);
}

// An agent pages back through the kept assessments with the cursor each page gives, and is
// told exactly what is wrong with a page it cannot have; older sessions do not see the tool.
TEST(McpRevisions, AssessmentPagesForAgents) {
  Client client;
  client.initialize("2025-11-25");
  for (const char* name : {"Asha", "Ravi", "Meena"}) {
    client.call("shopify_inspect_cart_abandonment",
                {{"customer_name", name}, {"total_price", 900}});
  }
  const auto page = [&](json arguments) {
    return client.call("shopify_list_assessments", std::move(arguments))["result"];
  };
  const json first = page({{"limit", 2}})["structuredContent"];
  ASSERT_EQ(first["items"].size(), 2u);
  ASSERT_TRUE(first["next"].is_string());
  const json rest = page({{"limit", 2}, {"before", first["next"]}})["structuredContent"];
  EXPECT_EQ(rest["items"].size(), 1u);
  EXPECT_TRUE(rest["next"].is_null());
  EXPECT_EQ(page(json::object())["structuredContent"]["items"].size(), 3u);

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
  for (const auto& [arguments, reported] : listing_faults) {
    const json result = client.call("shopify_list_abandoned_checkouts", arguments)["result"];
    EXPECT_EQ(result["isError"], true) << arguments;
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find(reported), std::string::npos)
        << arguments << " " << result;
  }

  Client old;
  old.initialize("2025-03-26");
  for (const char* tool : {"shopify_list_assessments", "shopify_list_abandoned_checkouts",
                           "shopify_recovery_analytics"}) {
    const json refused = old.call(tool, json::object())["result"];
    EXPECT_EQ(refused["isError"], true) << tool;
    EXPECT_EQ(refused["content"][0]["text"], "Unknown tool: " + std::string(tool));
  }
}

// The same faulty arguments: old revisions fall back to defaults as they always did; from
// argument checking on, the model is told which argument is wrong and what was expected.
TEST(McpRevisions, ArgumentFaultsPerRevision) {
  struct Case {
    std::string tool;
    json arguments;
    std::string reported;  // the text from 2025-11-25 on
  };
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
        EXPECT_FALSE(result.contains("isError")) << where;
      }
    }
  }
}

// Paging and the prefix flag are offered where tools carry metadata: there an offset adds the
// total to the answer and a malformed one is a tool error; older sessions never see them.
TEST(McpRevisions, SearchPagesAndPrefixes) {
  for (const McpRevisionTraits& row : kMcpRevisions) {
    if (row.per_request_envelope) continue;
    Client client;
    client.initialize(std::string(row.name));
    const std::string where(row.name);
    const json paged =
        client.call("shopify_search_products",
                    {{"query", "wireless sneakers"}, {"limit", 1}, {"offset", 1}})["result"];
    const json text = json::parse(paged["content"][0]["text"].get<std::string>());
    const json faulty =
        client.call("shopify_search_products", {{"query", "x"}, {"offset", 10001}})["result"];
    const json typed =
        client.call("shopify_search_products", {{"query", "headp"}, {"prefix", true}})["result"];
    const json typed_hits = json::parse(typed["content"][0]["text"].get<std::string>());
    if (row.tool_metadata) {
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
      // As the specification has it: the plain list of hits, the extra arguments unread.
      ASSERT_TRUE(text.is_array()) << where;
      EXPECT_EQ(text.size(), 1u) << where;
      EXPECT_FALSE(faulty.contains("isError")) << where;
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
      EXPECT_EQ(answer["error"]["code"], -32602) << row.name;
      EXPECT_EQ(answer["error"]["message"], "Unknown tool: shopify_delete_everything");
    } else {
      EXPECT_EQ(answer["result"]["isError"], true) << row.name;
    }
  }
}

TEST(McpRevisions, EnvelopeRequestsNeedNoHandshake) {
  Client client;
  const json discover = client.ask("server/discover", with_envelope(json::object()));
  const json& found = discover["result"];
  EXPECT_EQ(found["resultType"], "complete");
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
  const json bad = client.ask("tools/call", with_envelope({{"name", "shopify_search_products"},
                                                           {"arguments", json::object()}}));
  EXPECT_EQ(bad["result"]["resultType"], "complete");
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_EQ(client.ask("ping", with_envelope(json::object()))["result"],
            json({{"resultType", "complete"}}));

  // The same requests without the envelope are still answered as before the handshake.
  EXPECT_EQ(client.ask("server/discover")["error"]["code"], -32601);
  EXPECT_FALSE(client.ask("tools/list")["result"].contains("resultType"));
}

TEST(McpRevisions, EnvelopeNamingAnUnsupportedRevisionIsRefused) {
  for (const std::string version : {"2027-01-01", "2025-11-25", ""}) {
    Client client;
    const json answer = client.ask("server/discover", with_envelope(json::object(), version));
    EXPECT_EQ(answer["error"]["code"], -32022) << version;
    EXPECT_EQ(answer["error"]["data"]["requested"], version);
    EXPECT_EQ(answer["error"]["data"]["supported"], json({"2026-07-28"}));
    EXPECT_FALSE(answer.contains("result"));
  }
}

}  // namespace
}  // namespace vantorell

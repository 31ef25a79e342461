// Expected MCP response lines and tool texts, written out as a client sees them.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vantorell::mcp_expect {

// nlohmann's own string escaping: the same rules as ours, written independently.
inline std::string quote(const std::string& text) { return nlohmann::json(text).dump(); }

// The message is escaped through quote, and the id is fixed to null. Tests compare whole lines as
// text, so member order matters: this error line starts with "error" and ends with "jsonrpc",
// while the other response builders start with "jsonrpc". parse_error("x") gives
// {"error":{"code":-32700,"message":"Parse error: x"},"id":null,"jsonrpc":"2.0"}.
inline std::string parse_error(const std::string& message) {
  return R"({"error":{"code":-32700,"message":)" + quote("Parse error: " + message) +
         R"(},"id":null,"jsonrpc":"2.0"})";
}

// Both parameters are JSON text pasted in as they stand, not values to be escaped. A string id
// must bring its own quotes: the id a is passed as "a", quotes included, and the number 1 as plain
// 1. The tool builders below wrap their content through this function.
inline std::string result(const std::string& id, const std::string& value) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + value + "}";
}

// The id is the form the server echoes, which can differ from the form the client sent. The code
// -32601 is JSON-RPC's own for an unknown method.
inline std::string method_not_found(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"error":{"code":-32601,"message":"Method not found"}})";
}

// The text is escaped here, so callers pass it as a client reads it. Pretty-printed JSON therefore
// travels as one string, with its line breaks written as \n and its quotes as \", and the response
// stays on a single line.
inline std::string tool_text(const std::string& id, const std::string& text) {
  return result(id, R"({"content":[{"text":)" + quote(text) + R"(,"type":"text"}]})");
}

// A failed tool call is still a JSON-RPC result and not an error object. Only the added isError
// member sets it apart from tool_text, which leaves that member out altogether instead of writing
// false.
inline std::string tool_failure(const std::string& id, const std::string& text) {
  return result(id,
                R"({"content":[{"text":)" + quote(text) + R"(,"type":"text"}],"isError":true})");
}

// Builds a request with no params member. The method is pasted between quotes without escaping, so
// it must not hold quotes, backslashes or control characters. The id is raw JSON, which lets tests
// send arrays, objects or null as ids.
inline std::string request(const std::string& id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"("})";
}

// The params are raw JSON of any type, so tests can send null, a bare string or an array where an
// object is expected.
inline std::string call(const std::string& id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}";
}

// The name goes in unescaped, while the arguments are raw JSON. A tool name that needs escaping
// has to be written out by hand through call.
inline std::string call_tool(const std::string& id, const std::string& name,
                             const std::string& arguments) {
  return call(id, R"({"name":")" + name + R"(","arguments":)" + arguments + "}");
}

// The adjacent literals join with nothing between them, so each piece carries its own commas.
// Members stand in alphabetical order at every level, and a reordered or reworded member fails the
// exact comparison.
inline const std::string kServerDescription =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"vantorell_shopify_suite","version":"1.0.0"}})";

// The whole tools/list result. Raw strings use a delimiter: a description holds ")".
inline const std::string kToolList =
    R"j({"tools":[)j"
    R"j({"description":"Get real-time operational status of all 5 Vantorell Shopify Commerce Suite modules.",)j"
    R"j("inputSchema":{"properties":{},"type":"object"},"name":"shopify_suite_status"},)j"
    R"j({"description":"Execute sub-2ms typo-tolerant inverted index search across the store product catalog.",)j"
    R"j("inputSchema":{"properties":{)j"
    R"j("limit":{"description":"Maximum number of results to return (default 10)","type":"number"},)j"
    R"j("query":{"description":"Search keyword or typo string","type":"string"}},)j"
    R"j("required":["query"],"type":"object"},"name":"shopify_search_products"},)j"
    R"j({"description":"Evaluate an abandoned Shopify cart payload and calculate the COD RTO fraud risk score.",)j"
    R"j("inputSchema":{"properties":{"customer_name":{"type":"string"},"payment_gateway":{"type":"string"},)j"
    R"j("phone":{"type":"string"},"total_price":{"type":"number"}},)j"
    R"j("required":["customer_name","total_price"],"type":"object"},)j"
    R"j("name":"shopify_inspect_cart_abandonment"},)j"
    R"j({"description":"Snapshot the store file (products, orders, checkouts, assessments) into the vault; the receipt's status says where it went and whether it is encrypted, or that nothing was stored (no store file).",)j"
    R"j("inputSchema":{"properties":{"domain":{"description":"Shopify store domain","type":"string"}},)j"
    R"j("required":["domain"],"type":"object"},"name":"shopify_backup_store"}]})j";

// The status tool's text, pretty, with the four counts filled in.
inline std::string status_overview(std::uint64_t carts, std::uint64_t blocked,
                                   std::uint64_t searches, std::uint64_t snapshots) {
  // clang-format off
  return "{\n"
         "  \"app\": \"Vantorell Shopify Commerce Suite\",\n"
         "  \"modules\": {\n"
         "    \"cart_cod_interceptor\": {\n"
         "      \"carts_intercepted\": " + std::to_string(carts) + ",\n"
         "      \"fraud_blocked\": " + std::to_string(blocked) + ",\n"
         "      \"status\": \"ONLINE\"\n"
         "    },\n"
         "    \"image_booster\": {\n"
         "      \"egress_savings\": \"70% WebP/AVIF\",\n"
         "      \"status\": \"ONLINE\"\n"
         "    },\n"
         "    \"instant_search_2ms\": {\n"
         "      \"products_indexed\": 3,\n"
         "      \"searches_run\": " + std::to_string(searches) + ",\n"
         "      \"status\": \"ONLINE\"\n"
         "    },\n"
         "    \"store_hot_vault\": {\n"
         "      \"snapshots\": " + std::to_string(snapshots) + ",\n"
         "      \"status\": \"ONLINE\"\n"
         "    },\n"
         "    \"zero_cookie_analytics\": {\n"
         "      \"mode\": \"100% GDPR Private\",\n"
         "      \"status\": \"ONLINE\"\n"
         "    }\n"
         "  },\n"
         "  \"version\": \"1.0.0\"\n"
         "}";
  // clang-format on
}

}  // namespace vantorell::mcp_expect

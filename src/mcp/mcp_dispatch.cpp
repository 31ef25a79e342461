#include "mcp/mcp_dispatch.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/placeholders.h"
#include "cart_interceptor/cart_records.h"
#include "mcp/mcp_cart.h"

namespace vantorell {
namespace {

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kServerName = "vantorell_shopify_suite";
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kAppName = "Vantorell Shopify Commerce Suite";

constexpr std::string_view kStatusTool = "shopify_suite_status";
constexpr std::string_view kSearchTool = "shopify_search_products";
constexpr std::string_view kCartTool = "shopify_inspect_cart_abandonment";
constexpr std::string_view kBackupTool = "shopify_backup_store";

constexpr std::string_view kSnapshotPayloadPrefix = "AUTOMATED_MCP_STORE_SNAPSHOT_";
constexpr std::uint64_t kDefaultSearchLimit = 10;
constexpr int kMethodNotFound = -32601;

// Json is std::map based, so every object below is written with its members sorted by name,
// whatever order they are listed in here.

Json property(std::string_view type) { return Json{{"type", type}}; }

Json property(std::string_view type, std::string_view description) {
  return Json{{"description", description}, {"type", type}};
}

Json tool(std::string_view name, std::string_view description, Json properties,
          std::vector<std::string> required) {
  Json schema{{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) schema["required"] = std::move(required);
  return Json{{"description", description}, {"inputSchema", std::move(schema)}, {"name", name}};
}

Json server_description() {
  return Json{{"capabilities", {{"tools", Json::object()}}},
              {"protocolVersion", kProtocolVersion},
              {"serverInfo", {{"name", kServerName}, {"version", kVersion}}}};
}

Json tool_list() {
  Json tools = Json::array();
  tools.push_back(
      tool(kStatusTool,
           "Get real-time operational status of all 5 Vantorell Shopify Commerce Suite modules.",
           Json::object(), {}));
  tools.push_back(
      tool(kSearchTool,
           "Execute sub-2ms typo-tolerant inverted index search across the store product catalog.",
           Json{{"limit", property("number", "Maximum number of results to return (default 10)")},
                {"query", property("string", "Search keyword or typo string")}},
           {"query"}));
  tools.push_back(
      tool(kCartTool,
           "Evaluate an abandoned Shopify cart payload and calculate the COD RTO fraud risk score.",
           Json{{"customer_name", property("string")},
                {"payment_gateway", property("string")},
                {"phone", property("string")},
                {"total_price", property("number")}},
           {"customer_name", "total_price"}));
  tools.push_back(tool(kBackupTool,
                       "Trigger an instant encrypted hot snapshot backup of the store products, "
                       "collections, and theme settings.",
                       Json{{"domain", property("string", "Shopify store domain")}}, {"domain"}));
  return Json{{"tools", std::move(tools)}};
}

// A member of the arguments, or nullptr; arguments that are not an object have no members.
const Json* argument(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

std::string status_text(const SuiteEngine& engine) {
  const SuiteFigures figures = engine.figures(WithRecent::no);

  // Written straight out (agents poll this often); members in sorted order, as everywhere.
  JsonWriter out(JsonLayout::pretty);
  // One module: its figures, then "status", which sorts after each of them.
  const auto module = [&out](std::string_view name, const auto& write_figures) {
    out.key(name);
    out.begin_object();
    write_figures();
    out.member("status", "ONLINE");
    out.end_object();
  };
  out.begin_object();
  out.member("app", kAppName);
  out.key("modules");
  out.begin_object();
  module("cart_cod_interceptor", [&] {
    out.member("carts_intercepted", figures.total_abandoned_carts_intercepted);
    out.member("fraud_blocked", figures.high_risk_cod_blocked);
  });
  module("image_booster", [&] { out.member("egress_savings", "70% WebP/AVIF"); });
  module("instant_search_2ms", [&] {
    out.member("products_indexed", figures.total_products_indexed);
    out.member("searches_run", figures.total_searches_executed);
  });
  module("store_hot_vault", [&] { out.member("snapshots", figures.store_snapshots_count); });
  module("zero_cookie_analytics", [&] { out.member("mode", "100% GDPR Private"); });
  out.end_object();
  out.member("version", kVersion);
  out.end_object();
  return out.take();
}

// Only a non-negative integer is a limit: agents often send 5.0 or "5", which fall back.
std::uint64_t search_limit(const Json& arguments) {
  const Json* limit = argument(arguments, "limit");
  if (limit == nullptr) return kDefaultSearchLimit;
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  return kDefaultSearchLimit;
}

std::string search_text(SuiteEngine& engine, const Json& arguments) {
  const Json* query = argument(arguments, "query");
  const std::string text = query != nullptr && query->is_string() ? query->get<std::string>() : "";
  const std::uint64_t limit = search_limit(arguments);
  return write_search_hits(
      engine.search(text, static_cast<std::size_t>(limit), SearchCounting::not_counted),
      JsonLayout::pretty);
}

StoreResult<std::string> cart_text(SuiteEngine& engine, const Json& arguments) {
  const StoreResult<RiskAssessment> stored = engine.evaluate_cart(mcp_cart_payload(arguments));
  if (!stored) return stored.failure();
  return write_assessment_pretty(stored.value());
}

StoreResult<std::string> backup_text(SuiteEngine& engine, const Json& arguments) {
  const Json* domain_argument = argument(arguments, "domain");
  const std::string domain = domain_argument != nullptr && domain_argument->is_string()
                                 ? domain_argument->get<std::string>()
                                 : std::string(placeholders::kDefaultStoreDomain);
  const std::string payload = std::string(kSnapshotPayloadPrefix) + domain;
  const StoreResult<StoreSnapshot> stored = engine.create_snapshot(domain, payload);
  if (!stored) return stored.failure();
  JsonWriter out(JsonLayout::pretty);
  write_snapshot(out, stored.value());
  return out.take();
}

Json text_content(std::string text) {
  return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}};
}

Json tool_failure(std::string text) {
  Json failure = text_content(std::move(text));
  failure["isError"] = true;
  return failure;
}

// A tool that records something reports a failure to store as its own error: nothing was
// kept, and the agent may call it again.
Json stored_content(StoreResult<std::string> stored) {
  if (!stored) return tool_failure("Not stored, try again: " + stored.failure().reason);
  return text_content(std::move(stored.value()));
}

Json call_tool(SuiteEngine& engine, const Json& params) {
  static const Json kNoArguments = Json::object();
  std::string name;
  const Json* arguments = &kNoArguments;
  if (params.is_object()) {
    if (const auto it = params.find("name"); it != params.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    if (const auto it = params.find("arguments"); it != params.end()) arguments = &*it;
  }

  if (name == kStatusTool) return text_content(status_text(engine));
  if (name == kSearchTool) return text_content(search_text(engine, *arguments));
  if (name == kCartTool) return stored_content(cart_text(engine, *arguments));
  if (name == kBackupTool) return stored_content(backup_text(engine, *arguments));
  // An unknown tool is the tool's failure, not the protocol's: a result with isError.
  return tool_failure("Unknown tool: " + name);
}

}  // namespace

asio::awaitable<JsonRpcResponse> handle_mcp_request(std::shared_ptr<SuiteEngine> engine,
                                                    const JsonRpcRequest& request) {
  JsonRpcResponse response;
  response.id = request.id.value_or(Json());
  const std::string& method = request.method;
  if (method == "initialize") {
    response.result = server_description();
  } else if (method == "ping") {
    response.result = Json::object();
  } else if (method == "tools/list") {
    response.result = tool_list();
  } else if (method == "tools/call") {
    static const Json kNoParams;
    response.result = call_tool(*engine, request.params ? *request.params : kNoParams);
  } else {
    response.error = Json{{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  co_return response;
}

}  // namespace vantorell

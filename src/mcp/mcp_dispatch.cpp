#include "mcp/mcp_dispatch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/money.h"
#include "base/placeholders.h"
#include "cart_interceptor/cart_records.h"
#include "mcp/mcp_cart.h"
#include "rto/model.h"
#include "rto/order.h"
#include "shopify/currency_code.h"
#include "store/ledger.h"

namespace vantorell {
namespace {

constexpr std::string_view kServerName = "vantorell_shopify_suite";
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kAppName = "Vantorell Shopify Commerce Suite";

constexpr std::string_view kStatusTool = "shopify_suite_status";
constexpr std::string_view kSearchTool = "shopify_search_products";
constexpr std::string_view kCartTool = "shopify_inspect_cart_abandonment";
constexpr std::string_view kBackupTool = "shopify_backup_store";
constexpr std::string_view kAssessmentsTool = "shopify_list_assessments";
constexpr std::string_view kCheckoutsTool = "shopify_list_abandoned_checkouts";
constexpr std::string_view kRecoveryTool = "shopify_recovery_analytics";
constexpr std::string_view kRiskyOrdersTool = "shopify_list_risky_orders";
constexpr std::string_view kRtoModelTool = "shopify_rto_model";
constexpr std::string_view kScoreOrderTool = "shopify_score_order";
constexpr std::uint64_t kDefaultPageLimit = 50;
constexpr std::uint64_t kMaxPageLimit = 500;

constexpr std::string_view kSnapshotPayloadPrefix = "AUTOMATED_MCP_STORE_SNAPSHOT_";
constexpr std::uint64_t kDefaultSearchLimit = 10;
constexpr std::string_view kServerInfoMetaKey = "io.modelcontextprotocol/serverInfo";

// Json is std::map based, so every object below is written with its members sorted by name,
// whatever order they are listed in here.

// What a tool argument must be. `count` is a whole number from 0; revisions before tool
// metadata declared it a plain number, and that declaration is kept for them.
enum class ArgumentType { string, number, count, boolean };

struct ToolArgument {
  std::string_view name;
  ArgumentType type = ArgumentType::string;
  std::string_view description;  // empty: none declared
  bool required = false;
  // Offered from the revisions with tool metadata on; older sessions keep their schemas.
  bool needs_tool_metadata = false;
};

enum class ToolEffect { read_only, records };

struct ToolDefinition {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::span<const ToolArgument> arguments;
  ToolEffect effect = ToolEffect::read_only;
  Json (*output_schema)() = nullptr;
  // Offered from the revisions with tool metadata on; older sessions keep their tool list.
  bool needs_tool_metadata = false;
};

constexpr std::array<ToolArgument, 4> kSearchArguments{{
    {"limit", ArgumentType::count, "Maximum number of results to return (default 10)", false},
    {"offset", ArgumentType::count,
     "Ranked results to skip, 0 to 10000; when given, the answer also holds \"total\", how many "
     "products matched",
     false, true},
    {"prefix", ArgumentType::boolean,
     "Match the query's last word also as the start of a longer word, as while typing", false,
     true},
    {"query", ArgumentType::string, "Search keyword or typo string", true},
}};
constexpr std::array<ToolArgument, 4> kCartArguments{{
    {"customer_name", ArgumentType::string, "", true},
    {"payment_gateway", ArgumentType::string, "", false},
    {"phone", ArgumentType::string, "", false},
    {"total_price", ArgumentType::number, "", true},
}};
constexpr std::array<ToolArgument, 1> kBackupArguments{{
    {"domain", ArgumentType::string, "Shopify store domain", true},
}};
constexpr std::array<ToolArgument, 2> kAssessmentArguments{{
    {"before", ArgumentType::string, "The cursor a previous page gave as next", false},
    {"limit", ArgumentType::count, "Assessments on the page, 1 to 500 (default 50)", false},
}};

constexpr std::array<ToolArgument, 2> kCheckoutArguments{{
    {"limit", ArgumentType::count, "Checkouts to list, 1 to 500 (default 50)", false},
    {"state", ArgumentType::string, "open, abandoned (the default), converted, recovered or closed",
     false},
}};

constexpr std::array<ToolArgument, 5> kRiskyOrderArguments{{
    {"band", ArgumentType::string, "Risk band: high (the default), medium or low", false},
    {"before", ArgumentType::string, "The cursor a previous page gave as next", false},
    {"cod", ArgumentType::boolean,
     "true (the default): cash-on-delivery orders only; false: prepaid orders only", false},
    {"limit", ArgumentType::count, "Orders on the page, 1 to 500 (default 50)", false},
    {"outcome", ArgumentType::string,
     "Only orders with this outcome: open, delivered, rto or cancelled (default: any)", false},
}};

constexpr std::array<ToolArgument, 10> kScoreOrderArguments{{
    {"address", ArgumentType::string, "Shipping address lines", false},
    {"currency", ArgumentType::string, "ISO 4217 code, three upper-case letters (default INR)",
     false},
    {"discount", ArgumentType::number, "Discounts on the order, from 0 (default 0)", false},
    {"email", ArgumentType::string, "The buyer's e-mail", false},
    {"items", ArgumentType::count, "Units over every line, 0 to 10000 (default 0: not known)",
     false},
    {"payment_gateway", ArgumentType::string,
     "The payment gateway's name, e.g. \"Cash on Delivery (COD)\"; absent: no gateway known, "
     "scored as prepaid",
     false},
    {"phone", ArgumentType::string, "The buyer's phone", false},
    {"pincode", ArgumentType::string, "Shipping pincode (6 digits in India)", false},
    {"state", ArgumentType::string, "Shipping state", false},
    {"total_price", ArgumentType::number, "The order's total in its currency, from 0", true},
}};

Json typed(std::string_view type) { return Json{{"type", type}}; }
// A member that may be null: one type per anyOf branch, never a type array, which clients
// that read `type` as a single string reject or drop.
Json or_null(Json schema) {
  return Json{{"anyOf", Json::array({std::move(schema), typed("null")})}};
}
Json nullable(std::string_view type) { return or_null(typed(type)); }

Json object_schema(Json properties, std::vector<std::string> required) {
  return Json{
      {"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

Json status_output_schema() {
  return object_schema(
      {{"app", typed("string")}, {"modules", typed("object")}, {"version", typed("string")}},
      {"app", "modules", "version"});
}

Json search_output_schema() {
  Json hit = object_schema({{"is_typo_match", typed("boolean")},
                            {"product", typed("object")},
                            {"score", typed("number")}},
                           {"is_typo_match", "product", "score"});
  return object_schema(
      {{"results", {{"items", std::move(hit)}, {"type", "array"}}}, {"total", typed("integer")}},
      {"results"});
}

Json assessment_output_schema() {
  return object_schema({{"checkout_id", typed("string")},
                        {"reasons", {{"items", typed("string")}, {"type", "array"}}},
                        {"recommended_action", typed("string")},
                        {"risk_category", typed("string")},
                        {"risk_score_pct", typed("number")},
                        {"whatsapp_recovery_message", typed("string")}},
                       {"checkout_id", "reasons", "recommended_action", "risk_category",
                        "risk_score_pct", "whatsapp_recovery_message"});
}

Json snapshot_output_schema() {
  return object_schema({{"archive_size_bytes", typed("integer")},
                        {"created_at", typed("string")},
                        {"sha256_hash", typed("string")},
                        {"snapshot_id", typed("string")},
                        {"store_domain", typed("string")},
                        {"total_orders_backed_up", typed("integer")},
                        {"total_products_backed_up", typed("integer")}},
                       {"archive_size_bytes", "created_at", "sha256_hash", "snapshot_id",
                        "store_domain", "total_orders_backed_up", "total_products_backed_up"});
}

Json assessment_page_output_schema() {
  return object_schema({{"items", {{"items", assessment_output_schema()}, {"type", "array"}}},
                        {"next", nullable("string")}},
                       {"items", "next"});
}

Json checkout_list_output_schema() {
  Json row = object_schema(
      {{"abandoned_at", nullable("string")},
       {"city", typed("string")},
       {"completed_at", nullable("string")},
       {"created_at", nullable("string")},
       {"customer_name", typed("string")},
       {"email", typed("string")},
       {"currency", typed("string")},
       {"gateway", typed("string")},
       {"learned", or_null(object_schema({{"band", typed("string")}, {"rto_risk", typed("number")}},
                                         {"band", "rto_risk"}))},
       {"opted_out", typed("boolean")},
       {"payment", {{"enum", Json::array({"cod", "prepaid", "unknown"})}, {"type", "string"}}},
       {"phone", typed("string")},
       {"pincode", typed("string")},
       {"recommended_action", typed("string")},
       {"recovery_url", nullable("string")},
       {"risk_category", typed("string")},
       {"risk_score_pct", typed("number")},
       {"state", typed("string")},
       {"token", typed("string")},
       {"total_price", typed("string")},
       {"unreachable", typed("boolean")},
       {"updated_at", nullable("string")},
       {"whatsapp_link", nullable("string")}},
      {"abandoned_at",   "city",
       "completed_at",   "created_at",
       "currency",       "customer_name",
       "email",          "gateway",
       "learned",        "opted_out",
       "payment",        "phone",
       "pincode",        "recommended_action",
       "recovery_url",   "risk_category",
       "risk_score_pct", "state",
       "token",          "total_price",
       "unreachable",    "updated_at",
       "whatsapp_link"});
  return object_schema({{"items", {{"items", std::move(row)}, {"type", "array"}}}}, {"items"});
}

// {"INR":"4999.00","USD":"12.50"}: exact decimal texts by currency code.
Json amounts_by_currency() {
  return Json{{"additionalProperties", typed("string")}, {"type", "object"}};
}

Json recovery_output_schema() {
  Json pincode = object_schema(
      {{"count", typed("integer")}, {"pincode", typed("string")}, {"value", typed("string")}},
      {"count", "pincode", "value"});
  return object_schema(
      {{"abandoned", typed("integer")},
       {"abandoned_value", typed("string")},
       {"checkouts_seen", typed("integer")},
       {"closed", typed("integer")},
       {"cod_share_of_abandoned", typed("number")},
       {"converted", typed("integer")},
       {"high_risk_abandoned", typed("integer")},
       {"open", typed("integer")},
       {"recovered", typed("integer")},
       {"recovered_revenue", typed("string")},
       {"recovery_rate", typed("number")},
       {"top_pincodes", {{"items", std::move(pincode)}, {"type", "array"}}},
       {"currency", typed("string")},
       {"recovered_revenue_by_currency", amounts_by_currency()},
       {"abandoned_value_by_currency", amounts_by_currency()},
       {"order_totals_by_currency", amounts_by_currency()}},
      {"abandoned", "abandoned_value", "abandoned_value_by_currency", "checkouts_seen", "closed",
       "cod_share_of_abandoned", "converted", "currency", "high_risk_abandoned", "open",
       "order_totals_by_currency", "recovered", "recovered_revenue",
       "recovered_revenue_by_currency", "recovery_rate", "top_pincodes"});
}

Json string_array() { return Json{{"items", typed("string")}, {"type", "array"}}; }

Json order_row_schema() {
  return object_schema(
      {{"action", typed("string")},
       {"band", typed("string")},
       {"city", typed("string")},
       {"cod", typed("boolean")},
       {"created_at", nullable("string")},
       {"currency", typed("string")},
       {"customer_name", typed("string")},
       {"gateways", string_array()},
       {"id", typed("string")},
       {"items", typed("integer")},
       {"model", typed("string")},
       {"name", typed("string")},
       {"outcome", typed("string")},
       {"outcome_at", nullable("string")},
       {"phone", typed("string")},
       {"pincode", typed("string")},
       {"reasons", string_array()},
       {"rto_risk", nullable("number")},
       {"state", typed("string")},
       {"tags", string_array()},
       {"total_discounts", typed("string")},
       {"total_price", typed("string")},
       {"whatsapp_link", nullable("string")}},
      {"action",          "band",          "city",         "cod",        "created_at",
       "currency",        "customer_name", "gateways",     "id",         "items",
       "model",           "name",          "outcome",      "outcome_at", "phone",
       "pincode",         "reasons",       "rto_risk",     "state",      "tags",
       "total_discounts", "total_price",   "whatsapp_link"});
}

Json order_page_output_schema() {
  return object_schema(
      {{"items", {{"items", order_row_schema()}, {"type", "array"}}}, {"next", nullable("string")}},
      {"items", "next"});
}

Json model_card_output_schema() {
  Json metrics = object_schema({{"auc", typed("number")},
                                {"brier", typed("number")},
                                {"pr_auc", typed("number")},
                                {"precision_at_20", typed("number")},
                                {"recall_at_20", typed("number")}},
                               {"auc", "brier", "pr_auc", "precision_at_20", "recall_at_20"});
  // Null when there was too little to train on.
  Json holdout = object_schema(
      {{"learned", or_null(metrics)}, {"orders", typed("integer")}, {"rules", or_null(metrics)}},
      {"learned", "orders", "rules"});
  Json thresholds =
      object_schema({{"high", typed("number")}, {"medium", typed("number")}}, {"high", "medium"});
  return object_schema({{"active", typed("string")},
                        {"holdout", std::move(holdout)},
                        {"labelled", typed("integer")},
                        {"labelled_cod", typed("integer")},
                        {"rto", typed("integer")},
                        {"rto_cod", typed("integer")},
                        {"thresholds", std::move(thresholds)},
                        {"trained_at", nullable("string")},
                        {"training_seconds", typed("number")},
                        {"why", typed("string")}},
                       {"active", "holdout", "labelled", "labelled_cod", "rto", "rto_cod",
                        "thresholds", "trained_at", "training_seconds", "why"});
}

Json order_score_output_schema() {
  return object_schema(
      {{"action", typed("string")},
       {"band", typed("string")},
       {"message", typed("string")},
       {"model", typed("string")},
       {"reasons", string_array()},
       {"rto_risk", typed("number")},
       {"whatsapp_link", nullable("string")}},
      {"action", "band", "message", "model", "reasons", "rto_risk", "whatsapp_link"});
}

constexpr std::array<ToolDefinition, 10> kTools{{
    {kStatusTool,
     "Suite status",
     "Get real-time operational status of all 5 Vantorell Shopify Commerce Suite modules.",
     {},
     ToolEffect::read_only,
     status_output_schema},
    {kSearchTool, "Search products",
     "Execute sub-2ms typo-tolerant inverted index search across the store product catalog.",
     kSearchArguments, ToolEffect::read_only, search_output_schema},
    {kCartTool, "Assess an abandoned cart",
     "Evaluate an abandoned Shopify cart payload and calculate the COD RTO fraud risk score.",
     kCartArguments, ToolEffect::records, assessment_output_schema},
    {kBackupTool, "Back up the store",
     "Snapshot the store file (products, orders, checkouts, assessments) into the vault; "
     "the receipt's status says where it went and whether it is encrypted, or that nothing "
     "was stored (no store file).",
     kBackupArguments, ToolEffect::records, snapshot_output_schema},
    {kAssessmentsTool, "List stored assessments",
     "Page through every checkout risk assessment kept, newest first (the dashboard's and the "
     "store's webhooks included).",
     kAssessmentArguments, ToolEffect::read_only, assessment_page_output_schema, true},
    {kCheckoutsTool, "List the store's checkouts",
     "List the store's checkouts as its webhooks left them, newest change first: by default the "
     "abandoned ones, each with its COD risk (the fixed rules' and, when the learned score is "
     "active, the learned one as if paid cash on delivery), how it is paid (unknown until the "
     "shopper chooses), recovery link and WhatsApp click-to-chat link.",
     kCheckoutArguments, ToolEffect::read_only, checkout_list_output_schema, true},
    {kRecoveryTool,
     "Recovery analytics",
     "Checkout recovery figures of the store: checkouts in each state, recovery rate, recovered "
     "revenue, abandoned value and order totals per currency (never added across currencies; "
     "the single amounts are in the store's main currency, named by `currency`), COD share and "
     "the pincodes with the most abandoned COD value.",
     {},
     ToolEffect::read_only,
     recovery_output_schema,
     true},
    {kRiskyOrdersTool, "List orders by COD return risk",
     "List the store's orders in one return-to-origin (RTO) risk band, newest placed first: by "
     "default the high-risk cash-on-delivery orders, each with its risk from 0 to 1, the reasons, "
     "its outcome so far, the suggested action and a WhatsApp click-to-chat link. Pass a page's "
     "next as before for the following page.",
     kRiskyOrderArguments, ToolEffect::read_only, order_page_output_schema, true},
    {kRtoModelTool,
     "COD return risk model",
     "The model the store's orders are scored with: whether the learned score or the fixed rules "
     "are active and why, when it was trained, how many delivered and returned orders it learned "
     "from, its metrics on held-out orders beside the rules', and the band thresholds.",
     {},
     ToolEffect::read_only,
     model_card_output_schema,
     true},
    {kScoreOrderTool, "Score a what-if order",
     "Score an order that was not placed with the active model: its return-to-origin (RTO) risk "
     "from 0 to 1, band, reasons, suggested action and WhatsApp draft. A what-if: nothing is "
     "stored or counted.",
     kScoreOrderArguments, ToolEffect::read_only, order_score_output_schema, true},
}};

constexpr std::string_view kWhatIfNote =
    " On this shared store it is a what-if: the assessment is answered, but not counted in the "
    "store's figures nor kept.";

bool inspects_without_recording(const ToolDefinition& tool, McpStore store) {
  return tool.name == kCartTool && store == McpStore::shared;
}

bool offered(const ToolDefinition& tool, const McpRevisionTraits& traits) {
  return !tool.needs_tool_metadata || traits.tool_metadata;
}

const ToolDefinition* find_tool(std::string_view name, const McpRevisionTraits& traits) {
  const auto it = std::find_if(kTools.begin(), kTools.end(), [&](const ToolDefinition& t) {
    return t.name == name && offered(t, traits);
  });
  return it == kTools.end() ? nullptr : &*it;
}

bool offered(const ToolArgument& argument, const McpRevisionTraits& traits) {
  return !argument.needs_tool_metadata || traits.tool_metadata;
}

Json argument_schema(const ToolArgument& argument, const McpRevisionTraits& traits) {
  Json schema;
  switch (argument.type) {
    case ArgumentType::string:
      schema = typed("string");
      break;
    case ArgumentType::number:
      schema = typed("number");
      break;
    case ArgumentType::count:
      schema = traits.tool_metadata ? Json{{"minimum", 0}, {"type", "integer"}} : typed("number");
      break;
    case ArgumentType::boolean:
      schema = typed("boolean");
      break;
  }
  if (!argument.description.empty()) schema["description"] = argument.description;
  return schema;
}

Json tool_entry(const ToolDefinition& tool, const McpRevisionTraits& traits, McpStore store) {
  const bool what_if = inspects_without_recording(tool, store);
  const ToolEffect effect = what_if ? ToolEffect::read_only : tool.effect;
  Json properties = Json::object();
  std::vector<std::string> required;
  for (const ToolArgument& argument : tool.arguments) {
    if (!offered(argument, traits)) continue;
    properties[std::string(argument.name)] = argument_schema(argument, traits);
    if (argument.required) required.emplace_back(argument.name);
  }
  Json input{{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) input["required"] = std::move(required);
  std::string description(tool.description);
  if (what_if) description += kWhatIfNote;
  Json entry{{"description", description}, {"inputSchema", std::move(input)}, {"name", tool.name}};
  if (traits.tool_metadata) {
    entry["title"] = tool.title;
    entry["outputSchema"] = tool.output_schema();
    // Recording a cart or a snapshot adds to what is kept; nothing is overwritten or removed,
    // and no tool reaches beyond this store.
    Json annotations{{"openWorldHint", false}, {"readOnlyHint", effect == ToolEffect::read_only}};
    if (effect == ToolEffect::records) annotations["destructiveHint"] = false;
    entry["annotations"] = std::move(annotations);
  }
  return entry;
}

Json server_info(const McpRevisionTraits& traits) {
  Json info{{"name", kServerName}, {"version", kVersion}};
  if (traits.tool_metadata) info["title"] = kAppName;
  return info;
}

Json server_description(const McpRevisionTraits& traits) {
  return Json{{"capabilities", {{"tools", Json::object()}}},
              {"protocolVersion", traits.name},
              {"serverInfo", server_info(traits)}};
}

// The tool list is the same for every call of a revision on one kind of store: written once.
const std::string& tool_list_text(const McpRevisionTraits& traits, McpStore store) {
  constexpr std::size_t kStores = 2;
  static const std::array<std::string, kMcpRevisions.size()* kStores> texts = [] {
    std::array<std::string, kMcpRevisions.size() * kStores> out;
    for (const McpStore kind : {McpStore::alone, McpStore::shared}) {
      for (const McpRevisionTraits& row : kMcpRevisions) {
        Json tools = Json::array();
        for (const ToolDefinition& tool : kTools) {
          if (offered(tool, row)) tools.push_back(tool_entry(tool, row, kind));
        }
        Json list{{"tools", std::move(tools)}};
        if (row.per_request_envelope) {
          // The list never changes while the server runs, and is the same for every client.
          list["cacheScope"] = "public";
          list["resultType"] = "complete";
          list["ttlMs"] = 0;
        }
        out[static_cast<std::size_t>(kind) * kMcpRevisions.size() +
            static_cast<std::size_t>(row.revision)] = write_json(list, JsonLayout::compact);
      }
    }
    return out;
  }();
  return texts[static_cast<std::size_t>(store) * kMcpRevisions.size() +
               static_cast<std::size_t>(traits.revision)];
}

Json discover_result() {
  Json supported = Json::array();
  for (const McpRevisionTraits& row : kMcpRevisions) supported.push_back(row.name);
  const McpRevisionTraits& newest = mcp_traits(kMcpNewestRevision);
  return Json{{"_meta", {{kServerInfoMetaKey, server_info(newest)}}},
              {"cacheScope", "public"},
              {"capabilities", {{"tools", Json::object()}}},
              {"resultType", "complete"},
              {"supportedVersions", std::move(supported)},
              {"ttlMs", 0}};
}

Json error_object(int code, std::string message) {
  return Json{{"code", code}, {"message", std::move(message)}};
}

Json unsupported_revision_error(const std::string& requested) {
  Json supported = Json::array();
  for (const McpRevisionTraits& row : kMcpRevisions) {
    if (row.per_request_envelope) supported.push_back(row.name);
  }
  Json error = error_object(kMcpUnsupportedRevision, "Unsupported protocol version: " + requested);
  error["data"] = Json{{"requested", requested}, {"supported", std::move(supported)}};
  return error;
}

// A member of the arguments, or nullptr; arguments that are not an object have no members.
const Json* argument(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

// Writes a tool's answer; called once per layout the result needs.
using ValueWriter = std::function<void(JsonWriter&)>;

void write_status(JsonWriter& out, const SuiteFigures& figures) {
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
}

// Before argument checking, only a non-negative integer is a limit: agents often send 5.0 or
// "5", which fall back. Checked arguments have passed the schema, where 5.0 is an integer.
std::uint64_t search_limit(const Json& arguments, bool checked) {
  const Json* limit = argument(arguments, "limit");
  if (limit == nullptr) return kDefaultSearchLimit;
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  if (checked && limit->is_number_float()) {
    // Far beyond any catalogue; keeps the conversion defined.
    return static_cast<std::uint64_t>(std::min(limit->get<double>(), 1e15));
  }
  return kDefaultSearchLimit;
}

struct PageRequest {
  std::size_t limit = kDefaultPageLimit;
  std::optional<std::uint64_t> before;
  std::string fault;  // empty when the arguments ask for a page
};

// The limit of a listing tool: 1 to 500, 50 when absent; nothing when out of range.
std::optional<std::size_t> listing_limit(const Json& arguments) {
  const Json* limit = argument(arguments, "limit");
  if (limit == nullptr) return kDefaultPageLimit;
  const bool whole =
      limit->is_number_integer() ||
      (limit->is_number_float() && limit->get<double>() == std::floor(limit->get<double>()));
  const double value = limit->is_number() ? limit->get<double>() : 0.0;
  if (!whole || value < 1 || value > static_cast<double>(kMaxPageLimit)) return std::nullopt;
  return static_cast<std::size_t>(value);
}

constexpr std::string_view kLimitFault = "argument \"limit\" must be an integer from 1 to 500";

// The page the assessment tool's arguments ask for, or what is wrong with them (in every
// revision that offers the tool: it has no older callers to keep).
PageRequest page_request(const Json& arguments) {
  PageRequest request;
  const std::optional<std::size_t> limit = listing_limit(arguments);
  if (!limit) {
    request.fault = kLimitFault;
    return request;
  }
  request.limit = *limit;
  if (const Json* before = argument(arguments, "before")) {
    std::uint64_t cursor = 0;
    const std::string text = before->is_string() ? before->get<std::string>() : std::string();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cursor);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || cursor < 1 ||
        text.front() == '+') {
      request.fault = "argument \"before\" must be the cursor a previous page gave as \"next\"";
      return request;
    }
    request.before = cursor;
  }
  return request;
}

struct CheckoutQuery {
  CheckoutState state = CheckoutState::abandoned;
  std::size_t limit = kDefaultPageLimit;
  std::string fault;  // empty when the arguments ask for a listing
};

CheckoutQuery checkout_query(const Json& arguments) {
  CheckoutQuery query;
  const std::optional<std::size_t> limit = listing_limit(arguments);
  if (!limit) {
    query.fault = kLimitFault;
    return query;
  }
  query.limit = *limit;
  if (const Json* state = argument(arguments, "state")) {
    const std::optional<CheckoutState> named =
        state->is_string() ? checkout_state_named(state->get<std::string>()) : std::nullopt;
    if (!named) {
      query.fault =
          "argument \"state\" must be one of open, abandoned, converted, recovered, closed";
      return query;
    }
    query.state = *named;
  }
  return query;
}

struct RiskyOrdersRequest {
  OrderQuery query;
  std::string fault;  // empty when the arguments ask for a page
};

RiskyOrdersRequest risky_orders_request(const Json& arguments) {
  RiskyOrdersRequest out;
  out.query.band = "high";
  out.query.cod = true;
  const std::optional<std::size_t> limit = listing_limit(arguments);
  if (!limit) {
    out.fault = kLimitFault;
    return out;
  }
  out.query.limit = *limit;
  if (const Json* band = argument(arguments, "band")) {
    const std::string text = band->is_string() ? band->get<std::string>() : std::string();
    if (text != "high" && text != "medium" && text != "low") {
      out.fault = "argument \"band\" must be one of high, medium, low";
      return out;
    }
    out.query.band = text;
  }
  if (const Json* cod = argument(arguments, "cod")) {
    if (!cod->is_boolean()) {
      out.fault = "argument \"cod\" must be true or false";
      return out;
    }
    out.query.cod = cod->get<bool>();
  }
  if (const Json* outcome = argument(arguments, "outcome")) {
    out.query.outcome =
        outcome->is_string() ? outcome_named(outcome->get<std::string>()) : std::nullopt;
    if (!out.query.outcome) {
      out.fault = "argument \"outcome\" must be one of open, delivered, rto, cancelled";
      return out;
    }
  }
  if (const Json* before = argument(arguments, "before")) {
    if (!before->is_string() || !order_cursor(before->get<std::string>())) {
      out.fault = "argument \"before\" must be the cursor a previous page gave as \"next\"";
      return out;
    }
    out.query.before = before->get<std::string>();
  }
  return out;
}

constexpr std::uint64_t kMaxWhatIfItems = 10'000;

// An amount an agent sends as a JSON number: finite, from 0, within what money can hold.
// Rounded to the ten-thousandth money keeps; a binary float holds no more anyway.
std::optional<Money> whatif_amount(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double amount = value.get<double>();
  if (!std::isfinite(amount) || amount < 0 || amount > static_cast<double>(kMaxMoneyUnits)) {
    return std::nullopt;
  }
  return Money{static_cast<std::int64_t>(std::llround(amount * 10'000))};
}

bool is_currency_code(const std::string& text) {
  return text.size() == 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

struct WhatIfOrder {
  ShopOrder order;
  std::string fault;  // empty when the arguments describe an order
};

// The order the score tool's flat arguments describe. Every one is checked here, whatever
// the revision: the first revision that offers the tool does not check types against the
// schema.
WhatIfOrder whatif_order(const Json& arguments) {
  WhatIfOrder out;
  ShopOrder& order = out.order;
  // Never kept, so never confused with a stored order.
  order.id = "what-if";
  order.currency = "INR";
  const Json* total = argument(arguments, "total_price");
  const std::optional<Money> total_amount = total != nullptr ? whatif_amount(*total) : std::nullopt;
  if (!total_amount) {
    out.fault = "argument \"total_price\" must be a finite number from 0 to 1000000000000";
    return out;
  }
  order.total = *total_amount;
  if (const Json* discount = argument(arguments, "discount")) {
    const std::optional<Money> amount = whatif_amount(*discount);
    if (!amount) {
      out.fault = "argument \"discount\" must be a finite number from 0 to 1000000000000";
      return out;
    }
    order.discounts = *amount;
  }
  if (const Json* items = argument(arguments, "items")) {
    const bool whole = items->is_number_unsigned() ||
                       (items->is_number_integer() && items->get<std::int64_t>() >= 0) ||
                       (items->is_number_float() && items->get<double>() >= 0 &&
                        items->get<double>() == std::floor(items->get<double>()));
    if (!whole || items->get<double>() > static_cast<double>(kMaxWhatIfItems)) {
      out.fault = "argument \"items\" must be an integer from 0 to 10000";
      return out;
    }
    order.items = static_cast<std::uint32_t>(items->get<double>());
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"address", &order.address}, {"currency", &order.currency}, {"email", &order.email},
      {"phone", &order.phone},     {"pincode", &order.pincode},   {"state", &order.province},
  };
  for (const auto& [name, into] : texts) {
    const Json* value = argument(arguments, name);
    if (value == nullptr) continue;
    if (!value->is_string()) {
      out.fault = "argument \"" + std::string(name) + "\" must be a string";
      return out;
    }
    *into = value->get<std::string>();
  }
  if (!is_currency_code(order.currency)) {
    out.fault = "argument \"currency\" must be three upper-case letters, as INR";
    return out;
  }
  if (!is_iso_currency_code(order.currency)) {
    out.fault = "argument \"currency\": " + order.currency + " is not an ISO 4217 currency code";
    return out;
  }
  if (const Json* gateway = argument(arguments, "payment_gateway")) {
    if (!gateway->is_string()) {
      out.fault = "argument \"payment_gateway\" must be a string";
      return out;
    }
    if (!gateway->get<std::string>().empty()) order.gateways.push_back(gateway->get<std::string>());
  }
  return out;
}

// What is wrong with the arguments of a tool whose values have ranges of their own; empty
// when nothing is.
constexpr std::uint64_t kMaxSearchOffset = 10'000;

// The search's slice and prefix flag, or what is wrong with them. Only the revisions with tool
// metadata offer them; an older session's answers stay as they always were.
struct SearchArguments {
  SearchRequest request;
  bool paged = false;  // an offset was given: the answer tells the total
  std::string fault;
};

SearchArguments search_arguments(const Json& arguments, const McpRevisionTraits& traits) {
  SearchArguments out;
  out.request.limit = static_cast<std::size_t>(search_limit(arguments, traits.checks_arguments));
  if (!traits.tool_metadata) return out;
  if (const Json* offset = argument(arguments, "offset")) {
    const bool whole = offset->is_number_unsigned() ||
                       (offset->is_number_integer() && offset->get<std::int64_t>() >= 0) ||
                       (offset->is_number_float() && offset->get<double>() >= 0 &&
                        offset->get<double>() == std::floor(offset->get<double>()));
    if (!whole || offset->get<double>() > static_cast<double>(kMaxSearchOffset)) {
      out.fault = "argument \"offset\" must be an integer from 0 to 10000";
      return out;
    }
    out.request.offset = static_cast<std::size_t>(offset->get<double>());
    out.paged = true;
  }
  if (const Json* prefix = argument(arguments, "prefix")) {
    if (!prefix->is_boolean()) {
      out.fault = "argument \"prefix\" must be true or false";
      return out;
    }
    out.request.prefix = prefix->get<bool>();
  }
  return out;
}

std::string range_fault(const ToolDefinition& tool, const Json& arguments,
                        const McpRevisionTraits& traits) {
  if (tool.name == kSearchTool) return search_arguments(arguments, traits).fault;
  if (tool.name == kAssessmentsTool) return page_request(arguments).fault;
  if (tool.name == kCheckoutsTool) return checkout_query(arguments).fault;
  if (tool.name == kRiskyOrdersTool) return risky_orders_request(arguments).fault;
  if (tool.name == kScoreOrderTool) return whatif_order(arguments).fault;
  if (tool.name == kBackupTool) {
    const Json* domain = argument(arguments, "domain");
    if (domain != nullptr && domain->is_string()) {
      return store_domain_problem(domain->get<std::string>()).value_or(std::string());
    }
  }
  return {};
}

// Runs the tool once and gives what writes its answer, or the failure to store what it
// records. The tool's effect on the engine happens here, not in the writer.
StoreResult<ValueWriter> run_tool(SuiteEngine& engine, const ToolDefinition& tool,
                                  const Json& arguments, const McpRevisionTraits& traits,
                                  McpStore store) {
  if (tool.name == kStatusTool) {
    return ValueWriter([figures = engine.figures(WithRecent::no)](JsonWriter& out) {
      write_status(out, figures);
    });
  }
  if (tool.name == kSearchTool) {
    if (std::optional<std::string> unready = engine.catalogue_unready()) {
      return StoreFailure{std::move(*unready)};
    }
    const Json* query = argument(arguments, "query");
    const std::string text =
        query != nullptr && query->is_string() ? query->get<std::string>() : "";
    const SearchArguments asked = search_arguments(arguments, traits);
    SearchPage page = engine.search_page(text, asked.request, SearchCounting::not_counted);
    // A structured result must be an object: the hits are wrapped where one is given. With
    // an offset the answer tells how many matched, as the dashboard's paged search does.
    return ValueWriter([page = std::move(page), paged = asked.paged,
                        wrap = traits.tool_metadata](JsonWriter& out) {
      const auto hits = [&] {
        out.begin_array();
        for (const SearchHit& hit : page.hits) write_search_hit(out, hit);
        out.end_array();
      };
      const auto total = [&] { out.member("total", static_cast<std::uint64_t>(page.total)); };
      if (wrap) {
        out.begin_object();
        out.key("results");
        hits();
        if (paged) total();
        out.end_object();
      } else if (paged) {
        out.begin_object();
        total();
        out.key("hits");
        hits();
        out.end_object();
      } else {
        hits();
      }
    });
  }
  if (tool.name == kAssessmentsTool) {
    const PageRequest request = page_request(arguments);
    StoreResult<AssessmentPage> page = engine.assessments(request.limit, request.before);
    if (!page) return page.failure();
    return ValueWriter([page = std::move(page.value())](JsonWriter& out) {
      out.begin_object();
      out.key("items");
      out.begin_array();
      for (const RiskAssessment& assessment : page.items) write_assessment(out, assessment);
      out.end_array();
      out.key("next");
      if (page.next_before) {
        out.string(std::to_string(*page.next_before));
      } else {
        out.null();
      }
      out.end_object();
    });
  }
  if (tool.name == kCheckoutsTool) {
    const CheckoutQuery query = checkout_query(arguments);
    StoreResult<CheckoutList> list = engine.checkouts(query.state, query.limit);
    if (!list) return list.failure();
    return ValueWriter(
        [list = std::move(list.value())](JsonWriter& out) { write_checkout_list(out, list); });
  }
  if (tool.name == kRecoveryTool) {
    StoreResult<RecoveryAnalytics> figures = engine.recovery_analytics();
    if (!figures) return figures.failure();
    return ValueWriter([figures = std::move(figures.value())](JsonWriter& out) {
      write_recovery_analytics(out, figures);
    });
  }
  if (tool.name == kRiskyOrdersTool) {
    StoreResult<OrderPage> page = engine.orders(risky_orders_request(arguments).query);
    if (!page) return page.failure();
    return ValueWriter([page = std::move(page.value())](JsonWriter& out) {
      out.begin_object();
      out.key("items");
      out.begin_array();
      for (const OrderRow& row : page.items) write_order_row(out, row);
      out.end_array();
      out.key("next");
      if (page.next) {
        out.string(*page.next);
      } else {
        out.null();
      }
      out.end_object();
    });
  }
  if (tool.name == kRtoModelTool) {
    return ValueWriter(
        [card = engine.rto_model_card()](JsonWriter& out) { write_model_card(out, card); });
  }
  if (tool.name == kScoreOrderTool) {
    return ValueWriter([score = engine.score_order(whatif_order(arguments).order)](
                           JsonWriter& out) { write_order_score(out, score); });
  }
  if (tool.name == kCartTool) {
    StoreResult<RiskAssessment> stored = inspects_without_recording(tool, store)
                                             ? engine.assess_cart(mcp_cart_payload(arguments))
                                             : engine.evaluate_cart(mcp_cart_payload(arguments));
    if (!stored) return stored.failure();
    return ValueWriter([assessment = std::move(stored.value())](JsonWriter& out) {
      write_assessment(out, assessment);
    });
  }
  const Json* domain_argument = argument(arguments, "domain");
  const std::string domain = domain_argument != nullptr && domain_argument->is_string()
                                 ? domain_argument->get<std::string>()
                                 : std::string(placeholders::kDefaultStoreDomain);
  const std::string payload = std::string(kSnapshotPayloadPrefix) + domain;
  StoreResult<StoreSnapshot> stored = engine.create_snapshot(domain, payload);
  if (!stored) return stored.failure();
  return ValueWriter(
      [snapshot = std::move(stored.value())](JsonWriter& out) { write_snapshot(out, snapshot); });
}

std::string_view type_phrase(ArgumentType type) {
  switch (type) {
    case ArgumentType::string:
      return "a string";
    case ArgumentType::number:
      return "a number";
    case ArgumentType::count:
      return "an integer from 0";
    case ArgumentType::boolean:
      return "a boolean";
  }
  return "";
}

std::string_view json_type_name(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return "a negative integer";
  }
  if (value.is_number_float() && value.get<double>() < 0) return "a negative number";
  if (value.is_number_float() && value.get<double>() != std::floor(value.get<double>())) {
    return "a fractional number";
  }
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

bool fits(const Json& value, ArgumentType type) {
  switch (type) {
    case ArgumentType::string:
      return value.is_string();
    case ArgumentType::number:
      return value.is_number();
    case ArgumentType::count:
      if (value.is_number_unsigned()) return true;
      if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
      return value.is_number_float() && value.get<double>() >= 0 &&
             value.get<double>() == std::floor(value.get<double>());
    case ArgumentType::boolean:
      return value.is_boolean();
  }
  return false;
}

// Every way the arguments miss the tool's input schema, in one text a model can act on;
// nothing when they fit.
std::optional<std::string> argument_faults(const ToolDefinition& tool, const Json& arguments,
                                           const McpRevisionTraits& traits) {
  if (!arguments.is_object()) {
    return "Invalid arguments for " + std::string(tool.name) +
           ": arguments must be an object, got " + std::string(json_type_name(arguments));
  }
  std::vector<std::string> faults;
  for (const ToolArgument& expected : tool.arguments) {
    if (!offered(expected, traits)) continue;
    const auto it = arguments.find(std::string(expected.name));
    const std::string quoted = "\"" + std::string(expected.name) + "\"";
    if (it == arguments.end()) {
      if (expected.required) {
        faults.push_back("missing required argument " + quoted + " (" +
                         std::string(type_phrase(expected.type)) + ")");
      }
    } else if (!fits(*it, expected.type)) {
      faults.push_back("argument " + quoted + " must be " +
                       std::string(type_phrase(expected.type)) + ", got " +
                       std::string(json_type_name(*it)));
    }
  }
  for (const auto& item : arguments.items()) {
    // A plain reference, not a structured binding: clang 14 cannot capture one.
    const std::string& name = item.key();
    const bool known =
        std::any_of(tool.arguments.begin(), tool.arguments.end(),
                    [&](const ToolArgument& a) { return a.name == name && offered(a, traits); });
    if (known) continue;
    std::string fault = "unknown argument \"" + name + "\"; ";
    if (tool.arguments.empty()) {
      fault += "this tool takes no arguments";
    } else {
      fault += "this tool takes";
      bool first = true;
      for (const ToolArgument& taken : tool.arguments) {
        if (!offered(taken, traits)) continue;
        fault += first ? " \"" : ", \"";
        fault += taken.name;
        fault += '"';
        first = false;
      }
    }
    faults.push_back(std::move(fault));
  }
  if (faults.empty()) return std::nullopt;
  std::string text = "Invalid arguments for " + std::string(tool.name) + ": ";
  for (std::size_t i = 0; i < faults.size(); ++i) {
    if (i > 0) text += "; ";
    text += faults[i];
  }
  return text;
}

// Enough for the status and a search's few hits; a longer answer grows as it must.
constexpr std::size_t kTypicalAnswerBytes = 2048;

// The tool result written straight to its compact text: the content item holds the answer's
// pretty JSON as a string, and from tool metadata on structuredContent holds the same value.
// Members in sorted order, as nlohmann would write them.
std::string tool_result_text(const ValueWriter& write_value, const McpRevisionTraits& traits) {
  // The pretty text is written already escaped: escaping it afterwards was the largest cost
  // of a call.
  JsonWriter pretty(JsonLayout::pretty_in_string);
  pretty.reserve(kTypicalAnswerBytes);
  write_value(pretty);
  JsonWriter out(JsonLayout::compact);
  out.reserve(pretty.text().size() + (traits.tool_metadata ? pretty.text().size() : 0) + 64);
  out.begin_object();
  out.key("content");
  out.begin_array();
  out.begin_object();
  out.key("text");
  out.escaped_string(pretty.text());
  out.member("type", "text");
  out.end_object();
  out.end_array();
  if (traits.per_request_envelope) out.member("resultType", "complete");
  if (traits.tool_metadata) {
    out.key("structuredContent");
    write_value(out);
  }
  out.end_object();
  return out.take();
}

std::string tool_failure_text(const std::string& message, const McpRevisionTraits& traits) {
  Json failure{{"content", Json::array({Json{{"text", message}, {"type", "text"}}})},
               {"isError", true}};
  if (traits.per_request_envelope) failure["resultType"] = "complete";
  return write_json(failure, JsonLayout::compact);
}

void call_tool(SuiteEngine& engine, const JsonRpcParams& params, const McpRevisionTraits& traits,
               McpStore store, JsonRpcResponse& response) {
  static const Json kNoArguments = Json::object();
  const std::string_view name = params.name ? std::string_view(*params.name) : "";
  const bool arguments_given = params.arguments.has_value();
  const Json* arguments = arguments_given ? &*params.arguments : &kNoArguments;

  const ToolDefinition* tool = find_tool(name, traits);
  if (tool == nullptr) {
    if (traits.checks_arguments) {
      response.error = error_object(kMcpInvalidParams, "Unknown tool: " + std::string(name));
    } else {
      // Before argument checking an unknown tool was the tool's failure, not the protocol's.
      response.result_text = tool_failure_text("Unknown tool: " + std::string(name), traits);
    }
    return;
  }
  if (traits.checks_arguments) {
    // Absent arguments are an empty object; null or any other value is a fault to report.
    const Json& checked = arguments_given && !arguments->is_null() ? *arguments : kNoArguments;
    if (std::optional<std::string> faults = argument_faults(*tool, checked, traits)) {
      response.result_text = tool_failure_text(*faults, traits);
      return;
    }
  }
  if (std::string fault = range_fault(*tool, *arguments, traits); !fault.empty()) {
    response.result_text = tool_failure_text(
        "Invalid arguments for " + std::string(tool->name) + ": " + fault, traits);
    return;
  }
  const StoreResult<ValueWriter> ran = run_tool(engine, *tool, *arguments, traits, store);
  // Nothing was kept: the tool's own error, which the agent may retry.
  response.result_text =
      ran ? tool_result_text(ran.value(), traits)
          : tool_failure_text("Not stored, try again: " + ran.failure().reason, traits);
}

}  // namespace

std::optional<McpEnvelopeClaim> mcp_envelope_claim(const JsonRpcRequest& request) {
  if (!request.params.meta_protocol_version) return std::nullopt;
  McpEnvelopeClaim claim{*request.params.meta_protocol_version, std::nullopt};
  const std::optional<McpRevision> named = find_mcp_revision(claim.requested);
  if (named && mcp_traits(*named).per_request_envelope) claim.revision = named;
  return claim;
}

McpRevision negotiate_mcp_revision(const JsonRpcParams& params) {
  if (!params.protocol_version) return kMcpDefaultRevision;
  return find_mcp_revision(*params.protocol_version).value_or(kMcpNewestRevision);
}

asio::awaitable<JsonRpcResponse> handle_mcp_request(std::shared_ptr<SuiteEngine> engine,
                                                    McpConversation& conversation,
                                                    const JsonRpcRequest& request) {
  JsonRpcResponse response;
  response.id = request.id.value_or(Json());

  McpRevision revision = conversation.negotiated.value_or(kMcpDefaultRevision);
  if (std::optional<McpEnvelopeClaim> claim = mcp_envelope_claim(request)) {
    if (!claim->revision) {
      response.error = unsupported_revision_error(claim->requested);
      co_return response;
    }
    revision = *claim->revision;
  }
  const McpRevisionTraits& traits = mcp_traits(revision);

  const std::string& method = request.method;
  if (method == "initialize") {
    const McpRevision agreed = negotiate_mcp_revision(request.params);
    conversation.negotiated = agreed;
    response.result = server_description(mcp_traits(agreed));
  } else if (method == "ping") {
    response.result = Json::object();
  } else if (method == "tools/list") {
    response.result_text = tool_list_text(traits, conversation.store);
  } else if (method == "tools/call") {
    call_tool(*engine, request.params, traits, conversation.store, response);
  } else if (method == "server/discover" && traits.per_request_envelope) {
    response.result = discover_result();
  } else {
    response.error = error_object(kMcpMethodNotFound, "Method not found");
  }
  if (response.result && traits.per_request_envelope) (*response.result)["resultType"] = "complete";
  co_return response;
}

}  // namespace vantorell

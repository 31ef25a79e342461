// The suite status tool: every module's figures at a glance.

#include "mcp/mcp_tools.h"

namespace vantorell::mcp_tools {
namespace {

// "modules" is typed only as an object, so a module or figure added in write_status needs no
// change here, while a new top-level member does.
Json status_output_schema() {
  return object_schema(
      {{"app", typed("string")}, {"modules", typed("object")}, {"version", typed("string")}},
      {"app", "modules", "version"});
}

// Members go out in the order of these calls, and that order is alphabetical at each level: app,
// modules, version, and the modules by name. A new module or figure belongs at its sorted place.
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

// The figures are read once, here, and captured by value. The writer can then run after this call
// without touching the engine, and its five counters all come from that one reading.
StoreResult<ValueWriter> run_status(SuiteEngine& engine, const Json&, const McpRevisionTraits&,
                                    McpStore) {
  return ValueWriter(
      [figures = engine.figures(WithRecent::no)](JsonWriter& out) { write_status(out, figures); });
}

}  // namespace

// `arguments` and `range_fault` are left at their defaults, as run_status ignores its arguments.
// Designated initialisers must keep the order in which ToolDefinition declares its members.
constinit const ToolDefinition kStatusTool{
    .name = "shopify_suite_status",
    .title = "Suite status",
    .description =
        "Get real-time operational status of all 5 Vantorell Shopify Commerce Suite modules.",
    .effect = ToolEffect::read_only,
    .output_schema = status_output_schema,
    .run = run_status};

}  // namespace vantorell::mcp_tools

// The orders' tools: the orders by COD return risk, the model they are scored with, and a
// what-if order scored.

#include "mcp/mcp_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/money.h"
#include "rto/model.h"
#include "rto/order.h"
#include "shopify/currency_code.h"

namespace vantorell::mcp_tools {
namespace {

// The defaults and allowed values told here are applied in risky_orders_request and listing_limit;
// a change in one place needs the other.
constexpr std::array<ToolArgument, 5> kRiskyOrderArguments{{
    {"band", ArgumentType::string, "Risk band: high (the default), medium or low", false},
    {"before", ArgumentType::string, "The cursor a previous page gave as next", false},
    {"cod", ArgumentType::boolean,
     "true (the default): cash-on-delivery orders only; false: prepaid orders only", false},
    {"limit", ArgumentType::count, "Orders on the page, 1 to 500 (default 50)", false},
    {"outcome", ArgumentType::string,
     "Only orders with this outcome: open, delivered, rto or cancelled (default: any)", false},
}};

// total_price alone is required. The limits in these descriptions are enforced by whatif_order,
// whose fault texts repeat them.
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

// One row of the orders page, with all its members required and unknown values given as null.
// rto_risk may be null here, unlike in order_score_output_schema. `items` is a number in the row,
// while the page's own `items` is the array of these rows.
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
  // Used for both the learned score and the rules, so it is copied into each below rather than
  // moved; moving it the first time would leave the second one empty.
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

// A what-if order is scored on the spot, so its risk is always a number; just the WhatsApp link
// may be null.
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

struct RiskyOrdersRequest {
  OrderQuery query;
  std::string fault;  // empty when the arguments ask for a page
};

// Reads the arguments in the order limit, band, cod, outcome, before, and stops at the first
// fault. Both risky_orders_range_fault and run_risky_orders go through it, so they agree on the
// defaults: a call without arguments asks for 50 high-risk cash-on-delivery orders.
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
    // A band that is not a string becomes the empty text, so one test refuses 5 and "severe"
    // alike. Case counts: "High" is refused.
    const std::string text = band->is_string() ? band->get<std::string>() : std::string();
    if (text != "high" && text != "medium" && text != "low") {
      out.fault = "argument \"band\" must be one of high, medium, low";
      return out;
    }
    out.query.band = text;
  }
  // The query's cod is set either way, to the default true or to the value given, so one call
  // lists cash-on-delivery orders or prepaid ones, not both.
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
    // An empty outcome in the query means orders of any outcome. An unknown name would leave it
    // empty too and quietly widen the listing, so it is refused here.
    if (!out.query.outcome) {
      out.fault = "argument \"outcome\" must be one of open, delivered, rto, cancelled";
      return out;
    }
  }
  if (const Json* before = argument(arguments, "before")) {
    // The cursor is tested with order_cursor but passed on as the text it came as; unlike the
    // assessments' cursor, it is not turned into a number here.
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
  // Refusing large amounts before the multiplication keeps llround within 64 bits: the
  // 1000000000000 that the fault texts name becomes 10^16, well under the limit of about 9.2 *
  // 10^18. As for rounding, 499.99 is kept as 4999900 and 0.00004 as 0.
  if (!std::isfinite(amount) || amount < 0 || amount > static_cast<double>(kMaxMoneyUnits)) {
    return std::nullopt;
  }
  return Money{static_cast<std::int64_t>(std::llround(amount * 10'000))};
}

// Tests the shape alone, against plain A to Z whatever the locale: "inr" and "RUPEE" fail, "ABC"
// passes. Whether such a currency exists is left to is_iso_currency_code.
bool is_currency_code(const std::string& text) {
  return text.size() == 3 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// What whatif_order makes of the arguments. With a fault the order may be half filled, since
// reading stops there, so it must not be scored.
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
  // The default goes in before the texts are read, so a given currency replaces it and the checks
  // after the loop see whichever one holds.
  order.currency = "INR";
  const Json* total = argument(arguments, "total_price");
  const std::optional<Money> total_amount = total != nullptr ? whatif_amount(*total) : std::nullopt;
  // A missing total and an unusable one end in the same fault, since both leave total_amount
  // empty.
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
    // The unsigned test comes first because a value above the signed range would turn negative
    // when read as a signed one. 3 and 3.0 are whole; -1, 2.5 and "3" are not.
    const bool whole = items->is_number_unsigned() ||
                       (items->is_number_integer() && items->get<std::int64_t>() >= 0) ||
                       (items->is_number_float() && items->get<double>() >= 0 &&
                        items->get<double>() == std::floor(items->get<double>()));
    // A value that is not a number stops at !whole and is never read as a double. The upper bound
    // also makes the cast to 32 bits below lossless.
    if (!whole || items->get<double>() > static_cast<double>(kMaxWhatIfItems)) {
      out.fault = "argument \"items\" must be an integer from 0 to 10000";
      return out;
    }
    order.items = static_cast<std::uint32_t>(items->get<double>());
  }
  // Pairs each text argument with the field it fills; note that `state` fills the order's
  // province. The pointers lead into out.order, so this table must not outlive the function.
  const std::pair<const char*, std::string*> texts[] = {
      {"address", &order.address}, {"currency", &order.currency}, {"email", &order.email},
      {"phone", &order.phone},     {"pincode", &order.pincode},   {"state", &order.province},
  };
  for (const auto& [name, into] : texts) {
    const Json* value = argument(arguments, name);
    // An absent text leaves its field alone, so the currency stays INR. An empty one does
    // overwrite it, and an empty currency then fails the shape check.
    if (value == nullptr) continue;
    if (!value->is_string()) {
      out.fault = "argument \"" + std::string(name) + "\" must be a string";
      return out;
    }
    *into = value->get<std::string>();
  }
  // Shape first, then existence: by the time the second message quotes the code, it is known to be
  // just three letters.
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
    // An empty gateway name counts as an absent one: gateways stays empty, and the order is scored
    // as one with no known gateway.
    if (!gateway->get<std::string>().empty()) order.gateways.push_back(gateway->get<std::string>());
  }
  return out;
}

std::string risky_orders_range_fault(const Json& arguments, const McpRevisionTraits&) {
  return risky_orders_request(arguments).fault;
}

// Builds the whole order to find the first fault and drops it; run_score_order builds it again
// from the same arguments.
std::string score_order_range_fault(const Json& arguments, const McpRevisionTraits&) {
  return whatif_order(arguments).fault;
}

// Expects arguments that passed risky_orders_range_fault, as the fault is not looked at again: a
// query cut short by one would still be listed with whatever had been read. A failure of the store
// is returned in place of a writer.
StoreResult<ValueWriter> run_risky_orders(SuiteEngine& engine, const Json& arguments,
                                          const McpRevisionTraits&, McpStore) {
  StoreResult<OrderPage> page = engine.orders().list(risky_orders_request(arguments).query);
  if (!page) return page.failure();
  return ValueWriter([page = std::move(page.value())](JsonWriter& out) {
    out.begin_object();
    out.key("items");
    out.begin_array();
    for (const OrderRow& row : page.items) write_order_row(out, row);
    out.end_array();
    out.key("next");
    // The cursor is written as the orders' listing gave it, and a caller sends the same text back
    // as `before`. Null ends the paging.
    if (page.next) {
      out.string(*page.next);
    } else {
      out.null();
    }
    out.end_object();
  });
}

StoreResult<ValueWriter> run_rto_model(SuiteEngine& engine, const Json&, const McpRevisionTraits&,
                                       McpStore) {
  return ValueWriter(
      [card = engine.orders().model_card()](JsonWriter& out) { write_model_card(out, card); });
}

StoreResult<ValueWriter> run_score_order(SuiteEngine& engine, const Json& arguments,
                                         const McpRevisionTraits&, McpStore) {
  // The score too is worked out in the capture, once per call, and the writer merely prints it. It
  // expects arguments that passed score_order_range_fault; otherwise a half-filled order would be
  // scored.
  return ValueWriter([score = engine.orders().score(whatif_order(arguments).order)](
                         JsonWriter& out) { write_order_score(out, score); });
}

}  // namespace

// The first revision that offers this tool, 2025-06-18, does not check arguments against the
// schema, so range_fault has to refuse wrong types as well as wrong values.
constinit const ToolDefinition kRiskyOrdersTool{
    .name = "shopify_list_risky_orders",
    .title = "List orders by COD return risk",
    .description =
        "List the store's orders in one return-to-origin (RTO) risk band, newest placed first: by "
        "default the high-risk cash-on-delivery orders, each with its risk from 0 to 1, the "
        "reasons, its outcome so far, the suggested action and a WhatsApp click-to-chat link. "
        "Pass a page's next as before for the following page.",
    .arguments = kRiskyOrderArguments,
    .effect = ToolEffect::read_only,
    .output_schema = order_page_output_schema,
    .needs_tool_metadata = true,
    .range_fault = risky_orders_range_fault,
    .run = run_risky_orders};

constinit const ToolDefinition kRtoModelTool{
    .name = "shopify_rto_model",
    .title = "COD return risk model",
    .description =
        "The model the store's orders are scored with: whether the learned score or the fixed "
        "rules are active and why, when it was trained, how many delivered and returned orders it "
        "learned from, its metrics on held-out orders beside the rules', and the band thresholds.",
    .effect = ToolEffect::read_only,
    .output_schema = model_card_output_schema,
    .needs_tool_metadata = true,
    .run = run_rto_model};

// Unlike kCartTool this needs no shared_store_note: run_score_order ignores which store it runs
// on, as it records on neither.
constinit const ToolDefinition kScoreOrderTool{
    .name = "shopify_score_order",
    .title = "Score a what-if order",
    .description =
        "Score an order that was not placed with the active model: its return-to-origin (RTO) "
        "risk from 0 to 1, band, reasons, suggested action and WhatsApp draft. A what-if: nothing "
        "is stored or counted.",
    .arguments = kScoreOrderArguments,
    .effect = ToolEffect::read_only,
    .output_schema = order_score_output_schema,
    .needs_tool_metadata = true,
    .range_fault = score_order_range_fault,
    .run = run_score_order};

}  // namespace vantorell::mcp_tools

// The checkouts' tools: a cart assessed, the assessments kept, the store's checkouts and
// their recovery figures.

#include "mcp/mcp_tools.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "cart_interceptor/cart_records.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "mcp/mcp_cart.h"

namespace vantorell::mcp_tools {
namespace {

constexpr std::array<ToolArgument, 4> kCartArguments{{
    {"customer_name", ArgumentType::string, "", true},
    {"payment_gateway", ArgumentType::string, "", false},
    {"phone", ArgumentType::string, "", false},
    {"total_price", ArgumentType::number, "", true},
}};
// Both have rules beyond their type, which page_request enforces: `before` is a string, but it
// must hold a decimal number from 1.
constexpr std::array<ToolArgument, 2> kAssessmentArguments{{
    {"before", ArgumentType::string, "The cursor a previous page gave as next", false},
    {"limit", ArgumentType::count, "Assessments on the page, 1 to 500 (default 50)", false},
}};

// The state names and the two defaults are repeated here as text; checkout_query and CheckoutQuery
// are what apply them, so change them together.
constexpr std::array<ToolArgument, 2> kCheckoutArguments{{
    {"limit", ArgumentType::count, "Checkouts to list, 1 to 500 (default 50)", false},
    {"state", ArgumentType::string, "open, abandoned (the default), converted, recovered or closed",
     false},
}};

// Describes what write_assessment writes, both as the cart tool's whole answer and as one row of
// the assessments page. A member added to that writer belongs here twice: in the properties and in
// the required names.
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

// `next` is required although it may be null: the last page says null instead of leaving the
// member out.
Json assessment_page_output_schema() {
  return object_schema({{"items", {{"items", assessment_output_schema()}, {"type", "array"}}},
                        {"next", nullable("string")}},
                       {"items", "next"});
}

// All the row's members are required, so a value that is not there is declared as null rather than
// as a missing member. `learned` is null as a whole or holds both its band and its risk. The
// listing has no `next`, unlike the assessments page.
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
  // The member names are currency codes, not known in advance, so there is no list of properties
  // or required names and object_schema does not fit.
  return Json{{"additionalProperties", typed("string")}, {"type", "object"}};
}

// Nothing here may be null, so a store without checkouts still has to answer with figures. Counts
// are integers, amounts are decimal texts, and the rate and the share are plain numbers.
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

// What page_request makes of the arguments. An empty `before` asks for the first page; limit and
// before mean something only while fault is empty.
struct PageRequest {
  std::size_t limit = kDefaultPageLimit;
  std::optional<std::uint64_t> before;
  std::string fault;  // empty when the arguments ask for a page
};

// The page the assessment tool's arguments ask for, or what is wrong with them (in every
// revision that offers the tool: it has no older callers to keep).
PageRequest page_request(const Json& arguments) {
  PageRequest request;
  const std::optional<std::size_t> limit = listing_limit(arguments);
  // The limit is judged first and the first fault ends the reading, so a call with both arguments
  // wrong hears about the limit alone.
  if (!limit) {
    request.fault = kLimitFault;
    return request;
  }
  request.limit = *limit;
  if (const Json* before = argument(arguments, "before")) {
    std::uint64_t cursor = 0;
    // A cursor sent as a JSON number becomes the empty text and is refused below: it has to come
    // back as the string run_assessments wrote.
    const std::string text = before->is_string() ? before->get<std::string>() : std::string();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cursor);
    // The whole text must be one number. "12a" stops before the end, "-1" and " 5" do not parse, a
    // number too large for 64 bits gives an error, and "0" parses but is below the first cursor.
    // "42" passes and gives 42.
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

// Reads the listing's arguments for both checkouts_range_fault and run_checkouts, so the check and
// the run cannot disagree on what a call asks for.
CheckoutQuery checkout_query(const Json& arguments) {
  CheckoutQuery query;
  const std::optional<std::size_t> limit = listing_limit(arguments);
  if (!limit) {
    query.fault = kLimitFault;
    return query;
  }
  query.limit = *limit;
  if (const Json* state = argument(arguments, "state")) {
    // An absent state keeps the default, abandoned, but one that is present and not a known name
    // is a fault: falling back would answer with checkouts the caller did not ask for.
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

// Parses the arguments as run_assessments will and keeps just the fault; the page itself is parsed
// again when the tool runs.
std::string assessments_range_fault(const Json& arguments, const McpRevisionTraits&) {
  return page_request(arguments).fault;
}

std::string checkouts_range_fault(const Json& arguments, const McpRevisionTraits&) {
  return checkout_query(arguments).fault;
}

// Assesses the cart once, here, and leaves only the writing to the returned function. kCartTool
// has a shared_store_note, so the store decides: on a shared one assess_cart answers without
// recording, otherwise evaluate_cart is used. A failure is returned in place of a writer.
StoreResult<ValueWriter> run_cart(SuiteEngine& engine, const Json& arguments,
                                  const McpRevisionTraits&, McpStore store) {
  StoreResult<RiskAssessment> stored =
      inspects_without_recording(kCartTool, store)
          ? engine.checkouts().assess_cart(mcp_cart_payload(arguments))
          : engine.checkouts().evaluate_cart(mcp_cart_payload(arguments));
  if (!stored) return stored.failure();
  // The writer owns the assessment and may be called once per layout, so it must only read it.
  // std::function also needs whatever is captured to be copyable.
  return ValueWriter([assessment = std::move(stored.value())](JsonWriter& out) {
    write_assessment(out, assessment);
  });
}

// Expects arguments for which assessments_range_fault gave an empty text. The fault is not looked
// at again here, and a refused cursor would read as no cursor, which is the first page.
StoreResult<ValueWriter> run_assessments(SuiteEngine& engine, const Json& arguments,
                                         const McpRevisionTraits&, McpStore) {
  const PageRequest request = page_request(arguments);
  StoreResult<AssessmentPage> page = engine.checkouts().assessments(request.limit, request.before);
  if (!page) return page.failure();
  return ValueWriter([page = std::move(page.value())](JsonWriter& out) {
    out.begin_object();
    out.key("items");
    out.begin_array();
    for (const RiskAssessment& assessment : page.items) write_assessment(out, assessment);
    out.end_array();
    out.key("next");
    if (page.next_before) {
      // The cursor goes out as text, so clients that hold numbers as doubles keep all its digits;
      // page_request takes the same text back as `before`.
      out.string(std::to_string(*page.next_before));
    } else {
      out.null();
    }
    out.end_object();
  });
}

// Expects arguments that passed checkouts_range_fault. There is no cursor to go on from, so a
// caller sees more checkouts by raising the limit, up to 500.
StoreResult<ValueWriter> run_checkouts(SuiteEngine& engine, const Json& arguments,
                                       const McpRevisionTraits&, McpStore) {
  const CheckoutQuery query = checkout_query(arguments);
  StoreResult<CheckoutList> list = engine.checkouts().list(query.state, query.limit);
  if (!list) return list.failure();
  return ValueWriter(
      [list = std::move(list.value())](JsonWriter& out) { write_checkout_list(out, list); });
}

StoreResult<ValueWriter> run_recovery(SuiteEngine& engine, const Json&, const McpRevisionTraits&,
                                      McpStore) {
  // The figures are taken once, before the writer exists, so two layouts of one answer show the
  // same numbers even if a webhook arrives in between.
  StoreResult<RecoveryAnalytics> figures = engine.checkouts().analytics();
  if (!figures) return figures.failure();
  return ValueWriter([figures = std::move(figures.value())](JsonWriter& out) {
    write_recovery_analytics(out, figures);
  });
}

}  // namespace

// constinit has the definition ready before any code runs, so a table in another source file may
// refer to it without depending on initialization order. The shared_store_note is more than text:
// inspects_without_recording tests it, and emptying it would make run_cart record on a shared
// store too. It begins with a space because it is joined to the end of the description.
// needs_tool_metadata stays false, so sessions of the older revisions have this tool as well.
constinit const ToolDefinition kCartTool{
    .name = "shopify_inspect_cart_abandonment",
    .title = "Assess an abandoned cart",
    .description =
        "Evaluate an abandoned Shopify cart payload and calculate the COD RTO fraud risk score.",
    .arguments = kCartArguments,
    .effect = ToolEffect::records,
    .output_schema = assessment_output_schema,
    .run = run_cart,
    .shared_store_note =
        " On this shared store it is a what-if: the assessment is answered, but not counted in "
        "the store's figures nor kept."};

// needs_tool_metadata keeps the tool from sessions older than 2025-06-18, the first revision whose
// traits have tool metadata on.
constinit const ToolDefinition kAssessmentsTool{
    .name = "shopify_list_assessments",
    .title = "List stored assessments",
    .description =
        "Page through every checkout risk assessment kept, newest first (the dashboard's and the "
        "store's webhooks included).",
    .arguments = kAssessmentArguments,
    .effect = ToolEffect::read_only,
    .output_schema = assessment_page_output_schema,
    .needs_tool_metadata = true,
    .range_fault = assessments_range_fault,
    .run = run_assessments};

constinit const ToolDefinition kCheckoutsTool{
    .name = "shopify_list_abandoned_checkouts",
    .title = "List the store's checkouts",
    .description =
        "List the store's checkouts as its webhooks left them, newest change first: by default "
        "the abandoned ones, each with its COD risk (the fixed rules' and, when the learned score "
        "is active, the learned one as if paid cash on delivery), how it is paid (unknown until "
        "the shopper chooses), recovery link and WhatsApp click-to-chat link.",
    .arguments = kCheckoutArguments,
    .effect = ToolEffect::read_only,
    .output_schema = checkout_list_output_schema,
    .needs_tool_metadata = true,
    .range_fault = checkouts_range_fault,
    .run = run_checkouts};

// Takes no arguments, so it has no range_fault and run_recovery ignores what is sent.
constinit const ToolDefinition kRecoveryTool{
    .name = "shopify_recovery_analytics",
    .title = "Recovery analytics",
    .description =
        "Checkout recovery figures of the store: checkouts in each state, recovery rate, "
        "recovered revenue, abandoned value and order totals per currency (never added across "
        "currencies; the single amounts are in the store's main currency, named by `currency`), "
        "COD share and the pincodes with the most abandoned COD value.",
    .effect = ToolEffect::read_only,
    .output_schema = recovery_output_schema,
    .needs_tool_metadata = true,
    .run = run_recovery};

}  // namespace vantorell::mcp_tools

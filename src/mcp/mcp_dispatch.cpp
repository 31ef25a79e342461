/*
 * Answers one parsed MCP request as the revision in force for it demands. That revision comes from
 * the request's own envelope or, failing that, from what initialize stored in the conversation,
 * and its traits row then decides which tools, arguments and result members exist. A tool call
 * passes through lookup, argument check, range check and run, and the first step that fails writes
 * the answer. Answers leave as a Json value in result, as finished text in result_text, or as a
 * protocol error in error.
 */
#include "mcp/mcp_dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/mcp_tools.h"

namespace vantorell {
namespace {

using namespace mcp_tools;

constexpr std::string_view kServerName = "vantorell_shopify_suite";
constexpr std::string_view kServerInfoMetaKey = "io.modelcontextprotocol/serverInfo";

// The tools in the order tools/list gives them.
constexpr std::array<const ToolDefinition*, 10> kTools{
    &kStatusTool,    &kSearchTool,   &kCartTool,        &kBackupTool,   &kAssessmentsTool,
    &kCheckoutsTool, &kRecoveryTool, &kRiskyOrdersTool, &kRtoModelTool, &kScoreOrderTool,
};

// Both the tool list and find_tool go through this gate, so a tool that a revision is not shown
// cannot be called by name under it either.
bool offered(const ToolDefinition& tool, const McpRevisionTraits& traits) {
  return !tool.needs_tool_metadata || traits.tool_metadata;
}

// A null result covers an unknown name as well as a tool this revision is not offered; call_tool
// answers both alike.
const ToolDefinition* find_tool(std::string_view name, const McpRevisionTraits& traits) {
  const auto it = std::find_if(kTools.begin(), kTools.end(), [&](const ToolDefinition* t) {
    return t->name == name && offered(*t, traits);
  });
  return it == kTools.end() ? nullptr : *it;
}

// The same gate for one argument. Schema, fault check and fault text all have to use it, or a
// client would be refused an argument it was told about.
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
      // Revisions without tool metadata are told just "number"; the others are given the
      // whole-number and lower-bound rule that fits() tests.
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
  // The entry depends on the store because the effect does: a tool that would record on a store
  // that is alone is listed as read-only, with its note added, where it merely inspects. call_tool
  // hands the same store to run, so the listing and the behaviour have to agree.
  const bool what_if = inspects_without_recording(tool, store);
  const ToolEffect effect = what_if ? ToolEffect::read_only : tool.effect;
  Json properties = Json::object();
  std::vector<std::string> required;
  for (const ToolArgument& argument : tool.arguments) {
    // A hidden argument is skipped before the required list is filled, so a client is never asked
    // for an argument missing from its properties.
    if (!offered(argument, traits)) continue;
    properties[std::string(argument.name)] = argument_schema(argument, traits);
    if (argument.required) required.emplace_back(argument.name);
  }
  Json input{{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) input["required"] = std::move(required);
  std::string description(tool.description);
  if (what_if) description += tool.shared_store_note;
  Json entry{{"description", description}, {"inputSchema", std::move(input)}, {"name", tool.name}};
  if (traits.tool_metadata) {
    entry["title"] = tool.title;
    entry["outputSchema"] = tool.output_schema();
    // Recording a cart or a snapshot adds to what is kept; nothing is overwritten or removed,
    // and no tool reaches beyond this store.
    Json annotations{{"openWorldHint", false}, {"readOnlyHint", effect == ToolEffect::read_only}};
    // Clients take a missing destructiveHint as true, so a recording tool has to deny it; on a
    // read-only tool the hint has no meaning.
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
  // The empty tools object claims the capability without its options, such as notices that the
  // list has changed.
  return Json{{"capabilities", {{"tools", Json::object()}}},
              {"protocolVersion", traits.name},
              {"serverInfo", server_info(traits)}};
}

// The tool list is the same for every call of a revision on one kind of store: written once.
const std::string& tool_list_text(const McpRevisionTraits& traits, McpStore store) {
  // Must equal the number of McpStore values, which are used as 0 and 1 in the index below.
  constexpr std::size_t kStores = 2;
  // Filled once, on the first call; initialization of a local static is thread-safe, and the
  // references returned stay valid while the program runs.
  static const std::array<std::string, kMcpRevisions.size()* kStores> texts = [] {
    std::array<std::string, kMcpRevisions.size() * kStores> out;
    for (const McpStore kind : {McpStore::alone, McpStore::shared}) {
      for (const McpRevisionTraits& row : kMcpRevisions) {
        Json tools = Json::array();
        for (const ToolDefinition* tool : kTools) {
          if (offered(*tool, row)) tools.push_back(tool_entry(*tool, row, kind));
        }
        Json list{{"tools", std::move(tools)}};
        if (row.per_request_envelope) {
          // The list never changes while the server runs, and is the same for every client.
          list["cacheScope"] = "public";
          list["resultType"] = "complete";
          list["ttlMs"] = 0;
        }
        // One block of revisions per store: with R revisions, alone fills slots 0 to R-1 and
        // shared R to 2R-1, so shared with revision value 1 lands in slot R+1. Revision values
        // therefore have to stay below R. The lookup at the end repeats this formula, and both
        // must change together.
        out[static_cast<std::size_t>(kind) * kMcpRevisions.size() +
            static_cast<std::size_t>(row.revision)] = write_json(list, JsonLayout::compact);
      }
    }
    return out;
  }();
  return texts[static_cast<std::size_t>(store) * kMcpRevisions.size() +
               static_cast<std::size_t>(traits.revision)];
}

// Lists every revision, including those agreed through initialize, whereas
// unsupported_revision_error lists just those an envelope may name. The server info takes the
// newest revision's form, whichever revision asked.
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
    // The error answers a bad envelope, so it offers just the revisions a client could put in one
    // when it retries.
    if (row.per_request_envelope) supported.push_back(row.name);
  }
  Json error = error_object(kMcpUnsupportedRevision, "Unsupported protocol version: " + requested);
  error["data"] = Json{{"requested", requested}, {"supported", std::move(supported)}};
  return error;
}

// Completes "must be ..." in the fault texts, so each phrase has to say what fits() accepts for
// that type.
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

// Names what is wrong with a value rather than its bare JSON type: for a count, 2.5 gives "got a
// fractional number", where "got a number" would not help. The sign is tested before the fraction,
// so -2.5 is "a negative number".
std::string_view json_type_name(const Json& value) {
  // nlohmann reports unsigned values as integers too. They are ruled out before the signed read,
  // which would turn one above the int64 range negative.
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
      // A whole number written as a float is accepted: 3.0 and 1e3 fit, 2.5 and -1.0 do not. No
      // upper bound is set here, so 1e300 fits as well.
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
  // Returns at once, because the checks below need member names; items() on an array would yield
  // its indexes as if they were argument names.
  if (!arguments.is_object()) {
    return "Invalid arguments for " + std::string(tool.name) +
           ": arguments must be an object, got " + std::string(json_type_name(arguments));
  }
  std::vector<std::string> faults;
  // Two passes: the declared arguments in the tool's order for missing and mistyped ones, then the
  // members sent for unknown ones. Faults are collected instead of stopping at the first, so one
  // retry can mend them all.
  for (const ToolArgument& expected : tool.arguments) {
    if (!offered(expected, traits)) continue;
    const auto it = arguments.find(std::string(expected.name));
    const std::string quoted = "\"" + std::string(expected.name) + "\"";
    // Absent and null differ here: an optional argument may be left out, but sent as null it goes
    // to fits() and is reported as "got null".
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
    // An argument hidden from this revision counts as unknown even though the tool declares it, in
    // line with the schema the client was given.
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
  // The writer runs a second time for structuredContent, so it must be repeatable and give the
  // same value each time.
  write_value(pretty);
  JsonWriter out(JsonLayout::compact);
  // Room for the pretty text and, with metadata, as much again for the compact copy, which has no
  // indentation; the 64 bytes are for the fixed members around them.
  out.reserve(pretty.text().size() + (traits.tool_metadata ? pretty.text().size() : 0) + 64);
  out.begin_object();
  out.key("content");
  out.begin_array();
  out.begin_object();
  out.key("text");
  // The text already holds each quote as \" and must go in as it is; escaping it again would show
  // the client stray backslashes.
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

// A failed tool is still a successful JSON-RPC result, marked by isError, so the text reaches the
// model instead of ending as a protocol error in the client.
std::string tool_failure_text(const std::string& message, const McpRevisionTraits& traits) {
  Json failure{{"content", Json::array({Json{{"text", message}, {"type", "text"}}})},
               {"isError", true}};
  if (traits.per_request_envelope) failure["resultType"] = "complete";
  return write_json(failure, JsonLayout::compact);
}

// Sets exactly one of response.error and response.result_text on every path.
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
  // Where the revision does not check arguments, range_fault and run get them as sent, whatever
  // their JSON type, and have to cope with that.
  if (traits.checks_arguments) {
    // Absent arguments are an empty object; null or any other value is a fault to report.
    const Json& checked = arguments_given && !arguments->is_null() ? *arguments : kNoArguments;
    if (std::optional<std::string> faults = argument_faults(*tool, checked, traits)) {
      response.result_text = tool_failure_text(*faults, traits);
      return;
    }
  }
  // Limits on values, as opposed to types. A tool without a range_fault has none to test, and the
  // check applies under every revision, before the tool touches the engine.
  if (std::string fault = tool->range_fault ? tool->range_fault(*arguments, traits) : "";
      !fault.empty()) {
    response.result_text = tool_failure_text(
        "Invalid arguments for " + std::string(tool->name) + ": " + fault, traits);
    return;
  }
  // A successful run yields a writer instead of finished text, because tool_result_text may need
  // the value in two layouts.
  const StoreResult<ValueWriter> ran = tool->run(engine, *arguments, traits, store);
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
  // A known revision that does not use the envelope leaves the claim's revision empty, just as an
  // unknown name does, and handle_mcp_request then refuses the request.
  if (named && mcp_traits(*named).per_request_envelope) claim.revision = named;
  return claim;
}

McpRevision negotiate_mcp_revision(const JsonRpcParams& params) {
  if (!params.protocol_version) return kMcpDefaultRevision;
  // An unknown version is not an error: the client is offered the newest revision and decides
  // whether it can go on with it.
  return find_mcp_revision(*params.protocol_version).value_or(kMcpNewestRevision);
}

asio::awaitable<JsonRpcResponse> handle_mcp_request(std::shared_ptr<SuiteEngine> engine,
                                                    McpConversation& conversation,
                                                    const JsonRpcRequest& request) {
  JsonRpcResponse response;
  response.id = request.id.value_or(Json());

  McpRevision revision = conversation.negotiated.value_or(kMcpDefaultRevision);
  // An envelope counts for this one request and leaves the negotiated revision alone. It is
  // checked before the method is looked at, so even a ping with an unsupported revision is
  // refused.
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
    // A repeated initialize replaces the earlier agreement. The answer is built from the revision
    // just agreed, not from the traits chosen above.
    conversation.negotiated = agreed;
    response.result = server_description(mcp_traits(agreed));
  } else if (method == "ping") {
    response.result = Json::object();
  } else if (method == "tools/list") {
    response.result_text = tool_list_text(traits, conversation.store);
  } else if (method == "tools/call") {
    // Needs no result handling afterwards: like the tool list, the text already carries resultType
    // where the revision wants it.
    call_tool(*engine, request.params, traits, conversation.store, response);
  } else if (method == "server/discover" && traits.per_request_envelope) {
    response.result = discover_result();
  } else {
    response.error = error_object(kMcpMethodNotFound, "Method not found");
  }
  // Adds the member to the Json results of ping and initialize; discover_result has set it
  // already, to the same value. Errors have no result and are passed over.
  if (response.result && traits.per_request_envelope) (*response.result)["resultType"] = "complete";
  co_return response;
}

}  // namespace vantorell

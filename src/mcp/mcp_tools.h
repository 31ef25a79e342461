// The tools' shared shapes: what a tool is (its name, schemas, argument checks and handler),
// the few schema and argument helpers every tool uses, and the tools themselves, each
// described and answered in the file of its capability. Internal to mcp: mcp_dispatch.cpp
// lists and calls them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "json/json_writer.h"
#include "mcp/mcp_dispatch.h"
#include "mcp/protocol_revisions.h"
#include "store/ledger.h"

namespace vantorell::mcp_tools {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kAppName = "Vantorell Shopify Commerce Suite";
inline constexpr std::uint64_t kDefaultPageLimit = 50;
inline constexpr std::uint64_t kMaxPageLimit = 500;
inline constexpr std::string_view kLimitFault =
    "argument \"limit\" must be an integer from 1 to 500";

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

// Writes a tool's answer; called once per layout the result needs.
using ValueWriter = std::function<void(JsonWriter&)>;

struct ToolDefinition {
  std::string_view name = {};
  std::string_view title = {};
  std::string_view description = {};
  std::span<const ToolArgument> arguments = {};  // empty: the tool takes none
  ToolEffect effect = ToolEffect::read_only;
  Json (*output_schema)() = nullptr;
  // Offered from the revisions with tool metadata on; older sessions keep their tool list.
  bool needs_tool_metadata = false;
  // What is wrong with arguments whose values have ranges of their own; empty when nothing
  // is. Null for a tool without such arguments.
  std::string (*range_fault)(const Json& arguments, const McpRevisionTraits& traits) = nullptr;
  // Runs the tool once and gives what writes its answer, or the failure to store what it
  // records. The tool's effect on the engine happens here, not in the writer.
  StoreResult<ValueWriter> (*run)(SuiteEngine& engine, const Json& arguments,
                                  const McpRevisionTraits& traits, McpStore store) = nullptr;
  // Non-empty: on a shared store the tool inspects without recording, and its description
  // ends with this note.
  std::string_view shared_store_note = {};
};

inline bool inspects_without_recording(const ToolDefinition& tool, McpStore store) {
  return !tool.shared_store_note.empty() && store == McpStore::shared;
}

Json typed(std::string_view type);
// A member that may be null: one type per anyOf branch, never a type array, which clients
// that read `type` as a single string reject or drop.
Json or_null(Json schema);
Json nullable(std::string_view type);
Json object_schema(Json properties, std::vector<std::string> required);
Json string_array();

// A member of the arguments, or nullptr; arguments that are not an object have no members.
const Json* argument(const Json& arguments, const char* name);

// The limit of a listing tool: 1 to 500, 50 when absent; nothing when out of range.
std::optional<std::size_t> listing_limit(const Json& arguments);

// The tools, by capability; mcp_dispatch.cpp's table gives the order tools/list shows them in.
extern const ToolDefinition kStatusTool;       // tools_status.cpp
extern const ToolDefinition kSearchTool;       // tools_catalogue.cpp
extern const ToolDefinition kCartTool;         // tools_checkouts.cpp
extern const ToolDefinition kAssessmentsTool;  // tools_checkouts.cpp
extern const ToolDefinition kCheckoutsTool;    // tools_checkouts.cpp
extern const ToolDefinition kRecoveryTool;     // tools_checkouts.cpp
extern const ToolDefinition kRiskyOrdersTool;  // tools_orders.cpp
extern const ToolDefinition kRtoModelTool;     // tools_orders.cpp
extern const ToolDefinition kScoreOrderTool;   // tools_orders.cpp
extern const ToolDefinition kBackupTool;       // tools_snapshots.cpp

}  // namespace vantorell::mcp_tools

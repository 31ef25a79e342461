// The MCP protocol revisions this server speaks and what differs between them: the one table
// every revision-dependent choice reads, so a reader sees all the differences in one place.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vantorell {

enum class McpRevision { r2024_11_05, r2025_03_26, r2025_06_18, r2025_11_25, r2026_07_28 };

struct McpRevisionTraits {
  McpRevision revision = McpRevision::r2024_11_05;
  std::string_view name;
  // An HTTP body may be a JSON-RPC batch (an array of messages).
  bool batches = false;
  // Tools and the server carry a title; tools carry annotations and an output schema, and a
  // tool result carries structuredContent beside its text.
  bool tool_metadata = false;
  // Tool arguments are checked against the input schema and a fault is reported by name;
  // an unknown tool is the -32602 protocol error rather than a failed tool result.
  bool checks_arguments = false;
  // No initialize handshake: every request names its revision in its `_meta` envelope,
  // `server/discover` describes the server, every result carries `resultType`, the tool list
  // carries cache hints, and an unsupported revision is the -32022 error.
  bool per_request_envelope = false;
};

// Oldest first; the last row is the newest revision.
inline constexpr std::array<McpRevisionTraits, 5> kMcpRevisions{{
    {McpRevision::r2024_11_05, "2024-11-05", false, false, false, false},
    {McpRevision::r2025_03_26, "2025-03-26", true, false, false, false},
    {McpRevision::r2025_06_18, "2025-06-18", false, true, false, false},
    {McpRevision::r2025_11_25, "2025-11-25", false, true, true, false},
    {McpRevision::r2026_07_28, "2026-07-28", false, true, true, true},
}};

// What a client that never said which revision it speaks gets: the answers this server gave
// before it knew of revisions, byte for byte.
inline constexpr McpRevision kMcpDefaultRevision = McpRevision::r2024_11_05;
inline constexpr McpRevision kMcpNewestRevision = kMcpRevisions.back().revision;

constexpr const McpRevisionTraits& mcp_traits(McpRevision revision) {
  return kMcpRevisions[static_cast<std::size_t>(revision)];
}

// The revision named exactly `name`, or nothing.
constexpr std::optional<McpRevision> find_mcp_revision(std::string_view name) {
  for (const McpRevisionTraits& row : kMcpRevisions) {
    if (row.name == name) return row.revision;
  }
  return std::nullopt;
}

}  // namespace vantorell

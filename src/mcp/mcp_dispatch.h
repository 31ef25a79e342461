// The MCP dispatcher: the handshake, the tool list and the tools over the shared engine,
// answered as the revision in force asks (see protocol_revisions.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "mcp/json_rpc.h"
#include "mcp/protocol_revisions.h"

namespace vantorell {

// Whose figures the tools work on. `alone`: the stdio server's own engine in memory, which
// nobody else sees: inspecting a cart counts and keeps it. `shared`: a merchant's store (the
// dashboard's /mcp, or a store file): inspecting a cart is a what-if, answered but neither
// counted in the figures nor kept, so that an agent's questions never move them.
enum class McpStore { alone, shared };

// What one client and this server agreed on. The stdio loop keeps one for the process; the
// HTTP endpoint keeps one per session.
struct McpConversation {
  // Fixed by the server for every conversation it holds.
  McpStore store = McpStore::alone;
  // Set by initialize: the revision that later requests without a `_meta` envelope follow.
  // Until then they follow kMcpDefaultRevision.
  std::optional<McpRevision> negotiated;
};

// JSON-RPC error codes this server answers with.
inline constexpr int kMcpMethodNotFound = -32601;
inline constexpr int kMcpInvalidParams = -32602;
inline constexpr int kMcpUnsupportedRevision = -32022;

// The revision a request names in params._meta: nothing when it names none (no envelope, or
// no text under the key). `revision` is set only when the name is a revision that uses the
// envelope; any other name is unsupported.
struct McpEnvelopeClaim {
  std::string requested;
  std::optional<McpRevision> revision;
};
std::optional<McpEnvelopeClaim> mcp_envelope_claim(const JsonRpcRequest& request);

// The revision `initialize` agrees to for the params it was sent: the one asked for when this
// server speaks it, kMcpDefaultRevision when none is asked (no params, or no text under
// "protocolVersion"), else the newest.
McpRevision negotiate_mcp_revision(const JsonRpcParams& params);

// Answers one parsed request in `conversation` (which initialize updates): "initialize",
// "ping", "tools/list", "tools/call", and "server/discover" where the revision has it, get a
// result; any other method the -32601 error; a request whose envelope names an unsupported
// revision the -32022 error (data: "supported", "requested"). The response echoes the
// request's id (null when it has none). Never fails. Tool calls change the engine only
// through Checkouts::evaluate_cart (on a store that is alone) and Snapshots::create; searches
// are not counted.
//
// `conversation` must stay alive until the call resumes; it is not locked: one request of a
// conversation at a time.
asio::awaitable<JsonRpcResponse> handle_mcp_request(std::shared_ptr<SuiteEngine> engine,
                                                    McpConversation& conversation,
                                                    const JsonRpcRequest& request);

}  // namespace vantorell

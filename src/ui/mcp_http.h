// The MCP endpoint of the HUD: Streamable HTTP on /mcp, JSON answers only, over the same
// engine as the dashboard. The sessions live in src/mcp; this is the HTTP around them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "mcp/mcp_sessions.h"
#include "ui/hud_request.h"

namespace vantorell {

// What the endpoint keeps while the server runs.
struct McpHttpState {
  // An empty token counts as none: it would let anyone in.
  explicit McpHttpState(std::optional<std::string> token = std::nullopt,
                        McpSessionTable::Now now = McpSessionTable::Clock::now,
                        std::size_t max_sessions = McpSessionTable::kMaxSessions);

  McpSessionTable sessions;
  // Set: every request must carry "Authorization: Bearer <token>", which passes whatever its
  // Host (an agent behind a tunnel), still subject to the browser guard (a foreign Origin is
  // refused). Never written anywhere.
  const std::optional<std::string> token;
};

// VANTORELL_MCP_TOKEN, or nothing when it is not set or empty.
std::optional<std::string> mcp_token_from_environment();

// Whether the request is for the MCP endpoint: the path "/mcp", with or without a query.
bool is_mcp_path(std::string_view path);

// Answers one request to /mcp. Every answer has keep_alive set: the connection may carry the
// agent's next request.
//
// Who may ask: a request with an Authorization header must carry the token as a bearer
// (compared in constant time) or gets "401 Unauthorized"; with the right token it passes
// whatever its Host but gets "403 Forbidden" when it fails passes_browser_guard (a foreign
// Origin, a request another site's page made). Without one: when a token is set,
// "401 Unauthorized" whatever the Host and Origin; when none is, the request passes only the
// same-site guard (a foreign Origin or a non-loopback Host gets "403 Forbidden").
//
// POST takes one JSON-RPC message (a batch only in a session whose revision has batches)
// and answers application/json, or "202 Accepted" with no body when nothing is to be
// answered (notifications):
// - initialize opens a session: its id comes back in Mcp-Session-Id; with the table full,
//   "503 Service Unavailable" and no session;
// - a request that names its revision in its `_meta` envelope needs no session; one naming
//   a revision this server does not speak gets the -32022 error with "400 Bad Request";
// - any other request needs a live session: no Mcp-Session-Id is "400 Bad Request", an
//   unknown or expired one "404 Not Found", and an MCP-Protocol-Version header that is not
//   the session's revision "400 Bad Request";
// - a body that is not a JSON-RPC message gets the -32700 error with "400 Bad Request".
// DELETE ends the session named by Mcp-Session-Id (400 without one, 404 for an unknown
// one). GET and every other method get "405 Method Not Allowed" (no event stream is
// offered).
//
// The caller keeps `state` and the request text alive until the call resumes.
asio::awaitable<HudResponse> answer_mcp_http(std::shared_ptr<SuiteEngine> engine,
                                             McpHttpState& state, const HudRequest& request,
                                             std::uint16_t port);

}  // namespace vantorell

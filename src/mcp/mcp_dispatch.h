// The MCP dispatcher: the handshake, the tool list and the four tools over the shared engine.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "mcp/json_rpc.h"

namespace vantorell {

// Answers one parsed request: "initialize", "ping", "tools/list" and "tools/call" get a
// result, any other method the -32601 error. The response echoes the request's id (null when
// it has none). Never fails. Tool calls change the engine only through evaluate_cart and
// create_snapshot; searches are not counted.
asio::awaitable<JsonRpcResponse> handle_mcp_request(std::shared_ptr<SuiteEngine> engine,
                                                    const JsonRpcRequest& request);

}  // namespace vantorell

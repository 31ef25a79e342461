// The MCP server: JSON-RPC 2.0 over standard input and output, one message per line.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "mcp/mcp_dispatch.h"

namespace vantorell {

// Serves the lines of standard input one at a time, in order, until standard input ends or a
// read fails; a last line without a line feed is served too. A line longer than
// kMaxLineBytes is not held: it gets line_too_long_answer and reading goes on at the next
// line. All lines share one McpConversation on `store`. Each answer (see handle_mcp_line) is
// written to standard output as one line; the answers to the lines of one read go out together, in
// order, before the next read; a failed write is ignored. Writes nothing else, and nothing to
// standard error. Blocks the calling thread while it waits for input.
asio::awaitable<void> run_mcp_server(std::shared_ptr<SuiteEngine> engine,
                                     McpStore store = McpStore::alone);

}  // namespace vantorell

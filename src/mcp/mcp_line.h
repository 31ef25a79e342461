// One line of the MCP conversation in, at most one response line out. No I/O here: the stdio
// loop in mcp_server.cpp only frames lines and moves bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "mcp/mcp_dispatch.h"

namespace vantorell {

// Turns one input line (its line feed and any carriage return before it removed) into the
// compact response line, appended with its line feed to `answers`, or nothing:
// - a line of White_Space only gets nothing;
// - a line that is not valid UTF-8, or does not parse as a request, gets the -32700 parse
//   error with id null;
// - a request without an "id" member is a notification: it is served, but gets nothing;
// - any other request gets handle_mcp_request's response in `conversation`, which the caller
//   keeps for the whole stream and alive until the call resumes.
// `answers` must stay alive until the call resumes too; what it held before is kept.
asio::awaitable<void> handle_mcp_line(std::shared_ptr<SuiteEngine> engine,
                                      McpConversation& conversation, std::string line,
                                      std::string& answers);

// The response line, without a line feed, to a line longer than `max_line_bytes`, which was
// dropped unread: the -32700 parse error with id null.
std::string line_too_long_answer(std::size_t max_line_bytes);

}  // namespace vantorell

// One line through handle_mcp_line, run to completion on its own io_context.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "mcp/mcp_dispatch.h"

namespace vantorell::testing {

// The one line the handler appends after an answer already waiting in the batch, without its
// line feed; nothing when it appends nothing. Records a test failure when the handler touches
// the waiting answer or appends anything but one line.
std::optional<std::string> serve_line(const std::shared_ptr<SuiteEngine>& engine,
                                      McpConversation& conversation, const std::string& line);

}  // namespace vantorell::testing

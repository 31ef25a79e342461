#include "mcp/mcp_line.h"

#include <utility>

#include "base/unicode.h"
#include "mcp/json_rpc.h"
#include "mcp/mcp_dispatch.h"

namespace vantorell {
namespace {

constexpr int kParseError = -32700;

// A generic object, so its members come out sorted: "error", "id", "jsonrpc". The id of the
// failed line is never echoed, even when it could be read.
std::string parse_error_line(std::string_view reason) {
  const Json line{
      {"error", {{"code", kParseError}, {"message", "Parse error: " + std::string(reason)}}},
      {"id", nullptr},
      {"jsonrpc", "2.0"}};
  return write_json(line, JsonLayout::compact);
}

}  // namespace

// -32700 rather than -32600 (invalid request): the line was never parsed, so nothing is known
// of it as JSON, let alone as a request; and clients already handle every unreadable line
// through this one error.
std::string line_too_long_answer(std::size_t max_line_bytes) {
  return parse_error_line("request line exceeds " + std::to_string(max_line_bytes) + " bytes");
}

asio::awaitable<void> handle_mcp_line(std::shared_ptr<SuiteEngine> engine,
                                      McpConversation& conversation, std::string line,
                                      std::string& answers) {
  // One bad line must not end the conversation: the client gets an error it can act on.
  if (!is_valid_utf8(line)) {
    answers += parse_error_line("line is not valid UTF-8") + '\n';
    co_return;
  }
  const std::string_view text = trim_white_space(line);
  if (text.empty()) co_return;

  const JsonResult<JsonRpcRequest> parsed = read_json_rpc_request(text);
  if (!parsed) {
    answers += parse_error_line(parsed.error().message_with_position()) + '\n';
    co_return;
  }

  const JsonRpcRequest& request = parsed.value();
  JsonRpcResponse response = co_await handle_mcp_request(std::move(engine), conversation, request);
  // JSON-RPC forbids answering a notification; clients treat any answer to one (such as
  // notifications/initialized) as a protocol error. It is still served for its effects.
  if (!request.id_present) co_return;
  append_json_rpc_response(answers, response);
  answers += '\n';
}

}  // namespace vantorell

#include "ui/mcp_http.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "json/json_reader.h"
#include "mcp/json_rpc.h"
#include "mcp/mcp_dispatch.h"

namespace vantorell {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlainText = "text/plain";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr int kParseError = -32700;
// The code the SDKs use for transport-level refusals that carry a JSON-RPC body.
constexpr int kServerError = -32000;
constexpr int kSessionNotFound = -32001;

// Folds only the ASCII letters A to Z, so the result does not depend on the locale: "bearer x" and
// "BEARER x" both start with "Bearer ", since 'B' (66) becomes 'b' (98). Other bytes must match
// exactly, and a text shorter than the prefix is refused before indexing.
bool starts_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The helpers below build their responses through this one, so that a refusal leaves the
// connection as reusable as a result does.
HudResponse keep_alive(HudResponse response) {
  response.keep_alive = true;
  return response;
}

HudResponse plain(std::string_view status) {
  return keep_alive({status, kPlainText, std::string(status)});
}

// A refusal a JSON-RPC client can read: an error object with id null.
HudResponse json_rpc_refusal(std::string_view status, int code, std::string message) {
  // The id is null even where the request's own id could be read, as for an unknown session, so a
  // client cannot match this error to its request by id.
  const Json body{{"error", {{"code", code}, {"message", std::move(message)}}},
                  {"id", nullptr},
                  {"jsonrpc", "2.0"}};
  return keep_alive({status, kJson, write_json(body, JsonLayout::compact)});
}

HudResponse json_answer(std::string_view status, std::string body) {
  return keep_alive({status, kJson, std::move(body)});
}

HudResponse accepted() { return keep_alive({"202 Accepted", kPlainText, ""}); }

// The result has the same 32 bytes for a text of whatever length, which lets same_secret compare
// without first comparing sizes.
std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Digests of equal length compared in constant time: the time says nothing of where the
// texts differ, nor of the token's length.
bool same_secret(std::string_view sent, std::string_view secret) {
  const auto a = digest(sent);
  const auto b = digest(secret);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

enum class Access { allowed, forbidden, unauthorized };

Access access_of(const McpHttpState& state, const HudRequest& request, std::uint16_t port) {
  if (const auto authorization = header_value(request.headers, "Authorization")) {
    // A credential that is present is always checked: a wrong one is refused, not ignored.
    constexpr std::string_view kBearer = "Bearer ";
    const bool bearer =
        authorization->size() > kBearer.size() && starts_ignoring_case(*authorization, kBearer);
    if (!state.token || !bearer ||
        !same_secret(authorization->substr(kBearer.size()), *state.token)) {
      return Access::unauthorized;
    }
    // The token proves the agent; a browser that shows another site's page must still not
    // reach the endpoint with it. Only the Host is free: a tunnel names its own.
    return passes_browser_guard(request.method, request.headers, port) ? Access::allowed
                                                                       : Access::forbidden;
  }
  // With a token set it is the only proof: a Host or Origin header is whatever the sender
  // wrote, and a process on this machine is not necessarily the merchant's agent.
  if (state.token) return Access::unauthorized;
  return passes_same_site_guard(request.method, request.headers, port) ? Access::allowed
                                                                       : Access::forbidden;
}

// The dashboard's engine is the merchant's: what an agent asks never moves its figures.
McpConversation conversation_in(std::optional<McpRevision> revision) {
  return McpConversation{.store = McpStore::shared, .negotiated = revision};
}

// Both references must outlive the call. Callers await it at once, which keeps their locals alive
// in the suspended frame; the initialize branch then reads the negotiated revision back out of the
// conversation.
asio::awaitable<JsonRpcResponse> serve(const std::shared_ptr<SuiteEngine>& engine,
                                       McpConversation& conversation,
                                       const JsonRpcRequest& request) {
  co_return co_await handle_mcp_request(engine, conversation, request);
}

// Looks at the first character only, so "[1" passes too; serve_batch parses the whole text and
// refuses what is malformed.
bool starts_array(std::string_view body) {
  const std::string_view text = trim_white_space(body);
  return !text.empty() && text.front() == '[';
}

// A batch: each element served in turn; the answers to its requests in one array, or 202
// when it held only notifications. An element that is not a request gets the parse error.
asio::awaitable<HudResponse> serve_batch(const std::shared_ptr<SuiteEngine>& engine,
                                         McpRevision revision, std::string_view body) {
  const JsonResult<Json> batch = read_json(body);
  // An empty array is refused as a whole, with one error object rather than an empty array.
  if (!batch || !batch.value().is_array() || batch.value().empty()) {
    co_return json_rpc_refusal("400 Bad Request", kParseError,
                               "Parse error: the body is neither a message nor a batch");
  }
  std::string out = "[";
  bool any = false;
  for (const Json& element : batch.value()) {
    std::string answer;
    // The element is turned back into text so that the parser used for single messages also judges
    // batch elements.
    const JsonResult<JsonRpcRequest> parsed =
        read_json_rpc_request(write_json(element, JsonLayout::compact));
    // The object test makes a number, a string or a nested array a bad element whatever the parser
    // made of it. One bad element does not stop the rest, and the empty status below goes unused
    // because only the body is taken.
    if (!parsed || !element.is_object()) {
      answer =
          json_rpc_refusal("", kParseError, "Parse error: a batch element is not a request").body;
    } else {
      // Each message of a batch is on its own: none of them changes the session's revision.
      McpConversation conversation = conversation_in(revision);
      const JsonRpcResponse response = co_await serve(engine, conversation, parsed.value());
      // A notification has been run by now; only its response is dropped.
      if (!parsed.value().id_present) continue;
      answer = write_json_rpc_response(response);
    }
    // The comma depends on an earlier answer, not on the element's position: a notification
    // followed by two requests gives "[a,b]", with no leading comma.
    if (any) out += ',';
    out += answer;
    any = true;
  }
  out += ']';
  co_return any ? json_answer("200 OK", std::move(out)) : accepted();
}

// A message without an id gets 202 whatever status is passed in, so the 400 for an unknown
// revision reaches only requests that expect an answer.
HudResponse answer_of(const JsonRpcRequest& request, const JsonRpcResponse& response,
                      std::string_view status = "200 OK") {
  if (!request.id_present) return accepted();
  return json_answer(status, write_json_rpc_response(response));
}

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames it inlines here (the
// frame's own operator new and delete are paired by Asio).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HudResponse> answer_post(std::shared_ptr<SuiteEngine> engine, McpHttpState& state,
                                         const HudRequest& request) {
  // This is a view, not a copy, and it is used after the parsing below, so the request must stay
  // alive while this coroutine is suspended.
  const std::optional<std::string_view> session_id = header_value(request.headers, kSessionHeader);
  const JsonResult<JsonRpcRequest> parsed = read_json_rpc_request(trim_white_space(request.body));

  if (!parsed) {
    // A batch arrives here because it does not parse as a single message. Without a session
    // header, a live session or a revision that has batches, it falls through to the parse error,
    // so an unknown session gives 400 here rather than 404.
    if (starts_array(request.body) && session_id) {
      if (const std::optional<McpRevision> revision = state.sessions.use(*session_id)) {
        if (mcp_traits(*revision).batches)
          co_return co_await serve_batch(engine, *revision, request.body);
      }
    }
    co_return json_rpc_refusal("400 Bad Request", kParseError,
                               "Parse error: " + parsed.error().message_with_position());
  }
  const JsonRpcRequest& message = parsed.value();

  // Tested before the method and the session header, so a message with an envelope neither opens a
  // session nor looks one up, even if it carries a session id.
  if (const std::optional<McpEnvelopeClaim> claim = mcp_envelope_claim(message)) {
    // The request carries its own revision: no session, nothing remembered.
    McpConversation conversation = conversation_in(std::nullopt);
    const JsonRpcResponse response = co_await serve(engine, conversation, message);
    co_return answer_of(message, response, claim->revision ? "200 OK" : "400 Bad Request");
  }

  if (message.method == "initialize") {
    McpConversation conversation = conversation_in(std::nullopt);
    const JsonRpcResponse response = co_await serve(engine, conversation, message);
    // The session is opened after the message has run, because only then does the conversation
    // hold the agreed revision. If no session can be opened, the response already computed is
    // discarded. A session id sent along with initialize is not looked at.
    const std::optional<std::string> id =
        state.sessions.open(conversation.negotiated.value_or(kMcpDefaultRevision));
    if (!id) {
      co_return json_rpc_refusal("503 Service Unavailable", kServerError,
                                 "Too many open sessions: end one with DELETE, or retry later");
    }
    HudResponse answer = answer_of(message, response);
    answer.extra_headers = std::string(kSessionHeader) + ": " + *id + "\r\n";
    co_return answer;
  }

  if (!session_id) {
    co_return json_rpc_refusal("400 Bad Request", kServerError,
                               "Bad Request: Mcp-Session-Id header is required");
  }
  const std::optional<McpRevision> revision = state.sessions.use(*session_id);
  if (!revision) co_return json_rpc_refusal("404 Not Found", kSessionNotFound, "Session not found");
  if (const auto version = header_value(request.headers, kVersionHeader)) {
    // The comparison is between revisions, not texts, and a name that matches no revision differs
    // from the session's too. A request without this header is served in the session's revision.
    if (find_mcp_revision(*version) != revision) {
      co_return json_rpc_refusal("400 Bad Request", kServerError,
                                 "Bad Request: unsupported protocol version " +
                                     std::string(*version) + " (this session speaks " +
                                     std::string(mcp_traits(*revision).name) + ")");
    }
  }
  // The conversation is a fresh copy of the session's revision; changes made to it while serving
  // are not written back to the table.
  McpConversation conversation = conversation_in(revision);
  const JsonRpcResponse response = co_await serve(engine, conversation, message);
  co_return answer_of(message, response);
}

#pragma GCC diagnostic pop

HudResponse answer_delete(McpHttpState& state, const HudRequest& request) {
  const std::optional<std::string_view> session_id = header_value(request.headers, kSessionHeader);
  if (!session_id) {
    return json_rpc_refusal("400 Bad Request", kServerError,
                            "Bad Request: Mcp-Session-Id header is required");
  }
  if (!state.sessions.close(*session_id)) {
    return json_rpc_refusal("404 Not Found", kSessionNotFound, "Session not found");
  }
  return plain("200 OK");
}

}  // namespace

// The empty test runs before the move, so the token is still intact when it is examined.
McpHttpState::McpHttpState(std::optional<std::string> token_, McpSessionTable::Now now,
                           std::size_t max_sessions)
    : sessions(std::move(now), max_sessions),
      token(token_ && !token_->empty() ? std::move(token_) : std::nullopt) {}

std::optional<std::string> mcp_token_from_environment() {
  const char* token = std::getenv("VANTORELL_MCP_TOKEN");
  if (token == nullptr || *token == '\0') return std::nullopt;
  return std::string(token);
}

// The question mark is part of the prefix, so "/mcp?x=1" matches while "/mcpx" and "/mcp/" do not.
bool is_mcp_path(std::string_view path) { return path == "/mcp" || path.starts_with("/mcp?"); }

asio::awaitable<HudResponse> answer_mcp_http(std::shared_ptr<SuiteEngine> engine,
                                             McpHttpState& state, const HudRequest& request,
                                             std::uint16_t port) {
  // Access is settled before the method is looked at, so a caller without access gets 401 or 403
  // even for a method that would otherwise get 405.
  switch (access_of(state, request, port)) {
    case Access::allowed:
      break;
    case Access::forbidden:
      co_return plain("403 Forbidden");
    case Access::unauthorized: {
      HudResponse refusal = plain("401 Unauthorized");
      refusal.extra_headers = "WWW-Authenticate: Bearer\r\n";
      co_return refusal;
    }
  }
  if (request.method == "POST") co_return co_await answer_post(std::move(engine), state, request);
  if (request.method == "DELETE") co_return answer_delete(state, request);
  HudResponse refusal = plain("405 Method Not Allowed");
  // HTTP requires a 405 to list the allowed methods; keep this in step with the two tests above.
  refusal.extra_headers = "Allow: POST, DELETE\r\n";
  co_return refusal;
}

}  // namespace vantorell

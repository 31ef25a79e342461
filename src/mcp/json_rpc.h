// JSON-RPC 2.0 request and response records, read and written by the strict JSON rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace vantorell {

// The `_meta` key that carries a request's revision where requests name their own.
inline constexpr std::string_view kMcpProtocolVersionMetaKey =
    "io.modelcontextprotocol/protocolVersion";

// What the MCP methods read from a request's `params`, taken in the same pass as the rest of
// the request. Every other member is still read in full (a faulty one fails the request, as
// before) and dropped. As in any object read here, a repeated name keeps its last value. When
// `params` is absent, null or not an object, everything is empty.
struct JsonRpcParams {
  std::optional<std::string> name;              // "name", when a string
  std::optional<Json> arguments;                // "arguments", whatever its value (null too)
  std::optional<std::string> protocol_version;  // "protocolVersion", when a string
  // "_meta"'s kMcpProtocolVersionMetaKey, when "_meta" is an object and that member a string.
  std::optional<std::string> meta_protocol_version;
};

struct JsonRpcRequest {
  std::string jsonrpc;     // any text; not compared with "2.0"
  std::optional<Json> id;  // absent or null: none
  // Whether the message carried an id at all ("id": null included). A message without one is
  // a notification, which JSON-RPC forbids answering. Always true for the array form.
  bool id_present = false;
  std::string method;
  JsonRpcParams params;
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  Json id;  // the request's id, or null
  std::optional<Json> result;
  // A result already written as compact JSON text; written in place of `result` when set.
  std::optional<std::string> result_text;
  std::optional<Json> error;
};

// One request as an object (members by name, unknown ones skipped) or as an array of exactly
// four values in field order.
JsonResult<JsonRpcRequest> read_json_rpc_request(std::string_view text);

// Compact: "jsonrpc", "id", then "result" and/or "error" when present.
std::string write_json_rpc_response(const JsonRpcResponse& response);
// The same text appended to `out`.
void append_json_rpc_response(std::string& out, const JsonRpcResponse& response);

}  // namespace vantorell

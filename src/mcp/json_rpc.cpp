#include "mcp/json_rpc.h"

#include <array>

namespace vantorell {
namespace {

constexpr std::array<std::string_view, 4> kRequestFields = {"jsonrpc", "id", "method", "params"};
constexpr std::array<bool, 4> kOptional = {false, true, false, true};

// A member whose value the caller does not keep, checked as a generic value would be.
JsonStatus skip_member(JsonReader& reader) {
  Json ignored;
  return reader.read_value(ignored);
}

// A string member, kept when it is one. Any other value forgets an earlier string: of a
// repeated name, only the last value counts.
JsonStatus read_text_member(JsonReader& reader, std::optional<std::string>& out) {
  out.reset();
  if (!reader.at('"')) return skip_member(reader);
  out.emplace();
  return reader.read_string(*out);
}

JsonStatus read_meta(JsonReader& reader, std::optional<std::string>& protocol_version) {
  protocol_version.reset();
  if (!reader.at('{')) return skip_member(reader);
  return reader.read_object([&](const std::string& name) {
    return name == kMcpProtocolVersionMetaKey ? read_text_member(reader, protocol_version)
                                              : skip_member(reader);
  });
}

// The members the MCP methods read, without a generic value for the whole of `params`: that
// was about a tenth of a tool call's cost.
JsonStatus read_params(JsonReader& reader, JsonRpcParams& params) {
  params = JsonRpcParams{};
  if (!reader.at('{')) return skip_member(reader);
  return reader.read_object([&](const std::string& name) -> JsonStatus {
    if (name == "name") return read_text_member(reader, params.name);
    if (name == "protocolVersion") return read_text_member(reader, params.protocol_version);
    if (name == "_meta") return read_meta(reader, params.meta_protocol_version);
    if (name != "arguments") return skip_member(reader);
    Json arguments;
    if (JsonStatus e = reader.read_value(arguments)) return e;
    params.arguments = std::move(arguments);
    return std::nullopt;
  });
}

}  // namespace

JsonResult<JsonRpcRequest> read_json_rpc_request(std::string_view text) {
  return read_json_document<JsonRpcRequest>(text, [](JsonReader& reader, JsonRpcRequest& request) {
    return reader.read_record("JsonRpcRequest", kRequestFields, kOptional,
                              [&](std::size_t field) -> JsonStatus {
                                switch (field) {
                                  case 0:
                                    return reader.read_string(request.jsonrpc);
                                  case 1:
                                    request.id_present = true;
                                    return reader.read_optional_value(request.id);
                                  case 2:
                                    return reader.read_string(request.method);
                                  default:
                                    return read_params(reader, request.params);
                                }
                              });
  });
}

std::string write_json_rpc_response(const JsonRpcResponse& response) {
  std::string text;
  append_json_rpc_response(text, response);
  return text;
}

void append_json_rpc_response(std::string& text, const JsonRpcResponse& response) {
  JsonWriter out(JsonLayout::compact, std::move(text));
  out.begin_object();
  out.member("jsonrpc", response.jsonrpc);
  out.member("id", response.id);
  if (response.result_text) {
    out.key("result");
    out.raw_value(*response.result_text);
  } else if (response.result) {
    out.member("result", *response.result);
  }
  if (response.error) out.member("error", *response.error);
  out.end_object();
  text = out.take();
}

}  // namespace vantorell

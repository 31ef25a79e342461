#include "mcp/json_rpc.h"

#include <array>

namespace vantorell {
namespace {

constexpr std::array<std::string_view, 4> kRequestFields = {"jsonrpc", "id", "method", "params"};
constexpr std::array<bool, 4> kOptional = {false, true, false, true};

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
                                    return reader.read_optional_value(request.params);
                                }
                              });
  });
}

std::string write_json_rpc_response(const JsonRpcResponse& response) {
  JsonWriter out(JsonLayout::compact);
  if (response.result_text) out.reserve(response.result_text->size() + 64);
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
  return out.take();
}

}  // namespace vantorell

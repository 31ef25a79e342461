// The strict JSON reader on arbitrary text: the abandoned-cart payload record and the
// JSON-RPC request. Either reader must return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/json_rpc.h"
#include "cart_interceptor/cart_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vantorell::read_cart_payload(text);
  (void)vantorell::read_json_rpc_request(text);
  return 0;
}

// The MCP line handler on arbitrary input: the input is cut into lines as the stdio loop
// cuts it (line feed, then one carriage return before it), and every line is served in
// order on one fresh engine. Each answer must be a single line of valid JSON.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "fuzz_check.h"
#include "mcp/mcp_line.h"

namespace {

std::optional<std::string> serve(const std::shared_ptr<vantorell::SuiteEngine>& engine,
                                 std::string line) {
  asio::io_context io;
  std::optional<std::string> answer;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, vantorell::handle_mcp_line(engine, std::move(line)),
                 [&](std::exception_ptr e, std::optional<std::string> value) {
                   failure = e;
                   answer = std::move(value);
                   finished = true;
                 });
  io.run();
  FUZZ_CHECK(finished);
  if (failure) std::rethrow_exception(failure);  // uncaught: libFuzzer reports it
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto engine = vantorell::create_engine();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto answer = serve(engine, std::string(line))) {
      FUZZ_CHECK(answer->find('\n') == std::string::npos);
      FUZZ_CHECK(nlohmann::json::accept(*answer));
    }
  }
  return 0;
}

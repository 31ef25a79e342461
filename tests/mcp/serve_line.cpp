/*
 * Spawns the handler's coroutine on a private event loop with one answer already in the output
 * buffer, then cuts out whatever was appended behind that answer.
 */
#include "serve_line.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "mcp/mcp_line.h"

namespace vantorell::testing {

std::optional<std::string> serve_line(const std::shared_ptr<SuiteEngine>& engine,
                                      McpConversation& conversation, const std::string& line) {
  const std::string waiting = "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n";
  std::string answers = waiting;
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, handle_mcp_line(engine, conversation, line, answers),
                 [&](std::exception_ptr e) {
                   failure = e;
                   finished = true;
                 });
  io.run();
  // A throw inside the coroutine arrives as a value and is passed on to the caller here.
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished) << "line: " << line;
  EXPECT_TRUE(answers.starts_with(waiting)) << "line: " << line;
  if (answers.size() <= waiting.size()) return std::nullopt;
  std::string added = answers.substr(waiting.size());
  // The first line feed must also be the last character, so two lines fail, as does one without
  // its end.
  EXPECT_EQ(added.find('\n'), added.size() - 1) << "line: " << line;
  added.pop_back();
  return added;
}

}  // namespace vantorell::testing

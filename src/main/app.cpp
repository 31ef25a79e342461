#include "main/app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "main/cli.h"
#include "main/console.h"
#include "main/reports.h"
#include "mcp/mcp_server.h"
#include "engine/engine.h"
#include "ui/hud_server.h"

namespace vantorell {
namespace {

asio::awaitable<int> root_task(std::vector<std::string> args) {
  // The engine exists before the command line is read, as every front end expects.
  std::shared_ptr<const SuiteEngine> engine = create_engine();
  CliOutcome outcome = parse_command_line(args);
  if (!outcome.stdout_text.empty()) print_text(outcome.stdout_text);
  if (!outcome.stderr_text.empty()) std::fputs(outcome.stderr_text.c_str(), stderr);
  if (!outcome.command) co_return outcome.exit_status;

  const Command& command = *outcome.command;
  if (std::holds_alternative<command::Status>(command)) {
    co_await print_status_report(engine);
  } else if (const auto* run = std::get_if<command::Run>(&command)) {
    co_await print_status_report(engine);
    print_gateway_start_line(run->port);
    co_await serve_hud(engine, run->port);
  } else if (const auto* search = std::get_if<command::Search>(&command)) {
    co_await print_search_report(engine, search->query);
  } else if (const auto* cart = std::get_if<command::CartTest>(&command)) {
    print_cart_test_report(*engine, cart->name, cart->price, cart->gateway);
  } else if (const auto* backup = std::get_if<command::Backup>(&command)) {
    print_backup_report(*engine, backup->domain);
  } else if (const auto* ui = std::get_if<command::Ui>(&command)) {
    co_await serve_hud(engine, ui->port);
  } else {
    co_await run_mcp_server(engine);
  }
  co_return 0;
}

}  // namespace

int run_app(int argc, char** argv) {
  // Broken pipes must surface as write errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(workers));
  int exit_status = 0;
  std::exception_ptr failure;
  asio::co_spawn(runtime, root_task(std::move(args)),
                 [&](std::exception_ptr error, int status) {
                   failure = error;
                   exit_status = status;
                   // Ends every task still running, such as open connections.
                   runtime.stop();
                 });

  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  runtime.run();
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return exit_status;
}

}  // namespace vantorell

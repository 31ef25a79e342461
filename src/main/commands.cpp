#include "main/commands.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/placeholders.h"
#include "catalog/catalogue_file.h"
#include "console/reports.h"
#include "engine/engine.h"
#include "mcp/mcp_server.h"
#include "ui/hud_server.h"
#include "ui/hud_state.h"

namespace vantorell {
namespace {

// Runs `task` on a runtime of `workers` threads (the calling one included) until it ends,
// which also ends every task still running, such as open connections.
void run_on_runtime(unsigned workers, asio::awaitable<void> task) {
  asio::io_context runtime(static_cast<int>(workers));
  std::exception_ptr failure;
  asio::co_spawn(runtime, std::move(task), [&](std::exception_ptr error) {
    failure = error;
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
}

// A public listener for webhooks is only safe when signatures can be checked.
bool webhook_listener_is_safe(const CommandArgs& args) {
  if (!args.optional_port("--webhook-port") || webhook_secret_from_environment()) return true;
  std::fputs(
      "error: --webhook-port needs SHOPIFY_WEBHOOK_SECRET: the webhook listener accepts signed "
      "deliveries only\n",
      stderr);
  return false;
}

// The dashboard serves its connections on one worker per logical processor.
void serve_dashboard(std::shared_ptr<SuiteEngine> engine, const CommandArgs& args) {
  run_on_runtime(
      std::max(1u, std::thread::hardware_concurrency()),
      serve_hud(std::move(engine), args.port("--port"), args.optional_port("--webhook-port")));
}

// --data, else VANTORELL_DATA; nothing for memory only.
std::optional<std::string> store_path(const CommandArgs& args) {
  std::optional<std::string> path = args.optional_text("--data");
  if (path) return path;
  const char* from_environment = std::getenv("VANTORELL_DATA");
  // Empty counts as unset, as for every setting read from the environment.
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return std::nullopt;
}

// The engine over --data, else VANTORELL_DATA, else in memory, on the catalogue of
// --catalog when given. A catalogue file or a store that cannot be used is reported on one
// line before anything else happens, and nothing of it is imported.
std::shared_ptr<SuiteEngine> engine_for(const CommandArgs& args,
                                        StoreCheck check_scope = StoreCheck::whole_file) {
  std::optional<std::vector<CatalogueRecord>> imported;
  if (const std::optional<std::string> file = args.optional_text("--catalog")) {
    CatalogueResult read = read_catalogue_file(*file);
    if (!read) {
      std::fprintf(stderr, "error: %s\n", format_catalogue_error(*file, read.error()).c_str());
      return nullptr;
    }
    imported = std::move(read.records());
  }
  const std::optional<std::string> path = store_path(args);
  if (!path) return create_engine(std::move(imported));
  OpenedEngine opened = open_engine(*path, check_scope, std::move(imported));
  if (!opened.engine) std::fprintf(stderr, "error: %s\n", opened.error.c_str());
  return std::move(opened.engine);
}

// Nothing was printed for what was not kept; the exit status says so.
int failed_to_store(const std::optional<StoreFailure>& failure) {
  if (!failure) return 0;
  std::fprintf(stderr, "error: not stored: %s\n", failure->reason.c_str());
  return 1;
}

// status and search only glance at the figures: they check the tables they read, so that
// they start at once on a large store.
int status(const CommandArgs& args) {
  const auto engine = engine_for(args, StoreCheck::figures_tables);
  if (!engine) return 1;
  print_status_report(*engine);
  return 0;
}

// What the dashboard commands add to the engine: how checkouts are followed, from now on.
std::shared_ptr<SuiteEngine> serving_engine_for(const CommandArgs& args) {
  auto engine = engine_for(args);
  if (!engine) return nullptr;
  std::optional<std::string> code = args.optional_text("--discount-code");
  if (!code) {
    const char* from_environment = std::getenv("VANTORELL_DISCOUNT_CODE");
    if (from_environment != nullptr) code = from_environment;
  }
  engine->set_checkout_settings({.abandon_after_seconds = args.duration("--abandon-after").count(),
                                 .discount_code = code.value_or(std::string())});
  // At once, so that checkouts left open while the program was stopped are abandoned now.
  engine->start_abandoning_checkouts();
  return engine;
}

int run(const CommandArgs& args) {
  if (!webhook_listener_is_safe(args)) return 2;
  const auto engine = serving_engine_for(args);
  if (!engine) return 1;
  print_status_report(*engine);
  print_gateway_start_line(args.port("--port"));
  serve_dashboard(engine, args);
  return 0;
}

int search(const CommandArgs& args) {
  const auto engine = engine_for(args, StoreCheck::figures_tables);
  if (!engine) return 1;
  print_search_report(*engine, args.text("--query"));
  return 0;
}

int cart_test(const CommandArgs& args) {
  const auto engine = engine_for(args);
  if (!engine) return 1;
  return failed_to_store(print_cart_test_report(*engine, args.text("--name"), args.price("--price"),
                                                args.text("--gateway")));
}

int backup(const CommandArgs& args) {
  const auto engine = engine_for(args);
  if (!engine) return 1;
  return failed_to_store(print_backup_report(*engine, args.text("--domain")));
}

int ui(const CommandArgs& args) {
  if (!webhook_listener_is_safe(args)) return 2;
  const auto engine = serving_engine_for(args);
  if (!engine) return 1;
  serve_dashboard(engine, args);
  return 0;
}

int mcp(const CommandArgs& args) {
  const auto engine = engine_for(args);
  if (!engine) return 1;
  // One request at a time from standard input: no worker threads. A store file is the
  // merchant's, whatever else uses it: an agent's questions do not move its figures.
  run_on_runtime(1, run_mcp_server(engine, store_path(args) ? McpStore::shared : McpStore::alone));
  return 0;
}

constexpr OptionSpec kDataOption{
    .long_name = "--data",
    .value_name = "PATH",
    .kind = ValueKind::text,
    .optional = true,
    .help = "Keep everything received in this SQLite file (default: $VANTORELL_DATA)"};
constexpr OptionSpec kCatalogOption{
    .long_name = "--catalog",
    .value_name = "FILE",
    .kind = ValueKind::text,
    .optional = true,
    .help = "Index these products (Shopify's product CSV export or products JSON)"};

constexpr std::array<OptionSpec, 6> kServeOptions{
    OptionSpec{.short_name = "-p",
               .long_name = "--port",
               .value_name = "PORT",
               .default_text = "8181",
               .kind = ValueKind::port},
    OptionSpec{.long_name = "--webhook-port",
               .value_name = "PORT",
               .kind = ValueKind::port,
               .optional = true,
               .help = "Also serve signed webhooks alone on this port (the one to tunnel)"},
    kDataOption,
    kCatalogOption,
    OptionSpec{.long_name = "--abandon-after",
               .value_name = "DURATION",
               .default_text = "1h",
               .kind = ValueKind::duration,
               .help = "A checkout with no update for this long is abandoned (90s, 10m, 1h)"},
    OptionSpec{.long_name = "--discount-code",
               .value_name = "CODE",
               .kind = ValueKind::text,
               .optional = true,
               .help = "Your store's discount code for recovery links "
                       "(default: $VANTORELL_DISCOUNT_CODE)"}};
constexpr std::array<OptionSpec, 3> kSearchOptions{
    OptionSpec{.short_name = "-q", .long_name = "--query", .value_name = "QUERY"}, kDataOption,
    kCatalogOption};
constexpr std::array<OptionSpec, 2> kStoreAndCatalogOptions{kDataOption, kCatalogOption};
constexpr std::array<OptionSpec, 4> kCartTestOptions{OptionSpec{.short_name = "-n",
                                                                .long_name = "--name",
                                                                .value_name = "NAME",
                                                                .default_text = "Sample Shopper"},
                                                     OptionSpec{.short_name = "-p",
                                                                .long_name = "--price",
                                                                .value_name = "PRICE",
                                                                .default_text = "4800",
                                                                .kind = ValueKind::price},
                                                     OptionSpec{.short_name = "-g",
                                                                .long_name = "--gateway",
                                                                .value_name = "GATEWAY",
                                                                .default_text = "cod"},
                                                     kDataOption};
constexpr std::array<OptionSpec, 2> kBackupOptions{
    OptionSpec{.short_name = "-d",
               .long_name = "--domain",
               .value_name = "DOMAIN",
               .default_text = placeholders::kDefaultStoreDomain},
    kDataOption};

constexpr EnvironmentSpec kDataVariable{"VANTORELL_DATA",
                                        "The store file, when --data is not given"};
constexpr EnvironmentSpec kColourVariable{
    "NO_COLOR, CLICOLOR, CLICOLOR_FORCE",
    "Colour: off with NO_COLOR; else on a terminal unless CLICOLOR=0; forced by CLICOLOR_FORCE"};
constexpr std::array<EnvironmentSpec, 2> kReportVariables{kDataVariable, kColourVariable};
constexpr std::array<EnvironmentSpec, 5> kServeVariables{
    kDataVariable,
    EnvironmentSpec{"VANTORELL_DISCOUNT_CODE",
                    "The discount code, when --discount-code is not given"},
    EnvironmentSpec{"SHOPIFY_WEBHOOK_SECRET",
                    "The store's webhook signing secret: deliveries must carry its signature "
                    "(needed for --webhook-port)"},
    EnvironmentSpec{"VANTORELL_MCP_TOKEN",
                    "The bearer token an agent sends to reach /mcp from outside this machine"},
    kColourVariable};
constexpr std::array<EnvironmentSpec, 1> kMcpVariables{kDataVariable};

constexpr std::array kCommands{
    CommandSpec{"status", "Show live operational status of all 5 commerce suite modules",
                kStoreAndCatalogOptions, status, kReportVariables},
    CommandSpec{"run", "Start the server daemon with Zero-Electron Web HUD & Shopify API Gateway",
                kServeOptions, run, kServeVariables},
    CommandSpec{"search", "Run sub-2ms typo-tolerant search across product catalog", kSearchOptions,
                search, kReportVariables},
    CommandSpec{"cart-test", "Simulate abandoned checkout webhook & calculate COD RTO risk score",
                kCartTestOptions, cart_test, kReportVariables},
    CommandSpec{"backup", "Trigger an instant encrypted hot snapshot backup of the store",
                kBackupOptions, backup, kReportVariables},
    CommandSpec{"ui", "Launch Zero-Electron local Web HUD", kServeOptions, ui, kServeVariables},
    CommandSpec{"mcp", "Run Stdio JSON-RPC 2.0 MCP server for AI coding agents",
                kStoreAndCatalogOptions, mcp, kMcpVariables},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace vantorell

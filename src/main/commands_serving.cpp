// The serving commands: run and ui (the dashboard, its webhooks and the WhatsApp sender) and
// mcp (the stdio server).

#include "main/command_bodies.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/usable_cpus.h"
#include "console/reports.h"
#include "main/command_support.h"
#include "mcp/mcp_server.h"
#include "ui/hud_server.h"
#include "ui/hud_state.h"

namespace vantorell::commands {
namespace {

// Runs the task `make_task` gives on a runtime of `workers` threads (the calling one
// included) until it ends, which also ends every task still running, such as open
// connections. Each thread runs an event loop of its own: tiny handlers (a status answer, an
// accept) shared by many threads through one loop cost more in waking threads and taking its
// lock than in running them. `make_task` gets every loop's executor, the first being the one
// the task runs on.
template <typename MakeTask>
void run_on_runtime(unsigned workers, MakeTask make_task) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> executors;
  for (unsigned i = 0; i < std::max(1u, workers); ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(loops.back()->get_executor());
  }
  // The other loops wait for connections until the task ends, idle or not.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> waiting;
  for (std::size_t i = 1; i < loops.size(); ++i)
    waiting.push_back(asio::make_work_guard(*loops[i]));
  std::exception_ptr failure;
  asio::co_spawn(*loops.front(), make_task(executors), [&](std::exception_ptr error) {
    failure = error;
    for (const std::unique_ptr<asio::io_context>& loop : loops) loop->stop();
  });
  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < loops.size(); ++i) {
      threads.emplace_back([loop = loops[i].get()] { loop->run(); });
    }
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  loops.front()->run();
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

asio::awaitable<void> serve_until_stopped(std::shared_ptr<SuiteEngine> engine, std::uint16_t port,
                                          std::optional<std::uint16_t> webhook_port,
                                          HudServerOptions options, bool& served) {
  served = co_await serve_hud(std::move(engine), port, webhook_port, options);
}

// The dashboard serves its connections on one worker per CPU it may use, until SIGINT or
// SIGTERM; the exit status: 0 once stopped, 1 when a port could not be bound (the error
// line is out).
int serve_dashboard(std::shared_ptr<SuiteEngine> engine, const CommandArgs& args) {
  HudServerOptions options = hud_server_options_from_environment();
  options.keeps_demo = !store_path(args).has_value();
  const bool reloads = args.optional_text("--synonyms").has_value();
  bool served = false;
  run_on_runtime(usable_cpu_count(), [&](std::vector<asio::any_io_executor> loops) {
    options.connection_loops = std::move(loops);
    return with_synonym_reloads(
        engine, reloads,
        serve_until_stopped(engine, args.port("--port"), args.optional_port("--webhook-port"),
                            options, served));
  });
  return served ? 0 : 1;
}

// A whole number of milliseconds from the environment (a test's short tick), else `fallback`.
std::int64_t milliseconds_from_environment(const char* name, std::int64_t fallback) {
  const std::string text = environment_text(name);
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  return std::stoll(text);
}

// Sending on WhatsApp: nothing without --sequence (drafts only); the settings; or an error
// printed (exit 2) for a malformed value or a missing setting.
struct RecoveryOption {
  std::optional<RecoverySenderSettings> settings;
};
std::optional<RecoveryOption> recovery_option(const CommandArgs& args) {
  const auto invalid = [](const char* option, const std::string& value, const std::string& why) {
    std::fprintf(stderr, "error: invalid value '%s' for '%s': %s\n", value.c_str(), option,
                 why.c_str());
    return std::nullopt;
  };
  RecoverySenderSettings settings;
  const std::string quiet = args.text("--quiet-hours");
  auto hours = parse_quiet_hours(quiet);
  if (const auto* why = std::get_if<std::string>(&hours)) {
    return invalid("--quiet-hours <HH-HH>", quiet, *why);
  }
  settings.quiet_hours = std::get<std::optional<QuietHours>>(hours);
  const std::optional<std::string> sequence = args.optional_text("--sequence");
  if (!sequence) return RecoveryOption{};
  auto steps = parse_sequence(*sequence);
  if (const auto* why = std::get_if<std::string>(&steps)) {
    return invalid("--sequence <STEPS>", *sequence, *why);
  }
  settings.sequence = std::get<std::vector<SequenceStep>>(std::move(steps));
  std::optional<std::string> phone_id = args.optional_text("--whatsapp-phone-id");
  if (!phone_id && !environment_text("VANTORELL_WHATSAPP_PHONE_ID").empty()) {
    phone_id = environment_text("VANTORELL_WHATSAPP_PHONE_ID");
  }
  std::string token = environment_text("VANTORELL_WHATSAPP_TOKEN");
  std::vector<std::string> missing;
  if (!phone_id || phone_id->empty()) {
    missing.emplace_back("--whatsapp-phone-id (or VANTORELL_WHATSAPP_PHONE_ID)");
  }
  if (token.empty()) missing.emplace_back("VANTORELL_WHATSAPP_TOKEN");
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : " and ") + name;
    std::fprintf(stderr, "error: --sequence sends on WhatsApp and needs %s\n", names.c_str());
    return std::nullopt;
  }
  if (phone_id->find_first_not_of("0123456789") != std::string::npos) {
    return invalid("--whatsapp-phone-id <ID>", *phone_id, "a phone number id is digits");
  }
  const std::string api = args.text("--whatsapp-api");
  if (!api.starts_with("https://") && !api.starts_with("http://")) {
    return invalid("--whatsapp-api <URL>", api, "expected an http(s) URL");
  }
  const std::string language = args.text("--whatsapp-language");
  if (language.empty() || language.size() > 15 ||
      language.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_") !=
          std::string::npos) {
    return invalid("--whatsapp-language <CODE>", language, "expected a code such as en or en_US");
  }
  settings.whatsapp = {
      .base = api, .phone_number_id = *phone_id, .token = std::move(token), .timeout_seconds = 30};
  settings.language = language;
  const std::uint64_t percent = args.count("--discount-percent");
  if (percent > 100) {
    return invalid("--discount-percent <N>", std::to_string(percent), "at most 100");
  }
  settings.discount_percent = static_cast<int>(percent);
  settings.discount_valid_seconds = args.duration("--discount-valid").count();
  if (std::string admin_token = environment_text("VANTORELL_SHOPIFY_ADMIN_TOKEN");
      !admin_token.empty()) {
    std::optional<std::string> endpoint = args.optional_text("--shopify-admin-api");
    if (!endpoint) {
      std::string shop =
          args.given("--shop") ? args.text("--shop") : environment_text("VANTORELL_SHOP");
      if (shop.empty()) {
        std::fputs(
            "error: VANTORELL_SHOPIFY_ADMIN_TOKEN makes discount codes and needs the "
            "store: --shop DOMAIN (or VANTORELL_SHOP) or --shopify-admin-api URL\n",
            stderr);
        return std::nullopt;
      }
      if (const std::optional<std::string> problem = store_domain_problem(shop)) {
        return invalid("--shop <DOMAIN>", shop, *problem);
      }
      endpoint = default_shopify_admin_url(shop);
    }
    if (!endpoint->starts_with("https://") && !endpoint->starts_with("http://")) {
      return invalid("--shopify-admin-api <URL>", *endpoint, "expected an http(s) URL");
    }
    settings.admin = ShopifyAdminSettings{.endpoint = std::move(*endpoint),
                                          .token = std::move(admin_token),
                                          .timeout_seconds = 30,
                                          .download_timeout_seconds = 60};
  }
  const bool any_discount = std::any_of(settings.sequence.begin(), settings.sequence.end(),
                                        [](const SequenceStep& step) { return step.discount; });
  const bool shared_code =
      args.optional_text("--discount-code") || !environment_text("VANTORELL_DISCOUNT_CODE").empty();
  if (any_discount && !settings.admin && !shared_code) {
    std::fputs(
        "error: a discount step needs VANTORELL_SHOPIFY_ADMIN_TOKEN (a code per checkout) "
        "or --discount-code (or VANTORELL_DISCOUNT_CODE)\n",
        stderr);
    return std::nullopt;
  }
  settings.tick_ms = std::max<std::int64_t>(
      10, milliseconds_from_environment("VANTORELL_SEND_TICK_MS", settings.tick_ms));
  settings.retry_base_ms =
      milliseconds_from_environment("VANTORELL_SEND_RETRY_MS", settings.retry_base_ms);
  return RecoveryOption{.settings = std::move(settings)};
}

// The dashboard commands' snapshots: kept in the vault, and taken every --snapshot-every.
bool start_vault(SuiteEngine& engine, const CommandArgs& args) {
  // A server's requests never wait for object storage: its uploads run in the background.
  if (!keep_snapshots(engine, args, Snapshots::VaultUpload::in_background)) return false;
  if (!args.given("--snapshot-every")) return true;
  if (const std::optional<std::string> problem = store_domain_problem(args.text("--shop"))) {
    std::fprintf(stderr, "error: invalid value for '--shop <DOMAIN>': %s\n", problem->c_str());
    return false;
  }
  if (!store_path(args)) {
    std::fputs("error: --snapshot-every needs a store file (--data PATH)\n", stderr);
    return false;
  }
  engine.start_snapshotting(args.text("--shop"), args.duration("--snapshot-every"));
  return true;
}

// What the dashboard commands add to the engine: how checkouts are followed, from now on. A
// stored catalogue is indexed in the background: the dashboard and the webhooks answer
// meanwhile, and searches say the catalogue is loading.
std::shared_ptr<SuiteEngine> serving_engine_for(const CommandArgs& args, RecoveryOption recovery) {
  auto engine = order_engine_for(args, CatalogueLoad::in_background);
  if (!engine) return nullptr;
  std::optional<std::string> code = args.optional_text("--discount-code");
  if (!code) {
    const char* from_environment = std::getenv("VANTORELL_DISCOUNT_CODE");
    if (from_environment != nullptr) code = from_environment;
  }
  engine->set_checkout_settings({.abandon_after_seconds = args.duration("--abandon-after").count(),
                                 .discount_code = code.value_or(std::string())});
  if (!start_vault(*engine, args)) return nullptr;
  // Before the abandoner, so that what it abandons first is planned; sending starts with what
  // came due while the program was stopped.
  if (recovery.settings) engine->start_sending(std::move(*recovery.settings));
  // At once, so that checkouts left open while the program was stopped are abandoned now.
  engine->start_abandoning_checkouts();
  return engine;
}

enum class StartReport { none, status_and_start_line };

// `run` and `ui`: the same server, `run` with the status report and its start line first.
int serve(const CommandArgs& args, StartReport report) {
  if (!webhook_listener_is_safe(args)) return 2;
  std::optional<SynonymsOption> synonyms = synonyms_option(args);
  if (!synonyms) return 2;
  std::optional<RecoveryOption> recovery = recovery_option(args);
  if (!recovery) return 2;
  const auto engine = serving_engine_for(args, std::move(*recovery));
  if (!engine) return 1;
  apply_synonyms(*engine, std::move(*synonyms));
  if (report == StartReport::status_and_start_line) {
    print_status_report(*engine);
    print_gateway_start_line(args.port("--port"));
  }
  return serve_dashboard(engine, args);
}

}  // namespace

int run(const CommandArgs& args) { return serve(args, StartReport::status_and_start_line); }

int ui(const CommandArgs& args) { return serve(args, StartReport::none); }

int mcp(const CommandArgs& args) {
  std::optional<SynonymsOption> synonyms = synonyms_option(args);
  if (!synonyms) return 2;
  const auto engine = engine_for(args);
  if (!engine) return 1;
  // The agent's model card and scores are the dashboard's: the store's trained model.
  if (const StoreResult<bool> loaded = engine->orders().load_model(); !loaded) {
    std::fprintf(stderr, "error: the COD risk model cannot be read: %s\n",
                 loaded.failure().reason.c_str());
    return 1;
  }
  const bool reloads = synonyms->synonyms != nullptr;
  apply_synonyms(*engine, std::move(*synonyms));
  if (!keep_snapshots(*engine, args, Snapshots::VaultUpload::in_background)) return 1;
  // One request at a time from standard input: no worker threads. A store file is the
  // merchant's, whatever else uses it: an agent's questions do not move its figures.
  run_on_runtime(1, [&](const std::vector<asio::any_io_executor>&) {
    return with_synonym_reloads(
        engine, reloads,
        run_mcp_server(engine, store_path(args) ? McpStore::shared : McpStore::alone));
  });
  return 0;
}

}  // namespace vantorell::commands

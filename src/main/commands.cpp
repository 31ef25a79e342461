#include "main/commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/placeholders.h"
#include "base/stdout.h"
#include "base/usable_cpus.h"
#include "catalog/catalogue_file.h"
#include "console/reports.h"
#include "engine/engine.h"
#include "engine/shopify_export.h"
#include "engine/store_snapshots.h"
#include "mcp/mcp_server.h"
#include "search/synonyms.h"
#include "shopify/orders_csv.h"
#include "ui/hud_server.h"
#include "ui/hud_state.h"

namespace vantorell {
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

// --synonyms FILE, read before anything else: the set and its path, or (printed) why it
// cannot be used.
struct SynonymsOption {
  std::string path;
  std::shared_ptr<const SynonymSet> synonyms;  // null without --synonyms
};
std::optional<SynonymsOption> synonyms_option(const CommandArgs& args) {
  const std::optional<std::string> path = args.optional_text("--synonyms");
  if (!path) return SynonymsOption{};
  SynonymsRead read = read_synonyms_file(*path);
  if (!read.synonyms) {
    std::fprintf(stderr, "error: --synonyms %s: %s\n", path->c_str(), read.error.c_str());
    return std::nullopt;
  }
  return SynonymsOption{.path = *path, .synonyms = std::move(read.synonyms)};
}

void apply_synonyms(SuiteEngine& engine, SynonymsOption option) {
  if (option.synonyms) engine.set_synonyms(std::move(option.path), std::move(option.synonyms));
}

// A running server reads its synonyms file again on SIGHUP. One line on standard error
// either way (standard output may be a protocol's); a bad file keeps the synonyms in use.
asio::awaitable<void> reload_synonyms_on_hangup(std::shared_ptr<SuiteEngine> engine) {
  asio::signal_set hangups(co_await asio::this_coro::executor, SIGHUP);
  while (true) {
    asio::error_code error;
    co_await hangups.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const SuiteEngine::SynonymsReload reload = engine->reload_synonyms();
    if (reload.outcome == SuiteEngine::SynonymsReload::Outcome::reloaded) {
      std::fprintf(stderr, "synonyms reloaded: %zu groups\n", reload.groups);
    } else if (reload.outcome == SuiteEngine::SynonymsReload::Outcome::failed) {
      std::fprintf(stderr, "error: synonyms not reloaded, the previous ones stay: %s\n",
                   reload.error.c_str());
    }
  }
}

// `task`, with SIGHUP reloading the synonyms while it runs when a file was given (else
// SIGHUP keeps its default action).
asio::awaitable<void> with_synonym_reloads(std::shared_ptr<SuiteEngine> engine, bool reloads,
                                           asio::awaitable<void> task) {
  if (reloads) {
    asio::co_spawn(co_await asio::this_coro::executor, reload_synonyms_on_hangup(engine),
                   asio::detached);
  }
  co_await std::move(task);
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

std::optional<std::string> store_path(const CommandArgs& args);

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
// line before anything else happens, and nothing of it is imported. With a store, the file
// is read through once to check it, keeping none of its records, and again as it is stored:
// a large export is held as its bytes only. `load` says when the stored catalogue is indexed.
std::shared_ptr<SuiteEngine> engine_for(const CommandArgs& args,
                                        StoreCheck check_scope = StoreCheck::whole_file,
                                        CatalogueLoad load = CatalogueLoad::at_once) {
  const std::optional<std::string> file = args.optional_text("--catalog");
  const std::optional<std::string> path = store_path(args);
  if (!path) {
    if (!file) return create_engine();
    CatalogueResult read = read_catalogue_file(*file);
    if (!read) {
      std::fprintf(stderr, "error: %s\n", format_catalogue_error(*file, read.error()).c_str());
      return nullptr;
    }
    return create_engine(std::move(read.records()));
  }
  std::optional<std::string> text;
  if (file) {
    std::variant<std::string, CatalogueError> bytes = read_catalogue_bytes(*file);
    std::size_t products = 0;
    std::optional<CatalogueError> fault;
    if (const CatalogueError* error = std::get_if<CatalogueError>(&bytes)) {
      fault = *error;
    } else {
      fault = read_catalogue_records(std::get<std::string>(bytes),
                                     [&products](CatalogueRecord&&) { ++products; });
    }
    if (fault) {
      std::fprintf(stderr, "error: %s\n", format_catalogue_error(*file, *fault).c_str());
      return nullptr;
    }
    // A header without products is more often a failed export than a wish to empty the store.
    if (products == 0 && !args.given("--allow-empty-catalog")) {
      std::fprintf(stderr,
                   "error: %s: no active products in the file; the stored catalogue is kept "
                   "(--allow-empty-catalog empties it)\n",
                   file->c_str());
      return nullptr;
    }
    text = std::move(std::get<std::string>(bytes));
  }
  Ledger::CatalogueSource source;
  if (text) {
    source = [&](const Ledger::ProductKeeper& keep) -> std::optional<std::string> {
      const std::optional<CatalogueError> fault =
          read_catalogue_records(*text, [&keep](CatalogueRecord&& record) { keep(record); });
      if (fault) return format_catalogue_error(*file, *fault);
      return std::nullopt;
    };
  }
  OpenedEngine opened = open_engine(*path, check_scope, source, load);
  if (!opened.engine) std::fprintf(stderr, "error: %s\n", opened.error.c_str());
  return std::move(opened.engine);
}

// Nothing was printed for what was not kept; the exit status says so.
int failed_to_store(const std::optional<StoreFailure>& failure) {
  if (!failure) return 0;
  std::fprintf(stderr, "error: not stored: %s\n", failure->reason.c_str());
  return 1;
}

// Trains the order model and prints its card.
int train_and_report(SuiteEngine& engine) {
  const StoreResult<ModelCard> trained = engine.train_rto_model();
  if (!trained) return failed_to_store(trained.failure());
  print_rto_model_card(trained.value());
  return 0;
}

// status and search only glance at the figures: they check the tables they read, so that
// they start at once on a large store; status reads the catalogue's size alone, never the
// catalogue.
int status(const CommandArgs& args) {
  const auto engine = engine_for(args, StoreCheck::figures_tables, CatalogueLoad::never);
  if (!engine) return 1;
  print_status_report(*engine);
  // Only a store has orders to learn from; without one the report stays as it always was.
  if (args.optional_text("--data")) {
    const StoreResult<RecoveryAnalytics> money = engine->recovery_analytics();
    if (!money) return failed_to_store(money.failure());
    print_store_money(money.value());
    const StoreResult<ModelCard> card = engine->kept_rto_model_card();
    if (!card) return failed_to_store(card.failure());
    print_rto_model_status(card.value());
  }
  return 0;
}

// How orders are read: the merchant's COD gateway names, RTO tags and settling delay.
RtoSettings rto_settings_of(const CommandArgs& args) {
  RtoSettings settings;
  settings.orders.cod_gateways = args.texts("--cod-gateway");
  settings.orders.rto_tags = args.texts("--rto-tag");
  settings.orders.settle_after_seconds = args.duration("--settle-after").count();
  settings.rto_high = args.optional_fraction("--rto-high");
  return settings;
}

// The engine of a command that takes orders in: their settings, and the kept model.
std::shared_ptr<SuiteEngine> order_engine_for(const CommandArgs& args,
                                              CatalogueLoad load = CatalogueLoad::at_once) {
  auto engine = engine_for(args, StoreCheck::whole_file, load);
  if (!engine) return nullptr;
  engine->set_rto_settings(rto_settings_of(args));
  if (const StoreResult<bool> loaded = engine->load_rto_model(); !loaded) {
    std::fprintf(stderr, "error: the COD risk model cannot be read: %s\n",
                 loaded.failure().reason.c_str());
    return nullptr;
  }
  return engine;
}

bool start_vault(SuiteEngine& engine, const CommandArgs& args);
std::string environment_text(const char* name);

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

int run(const CommandArgs& args) {
  if (!webhook_listener_is_safe(args)) return 2;
  std::optional<SynonymsOption> synonyms = synonyms_option(args);
  if (!synonyms) return 2;
  std::optional<RecoveryOption> recovery = recovery_option(args);
  if (!recovery) return 2;
  const auto engine = serving_engine_for(args, std::move(*recovery));
  if (!engine) return 1;
  apply_synonyms(*engine, std::move(*synonyms));
  print_status_report(*engine);
  print_gateway_start_line(args.port("--port"));
  return serve_dashboard(engine, args);
}

int search(const CommandArgs& args) {
  std::optional<SynonymsOption> synonyms = synonyms_option(args);
  if (!synonyms) return 2;
  const auto engine = engine_for(args, StoreCheck::catalogue_tables);
  if (!engine) return 1;
  apply_synonyms(*engine, std::move(*synonyms));
  print_search_report(*engine, args.text("--query"));
  return 0;
}

int cart_test(const CommandArgs& args) {
  const auto engine = engine_for(args);
  if (!engine) return 1;
  return failed_to_store(print_cart_test_report(*engine, args.text("--name"), args.price("--price"),
                                                args.text("--gateway")));
}

// VANTORELL_VAULT_KEY, the passphrase of the vault's key; empty counts as unset.
std::optional<std::string> vault_passphrase() {
  const char* key = std::getenv("VANTORELL_VAULT_KEY");
  if (key == nullptr || *key == '\0') return std::nullopt;
  return std::string(key);
}

// --vault when it names a folder, else "vault" beside the store file; nothing without either.
std::optional<std::string> vault_path(const CommandArgs& args) {
  std::optional<std::string> named = args.optional_text("--vault");
  if (named && !named->starts_with("s3://")) return named;
  if (const std::optional<std::string> store = store_path(args)) return default_vault_path(*store);
  return std::nullopt;
}

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// --vault s3://BUCKET/PREFIX: the object storage at --s3-endpoint (else Amazon S3 in
// AWS_REGION), with the keys of the environment. Nothing when --vault names no bucket; an
// error line and false when it names one that cannot be used.
bool remote_vault(const CommandArgs& args, std::optional<RemoteVault>& remote) {
  const std::optional<std::string> named = args.optional_text("--vault");
  if (!named || !named->starts_with("s3://")) return true;
  const auto place = parse_s3_url(*named);
  if (!place) {
    std::fprintf(stderr, "error: '%s' is not an s3://BUCKET/PREFIX address\n", named->c_str());
    return false;
  }
  S3Settings settings{.endpoint = {},
                      .bucket = place->first,
                      .region = environment_text("AWS_REGION"),
                      .access_key = environment_text("AWS_ACCESS_KEY_ID"),
                      .secret_key = environment_text("AWS_SECRET_ACCESS_KEY"),
                      .timeout_seconds = 300};
  if (settings.region.empty()) settings.region = "us-east-1";
  if (settings.access_key.empty() || settings.secret_key.empty()) {
    std::fputs(
        "error: a vault in object storage needs AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY\n",
        stderr);
    return false;
  }
  settings.endpoint = args.optional_text("--s3-endpoint")
                          .value_or("https://s3." + settings.region + ".amazonaws.com");
  if (!settings.endpoint.starts_with("http://") && !settings.endpoint.starts_with("https://")) {
    std::fprintf(stderr, "error: --s3-endpoint '%s' is not an http(s) URL\n",
                 settings.endpoint.c_str());
    return false;
  }
  remote = RemoteVault{
      .client = S3Client(std::move(settings)),
      .prefix = place->second,
      .url = "s3://" + place->first + (place->second.empty() ? "" : "/" + place->second)};
  return true;
}

// Snapshots of the store file go to the vault from now on; without a store file there is
// nothing to keep. False when the vault cannot be used (the error line printed).
bool keep_snapshots(SuiteEngine& engine, const CommandArgs& args,
                    SuiteEngine::VaultUpload upload = SuiteEngine::VaultUpload::before_answer) {
  const std::optional<std::string> store = store_path(args);
  if (!store) return true;
  std::optional<RemoteVault> remote;
  if (!remote_vault(args, remote)) return false;
  VaultResult<VaultSettings> vault = prepare_vault(*store, *vault_path(args), vault_passphrase(),
                                                   args.count("--keep"), std::move(remote));
  if (!vault) {
    std::fprintf(stderr, "error: %s\n", vault.error().c_str());
    return false;
  }
  engine.set_vault(std::make_shared<const VaultSettings>(std::move(vault.value())), upload);
  return true;
}

std::optional<VaultFolder> open_vault_or_say(const CommandArgs& args) {
  const std::optional<std::string> path = vault_path(args);
  if (!path) {
    std::fputs("error: name the vault with --vault DIR (or the store with --data PATH)\n", stderr);
    return std::nullopt;
  }
  VaultResult<VaultFolder> folder = VaultFolder::open(*path);
  if (!folder) {
    std::fprintf(stderr, "error: %s\n", folder.error().c_str());
    return std::nullopt;
  }
  return std::move(folder.value());
}

template <typename T>
bool said(const VaultResult<T>& result, const char* prefix = "") {
  if (result) return true;
  std::fprintf(stderr, "error: %s%s\n", prefix, result.error().c_str());
  return false;
}

// --list and --verify, on a folder or on object storage.
int look_into_vault(const CommandArgs& args) {
  std::optional<RemoteVault> remote;
  if (!remote_vault(args, remote)) return 2;
  const std::optional<std::string> id = args.optional_text("--verify");
  if (remote) {
    if (id) {
      const VaultResult<StoreSnapshot> checked = verify_remote(*remote, *id, vault_passphrase());
      if (!said(checked)) return 1;
      print_snapshot_checked(checked.value(), "VERIFIED");
      return 0;
    }
    const VaultResult<std::vector<StoreSnapshot>> listed = list_remote(*remote);
    if (!said(listed)) return 1;
    print_snapshot_list(remote->url, listed.value());
    return 0;
  }
  const std::optional<VaultFolder> folder = open_vault_or_say(args);
  if (!folder) return 2;
  if (id) {
    const VaultResult<StoreSnapshot> checked = verify_snapshot(*folder, *id, vault_passphrase());
    if (!said(checked)) return 1;
    print_snapshot_checked(checked.value(), "VERIFIED");
    return 0;
  }
  const VaultResult<std::vector<StoreSnapshot>> listed = folder->list();
  if (!said(listed)) return 1;
  print_snapshot_list(folder->path(), listed.value());
  return 0;
}

// --shop, else VANTORELL_SHOP, checked as a store domain; nothing (the error printed) when
// missing or not one.
std::optional<std::string> shop_of(const CommandArgs& args) {
  std::optional<std::string> shop = args.optional_text("--shop");
  if (!shop && !environment_text("VANTORELL_SHOP").empty())
    shop = environment_text("VANTORELL_SHOP");
  if (!shop) {
    std::fputs("error: name the Shopify store with --shop DOMAIN (or VANTORELL_SHOP)\n", stderr);
    return std::nullopt;
  }
  if (const std::optional<std::string> problem = store_domain_problem(*shop)) {
    std::fprintf(stderr, "error: invalid value '%s' for '--shop <DOMAIN>': %s\n", shop->c_str(),
                 problem->c_str());
    return std::nullopt;
  }
  return shop;
}

// The Admin API client of `shop`: --shopify-admin-api, else Shopify's own URL for the shop,
// with the token of VANTORELL_SHOPIFY_ADMIN_TOKEN. Nothing (the error printed) without one.
std::optional<ShopifyAdmin> shopify_admin_of(const CommandArgs& args, const std::string& shop) {
  std::string token = environment_text("VANTORELL_SHOPIFY_ADMIN_TOKEN");
  if (token.empty()) {
    std::fputs(
        "error: Shopify's Admin API needs an access token in VANTORELL_SHOPIFY_ADMIN_TOKEN\n",
        stderr);
    return std::nullopt;
  }
  std::string endpoint =
      args.optional_text("--shopify-admin-api").value_or(default_shopify_admin_url(shop));
  if (!endpoint.starts_with("https://") && !endpoint.starts_with("http://")) {
    std::fprintf(stderr, "error: --shopify-admin-api '%s' is not an http(s) URL\n",
                 endpoint.c_str());
    return std::nullopt;
  }
  return ShopifyAdmin(ShopifyAdminSettings{.endpoint = std::move(endpoint),
                                           .token = std::move(token),
                                           .timeout_seconds = 60,
                                           .download_timeout_seconds = 600});
}

// backup --from-shopify: Shopify's catalogue exported, then kept in the store's snapshot.
int backup_from_shopify(const CommandArgs& args) {
  if (!store_path(args)) {
    std::fputs(
        "error: --from-shopify keeps the export in a snapshot of a store file: give --data PATH\n",
        stderr);
    return 2;
  }
  const std::optional<std::string> shop = shop_of(args);
  if (!shop) return 2;
  const std::optional<ShopifyAdmin> admin = shopify_admin_of(args, *shop);
  if (!admin) return 2;
  const auto engine = engine_for(args);
  if (!engine) return 1;
  if (!keep_snapshots(*engine, args)) return 1;
  ShopifyExportPacing pacing;
  pacing.poll_every = std::chrono::milliseconds(args.count("--shopify-poll-ms"));
  VaultResult<ShopifyExportRows> exported = export_shopify_catalogue(*admin, *shop, pacing);
  if (!said(exported)) return 1;
  return failed_to_store(print_backup_report(*engine, *shop, &exported.value()));
}

int backup(const CommandArgs& args) {
  if (args.given("--list") || args.optional_text("--verify")) return look_into_vault(args);
  if (args.given("--from-shopify")) return backup_from_shopify(args);
  const std::string& domain = args.text("--domain");
  if (const std::optional<std::string> problem = store_domain_problem(domain)) {
    std::fprintf(stderr, "error: invalid value '%s' for '--domain <DOMAIN>': %s\n", domain.c_str(),
                 problem->c_str());
    return 2;
  }
  const auto engine = engine_for(args);
  if (!engine) return 1;
  if (!keep_snapshots(*engine, args)) return 1;
  return failed_to_store(print_backup_report(*engine, domain));
}

int restore(const CommandArgs& args) {
  std::optional<RemoteVault> remote;
  if (!remote_vault(args, remote)) return 2;
  const std::string& to = args.text("--to");
  VaultResult<StoreSnapshot> restored = VaultResult<StoreSnapshot>::fault("");
  if (remote) {
    restored = restore_remote(*remote, args.text("ID"), vault_passphrase(), to);
  } else {
    const std::optional<VaultFolder> folder = open_vault_or_say(args);
    if (!folder) return 2;
    restored = restore_snapshot(*folder, args.text("ID"), vault_passphrase(), to);
  }
  if (!said(restored, "not restored: ")) return 1;
  print_snapshot_checked(restored.value(), "RESTORED TO " + to + ":");
  return 0;
}

// One product of a snapshot's Shopify export, put back into the shop with productSet.
int restore_product(const CommandArgs& args) {
  if (args.optional_text("--vault").value_or("").starts_with("s3://")) {
    std::fputs("error: restore-product reads a vault folder; restore an s3:// snapshot first\n",
               stderr);
    return 2;
  }
  const std::optional<std::string> shop = shop_of(args);
  if (!shop) return 2;
  const std::optional<ShopifyAdmin> admin = shopify_admin_of(args, *shop);
  if (!admin) return 2;
  const std::optional<VaultFolder> folder = open_vault_or_say(args);
  if (!folder) return 2;
  const VaultResult<std::string> restored = restore_exported_product(
      *folder, args.text("SNAPSHOT_ID"), vault_passphrase(), args.text("HANDLE"), *admin);
  if (!said(restored, "not restored: ")) return 1;
  print_line("RESTORED " + args.text("HANDLE") + " to " + *shop + ": " + restored.value());
  return 0;
}

// The dashboard commands' snapshots: kept in the vault, and taken every --snapshot-every.
bool start_vault(SuiteEngine& engine, const CommandArgs& args) {
  // A server's requests never wait for object storage: its uploads run in the background.
  if (!keep_snapshots(engine, args, SuiteEngine::VaultUpload::in_background)) return false;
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

int ui(const CommandArgs& args) {
  if (!webhook_listener_is_safe(args)) return 2;
  std::optional<SynonymsOption> synonyms = synonyms_option(args);
  if (!synonyms) return 2;
  std::optional<RecoveryOption> recovery = recovery_option(args);
  if (!recovery) return 2;
  const auto engine = serving_engine_for(args, std::move(*recovery));
  if (!engine) return 1;
  apply_synonyms(*engine, std::move(*synonyms));
  return serve_dashboard(engine, args);
}

// The whole file, or nothing and the error line's text.
std::optional<std::string> file_text(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  return std::move(text).str();
}

std::string csv_fault_line(const std::string& path, const CsvFault& fault) {
  std::string line = path;
  if (fault.line > 0) line += ": line " + std::to_string(fault.line);
  if (fault.column > 0) line += ", column " + std::to_string(fault.column);
  return line + ": " + fault.message;
}

// Shopify's orders export, and with --outcomes a courier's return report, imported into the
// store in one transaction; then the model is trained on them.
int import_orders(const CommandArgs& args) {
  if (!store_path(args)) {
    std::fputs("error: import-orders keeps the orders in a store file: give --data PATH\n", stderr);
    return 2;
  }
  std::vector<OrderEvent> events;
  const std::string& path = args.text("FILE");
  std::string error;
  // An order is named by its name or its id.
  std::unordered_map<std::string, std::string> id_of_name;
  {
    // The file's text and the orders read from it go before the store and training take
    // their memory.
    const std::optional<std::string> text = file_text(path, error);
    if (!text) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 1;
    }
    auto orders = read_orders_csv(*text);
    if (const CsvFault* fault = std::get_if<CsvFault>(&orders)) {
      std::fprintf(stderr, "error: %s\n", csv_fault_line(path, *fault).c_str());
      return 1;
    }
    std::vector<ShopOrder>& read = std::get<std::vector<ShopOrder>>(orders);
    events.reserve(read.size());
    id_of_name.reserve(2 * read.size());
    for (ShopOrder& order : read) {
      id_of_name.emplace(order.name, order.id);
      id_of_name.emplace(order.id, order.id);
      events.emplace_back(std::move(order));
    }
  }
  const auto engine = order_engine_for(args);
  if (!engine) return 1;
  if (const std::optional<std::string> outcomes_path = args.optional_text("--outcomes")) {
    const std::optional<std::string> report = file_text(*outcomes_path, error);
    if (!report) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 1;
    }
    auto outcomes = read_outcomes_csv(*report);
    if (const CsvFault* fault = std::get_if<CsvFault>(&outcomes)) {
      std::fprintf(stderr, "error: %s\n", csv_fault_line(*outcomes_path, *fault).c_str());
      return 1;
    }
    for (ReportedOutcome& outcome : std::get<std::vector<ReportedOutcome>>(outcomes)) {
      // In the export, else in the store.
      if (const auto named = id_of_name.find(outcome.order_id); named != id_of_name.end()) {
        outcome.order_id = named->second;
      } else if (const StoreResult<std::optional<OrderRow>> kept = engine->order(outcome.order_id);
                 kept && kept.value()) {
        outcome.order_id = kept.value()->order.id;
      } else {
        std::fprintf(stderr, "error: %s: no order %s in the export or the store\n",
                     outcomes_path->c_str(), outcome.order_id.c_str());
        return 1;
      }
      events.emplace_back(std::move(outcome));
    }
  }
  id_of_name = {};
  const StoreResult<ImportedOrders> imported = engine->import_orders(std::move(events));
  if (!imported) return failed_to_store(imported.failure());
  print_line("Imported " + std::to_string(imported.value().orders) + " order changes (" +
             std::to_string(imported.value().outcomes) + " new outcomes) into " +
             *store_path(args));
  return train_and_report(*engine);
}

int train(const CommandArgs& args) {
  if (!store_path(args)) {
    std::fputs("error: train learns from a store file's orders: give --data PATH\n", stderr);
    return 2;
  }
  const auto engine = order_engine_for(args);
  if (!engine) return 1;
  return train_and_report(*engine);
}

// Removes the finished checkouts last changed before the age given; the figures keep them.
int prune(const CommandArgs& args) {
  if (!store_path(args)) {
    std::fputs("error: prune removes old checkouts from a store file: give --data PATH\n", stderr);
    return 2;
  }
  const auto engine = engine_for(args);
  if (!engine) return 1;
  const std::int64_t cutoff = unix_seconds_now() - args.duration("--older-than").count();
  const StoreResult<std::size_t> pruned = engine->prune_checkouts(cutoff);
  if (!pruned) return failed_to_store(pruned.failure());
  print_line("PRUNED " + std::to_string(pruned.value()) +
             " checkouts closed, converted or recovered and last changed before " +
             format_rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(cutoff))) +
             "; every total and figure is kept");
  return 0;
}

int mcp(const CommandArgs& args) {
  std::optional<SynonymsOption> synonyms = synonyms_option(args);
  if (!synonyms) return 2;
  const auto engine = engine_for(args);
  if (!engine) return 1;
  const bool reloads = synonyms->synonyms != nullptr;
  apply_synonyms(*engine, std::move(*synonyms));
  if (!keep_snapshots(*engine, args, SuiteEngine::VaultUpload::in_background)) return 1;
  // One request at a time from standard input: no worker threads. A store file is the
  // merchant's, whatever else uses it: an agent's questions do not move its figures.
  run_on_runtime(1, [&](const std::vector<asio::any_io_executor>&) {
    return with_synonym_reloads(
        engine, reloads,
        run_mcp_server(engine, store_path(args) ? McpStore::shared : McpStore::alone));
  });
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
constexpr OptionSpec kSynonymsOption{
    .long_name = "--synonyms",
    .value_name = "FILE",
    .kind = ValueKind::text,
    .optional = true,
    .help = "Search with these synonyms: \"a, b, c\" or \"a => b\" a line (reloaded on SIGHUP)"};
constexpr OptionSpec kAllowEmptyCatalogOption{
    .long_name = "--allow-empty-catalog",
    .kind = ValueKind::flag,
    .optional = true,
    .help = "Let a --catalog file without active products empty the stored catalogue"};

constexpr OptionSpec kCodGatewayOption{
    .long_name = "--cod-gateway",
    .value_name = "NAME",
    .kind = ValueKind::text,
    .optional = true,
    .help =
        "A payment gateway that means cash on delivery, beside \"Cash on Delivery\" and "
        "\"COD\" (repeatable)",
    .repeatable = true};
constexpr OptionSpec kRtoTagOption{.long_name = "--rto-tag",
                                   .value_name = "TAG",
                                   .default_text = "RTO",
                                   .kind = ValueKind::text,
                                   .help = "An order tag that marks a return (repeatable)",
                                   .repeatable = true};
constexpr OptionSpec kSettleAfterOption{
    .long_name = "--settle-after",
    .value_name = "DURATION",
    .default_text = "720h",
    .kind = ValueKind::duration,
    .help = "A shipped order with no news for this long counts as delivered"};
constexpr OptionSpec kRtoHighOption{
    .long_name = "--rto-high",
    .value_name = "RISK",
    .kind = ValueKind::fraction,
    .optional = true,
    .help = "A return risk above this (0 to 1) is in the high band whatever the model"};

constexpr OptionSpec kVaultOption{
    .long_name = "--vault",
    .value_name = "DIR",
    .kind = ValueKind::text,
    .optional = true,
    .help =
        "Keep snapshots in this folder, or s3://BUCKET/PREFIX (default: \"vault\" beside "
        "the store file)"};
constexpr OptionSpec kS3EndpointOption{
    .long_name = "--s3-endpoint",
    .value_name = "URL",
    .kind = ValueKind::text,
    .optional = true,
    .help = "The object storage of an s3:// vault (default: Amazon S3 in $AWS_REGION)"};
constexpr OptionSpec kKeepOption{.long_name = "--keep",
                                 .value_name = "N",
                                 .default_text = "50",
                                 .kind = ValueKind::count,
                                 .help = "Keep the newest N snapshots, removing older ones"};

constexpr std::array<OptionSpec, 25> kServeOptions{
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
    kSynonymsOption,
    kAllowEmptyCatalogOption,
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
                       "(default: $VANTORELL_DISCOUNT_CODE)"},
    kVaultOption,
    kS3EndpointOption,
    kKeepOption,
    OptionSpec{.long_name = "--snapshot-every",
               .value_name = "PERIOD",
               .kind = ValueKind::duration,
               .optional = true,
               .help = "Snapshot the store file into the vault this often (30m, 6h)"},
    OptionSpec{.long_name = "--shop",
               .value_name = "DOMAIN",
               .default_text = placeholders::kDefaultStoreDomain,
               .help = "Your store's domain, named in scheduled snapshots"},
    kCodGatewayOption,
    kRtoTagOption,
    kSettleAfterOption,
    kRtoHighOption,
    OptionSpec{.long_name = "--sequence",
               .value_name = "STEPS",
               .kind = ValueKind::text,
               .optional = true,
               .help = "Send recovery on WhatsApp: DELAY:TEMPLATE[:discount],... after abandonment "
                       "(1h:cart_reminder,24h:cart_offer:discount; default: drafts only)"},
    OptionSpec{.long_name = "--quiet-hours",
               .value_name = "HH-HH",
               .default_text = "21-9",
               .help = "Hours in India time in which nothing is sent (none: send at any hour)"},
    OptionSpec{.long_name = "--whatsapp-phone-id",
               .value_name = "ID",
               .kind = ValueKind::text,
               .optional = true,
               .help = "The WhatsApp Business phone number id (default: "
                       "$VANTORELL_WHATSAPP_PHONE_ID)"},
    OptionSpec{.long_name = "--whatsapp-api",
               .value_name = "URL",
               .default_text = kGraphApiBase,
               .help = "The Graph API base messages are sent to"},
    OptionSpec{.long_name = "--whatsapp-language",
               .value_name = "CODE",
               .default_text = "en",
               .help = "The language of the approved templates"},
    OptionSpec{.long_name = "--shopify-admin-api",
               .value_name = "URL",
               .kind = ValueKind::text,
               .optional = true,
               .help = "Shopify's Admin GraphQL endpoint for discount codes (default: "
                       "https://DOMAIN/admin/api/2026-10/graphql.json)"},
    OptionSpec{.long_name = "--discount-percent",
               .value_name = "N",
               .default_text = "10",
               .kind = ValueKind::count,
               .help = "The percentage off a checkout's own code gives"},
    OptionSpec{.long_name = "--discount-valid",
               .value_name = "PERIOD",
               .default_text = "72h",
               .kind = ValueKind::duration,
               .help = "How long a checkout's own code can be used"}};
constexpr std::array<OptionSpec, 7> kImportOrdersOptions{
    OptionSpec{.long_name = "FILE", .value_name = "FILE", .help = "Shopify's orders CSV export"},
    OptionSpec{.long_name = "--outcomes",
               .value_name = "FILE",
               .kind = ValueKind::text,
               .optional = true,
               .help = "A CSV of order,outcome rows (an order's name or id; delivered or rto)"},
    kDataOption,
    kCodGatewayOption,
    kRtoTagOption,
    kSettleAfterOption,
    kRtoHighOption};
constexpr std::array<OptionSpec, 5> kTrainOptions{kDataOption, kCodGatewayOption, kRtoTagOption,
                                                  kSettleAfterOption, kRtoHighOption};
constexpr std::array<OptionSpec, 5> kSearchOptions{
    OptionSpec{.short_name = "-q", .long_name = "--query", .value_name = "QUERY"}, kDataOption,
    kCatalogOption, kSynonymsOption, kAllowEmptyCatalogOption};
constexpr std::array<OptionSpec, 3> kStoreAndCatalogOptions{kDataOption, kCatalogOption,
                                                            kAllowEmptyCatalogOption};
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
constexpr OptionSpec kShopOption{.long_name = "--shop",
                                 .value_name = "DOMAIN",
                                 .kind = ValueKind::text,
                                 .optional = true,
                                 .help = "The Shopify store (default: $VANTORELL_SHOP)"};
constexpr OptionSpec kShopifyAdminApiOption{
    .long_name = "--shopify-admin-api",
    .value_name = "URL",
    .kind = ValueKind::text,
    .optional = true,
    .help =
        "Shopify's Admin GraphQL endpoint (default: https://DOMAIN/admin/api/2026-10/"
        "graphql.json)"};
constexpr std::array<OptionSpec, 11> kBackupOptions{
    OptionSpec{.short_name = "-d",
               .long_name = "--domain",
               .value_name = "DOMAIN",
               .default_text = placeholders::kDefaultStoreDomain},
    kDataOption,
    kVaultOption,
    kS3EndpointOption,
    kKeepOption,
    OptionSpec{.long_name = "--list",
               .kind = ValueKind::flag,
               .optional = true,
               .help = "List the snapshots in the vault"},
    OptionSpec{.long_name = "--verify",
               .value_name = "ID",
               .kind = ValueKind::text,
               .optional = true,
               .help = "Check a snapshot (its id or hash): hash, decryption, integrity, counts"},
    OptionSpec{.long_name = "--from-shopify",
               .kind = ValueKind::flag,
               .optional = true,
               .help = "Also export Shopify's own catalogue (products, variants, images) into the "
                       "snapshot"},
    kShopOption,
    kShopifyAdminApiOption,
    OptionSpec{.long_name = "--shopify-poll-ms",
               .value_name = "MS",
               .default_text = "2000",
               .kind = ValueKind::count,
               .help = "Look at Shopify's bulk operation this often, in milliseconds"}};
constexpr std::array<OptionSpec, 6> kRestoreProductOptions{
    OptionSpec{.long_name = "SNAPSHOT_ID", .value_name = "SNAPSHOT_ID"},
    OptionSpec{.long_name = "HANDLE", .value_name = "HANDLE"},
    kShopOption,
    kShopifyAdminApiOption,
    kVaultOption,
    kDataOption};
constexpr std::array<OptionSpec, 2> kPruneOptions{
    OptionSpec{.long_name = "--older-than",
               .value_name = "AGE",
               .kind = ValueKind::age,
               .help = "Remove the checkouts last changed longer ago than this (365d, 90d)"},
    kDataOption};
constexpr std::array<OptionSpec, 5> kRestoreOptions{
    OptionSpec{.long_name = "ID", .value_name = "ID"},
    OptionSpec{.long_name = "--to", .value_name = "NEWPATH"}, kVaultOption, kS3EndpointOption,
    kDataOption};

constexpr EnvironmentSpec kDataVariable{"VANTORELL_DATA",
                                        "The store file, when --data is not given"};
constexpr EnvironmentSpec kColourVariable{
    "NO_COLOR, CLICOLOR, CLICOLOR_FORCE",
    "Colour: off with NO_COLOR; else on a terminal unless CLICOLOR=0; forced by CLICOLOR_FORCE"};
constexpr std::array<EnvironmentSpec, 1> kStoreVariables{kDataVariable};
constexpr std::array<EnvironmentSpec, 2> kReportVariables{kDataVariable, kColourVariable};
constexpr EnvironmentSpec kVaultKeyVariable{
    "VANTORELL_VAULT_KEY",
    "A passphrase: snapshots are encrypted with a key derived from it (never stored)"};
constexpr EnvironmentSpec kAwsVariables{
    "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION",
    "The keys and region of an s3:// vault (never printed or stored)"};
constexpr EnvironmentSpec kShopVariable{"VANTORELL_SHOP",
                                        "The Shopify store, when --shop is not given"};
constexpr EnvironmentSpec kShopifyTokenVariable{
    "VANTORELL_SHOPIFY_ADMIN_TOKEN",
    "The Admin API access token of the Shopify store (read_products to export, write_products to "
    "restore a product; never printed or stored)"};
constexpr std::array<EnvironmentSpec, 6> kBackupVariables{kDataVariable,         kVaultKeyVariable,
                                                          kAwsVariables,         kShopVariable,
                                                          kShopifyTokenVariable, kColourVariable};
constexpr std::array<EnvironmentSpec, 4> kRestoreProductVariables{
    kDataVariable, kVaultKeyVariable, kShopVariable, kShopifyTokenVariable};
constexpr std::array<EnvironmentSpec, 4> kVaultVariables{kDataVariable, kVaultKeyVariable,
                                                         kAwsVariables, kColourVariable};
constexpr std::array<EnvironmentSpec, 14> kServeVariables{
    kDataVariable,
    kVaultKeyVariable,
    kAwsVariables,
    EnvironmentSpec{"VANTORELL_DISCOUNT_CODE",
                    "The discount code, when --discount-code is not given"},
    EnvironmentSpec{"SHOPIFY_WEBHOOK_SECRET",
                    "The store's webhook signing secret: deliveries must carry its signature "
                    "(needed for --webhook-port)"},
    EnvironmentSpec{"VANTORELL_MCP_TOKEN",
                    "The bearer token an agent sends to reach /mcp from outside this machine"},
    EnvironmentSpec{"VANTORELL_WHATSAPP_TOKEN",
                    "The WhatsApp Cloud API access token --sequence sends with (never printed or "
                    "stored)"},
    EnvironmentSpec{"VANTORELL_WHATSAPP_PHONE_ID",
                    "The phone number id, when --whatsapp-phone-id is not given"},
    EnvironmentSpec{"VANTORELL_WHATSAPP_APP_SECRET",
                    "Your Meta app's secret: WhatsApp webhook deliveries must carry its signature"},
    EnvironmentSpec{"VANTORELL_WHATSAPP_VERIFY_TOKEN",
                    "The verify token you gave Meta for the WhatsApp webhook's callback URL"},
    kShopVariable,
    EnvironmentSpec{"VANTORELL_SHOPIFY_ADMIN_TOKEN",
                    "With --sequence: the Admin API token that makes each checkout's own code "
                    "(write_discounts; never printed or stored)"},
    EnvironmentSpec{"VANTORELL_SEND_TICK_MS, VANTORELL_SEND_RETRY_MS",
                    "How often the outbox is looked at (1000) and the first wait before a retry "
                    "(30000), in milliseconds"},
    kColourVariable};
constexpr std::array<EnvironmentSpec, 3> kMcpVariables{kDataVariable, kVaultKeyVariable,
                                                       kAwsVariables};
constexpr std::array<OptionSpec, 7> kMcpOptions{
    kDataOption,  kCatalogOption,    kSynonymsOption, kAllowEmptyCatalogOption,
    kVaultOption, kS3EndpointOption, kKeepOption};

constexpr std::array kCommands{
    CommandSpec{"status", "Show live operational status of all 5 commerce suite modules",
                kStoreAndCatalogOptions, status, kReportVariables},
    CommandSpec{"run", "Start the server daemon with Zero-Electron Web HUD & Shopify API Gateway",
                kServeOptions, run, kServeVariables},
    CommandSpec{"search", "Run sub-2ms typo-tolerant search across product catalog", kSearchOptions,
                search, kReportVariables},
    CommandSpec{"cart-test", "Simulate abandoned checkout webhook & calculate COD RTO risk score",
                kCartTestOptions, cart_test, kReportVariables},
    CommandSpec{"backup",
                "Snapshot the store file into the vault (encrypted with VANTORELL_VAULT_KEY)",
                kBackupOptions, backup, kBackupVariables},
    CommandSpec{"ui", "Launch Zero-Electron local Web HUD", kServeOptions, ui, kServeVariables},
    CommandSpec{"import-orders",
                "Import Shopify's orders export and couriers' return reports, then train the COD "
                "risk model",
                kImportOrdersOptions, import_orders, kStoreVariables},
    CommandSpec{"train", "Train the COD return risk model on the store's orders", kTrainOptions,
                train, kStoreVariables},
    CommandSpec{"mcp", "Run Stdio JSON-RPC 2.0 MCP server for AI coding agents", kMcpOptions, mcp,
                kMcpVariables},
    CommandSpec{"restore", "Write a snapshot from the vault to a new store file", kRestoreOptions,
                restore, kVaultVariables},
    CommandSpec{"restore-product",
                "Put one product of a snapshot's Shopify export back into the store (productSet)",
                kRestoreProductOptions, restore_product, kRestoreProductVariables},
    CommandSpec{"prune",
                "Remove old closed, converted and recovered checkouts from the store, keeping "
                "every total",
                kPruneOptions, prune, kStoreVariables},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace vantorell

/*
 * Turns a command's converted options into a ready engine: in memory or over a store file, with a
 * catalogue, synonyms and order settings as asked. Failures are printed here as one line on
 * standard error, and the caller gets a null engine, nullopt or status 1 and has only to stop.
 * order_engine_for builds on engine_for and adds the order settings and the risk model. A server
 * reads its synonyms with synonyms_option, hands them over with apply_synonyms and wraps its main
 * task in with_synonym_reloads.
 */
#include "main/command_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "catalog/catalogue_file.h"

namespace vantorell::commands {
namespace {

// A running server reads its synonyms file again on SIGHUP. One line on standard error
// either way (standard output may be a protocol's); a bad file keeps the synonyms in use.
asio::awaitable<void> reload_synonyms_on_hangup(std::shared_ptr<SuiteEngine> engine) {
  // Created once, outside the loop: the set queues a SIGHUP that arrives while a reload is
  // running, and the next wait picks it up.
  asio::signal_set hangups(co_await asio::this_coro::executor, SIGHUP);
  while (true) {
    asio::error_code error;
    co_await hangups.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // redirect_error delivers a failed or cancelled wait here instead of throwing, and the watcher
    // then ends quietly.
    if (error) co_return;
    const CatalogueSearch::SynonymsReload reload = engine->catalogue().reload_synonyms();
    if (reload.outcome == CatalogueSearch::SynonymsReload::Outcome::reloaded) {
      std::fprintf(stderr, "synonyms reloaded: %zu groups\n", reload.groups);
    } else if (reload.outcome == CatalogueSearch::SynonymsReload::Outcome::failed) {
      std::fprintf(stderr, "error: synonyms not reloaded, the previous ones stay: %s\n",
                   reload.error.c_str());
    }
  }
}

// How orders are read: the merchant's COD gateway names, RTO tags and settling delay.
RtoSettings rto_settings_of(const CommandArgs& args) {
  // The command must declare --cod-gateway and --rto-tag as repeatable and --settle-after as a
  // duration or age, or the look-up ends the process. Only --rto-high may be absent, and it then
  // stays unset.
  RtoSettings settings;
  settings.orders.cod_gateways = args.texts("--cod-gateway");
  settings.orders.rto_tags = args.texts("--rto-tag");
  settings.orders.settle_after_seconds = args.duration("--settle-after").count();
  settings.rto_high = args.optional_fraction("--rto-high");
  return settings;
}

}  // namespace

// Three results: nullopt means the file could not be used and the error is already printed, an
// empty SynonymsOption means the option was not given, and a filled one carries the path and the
// synonyms.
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

// Without the option the engine is left untouched.
void apply_synonyms(SuiteEngine& engine, SynonymsOption option) {
  if (option.synonyms)
    engine.catalogue().set_synonyms(std::move(option.path), std::move(option.synonyms));
}

// Runs the task, with the SIGHUP watcher beside it on the same executor if asked. Only the task is
// awaited. The watcher holds its own share of the engine, and its pending wait counts as work, so
// an io_context does not run dry when the task ends.
asio::awaitable<void> with_synonym_reloads(std::shared_ptr<SuiteEngine> engine, bool reloads,
                                           asio::awaitable<void> task) {
  if (reloads) {
    asio::co_spawn(co_await asio::this_coro::executor, reload_synonyms_on_hangup(engine),
                   asio::detached);
  }
  co_await std::move(task);
}

// The option wins over the environment. With neither, engine_for builds an engine without a store.
std::optional<std::string> store_path(const CommandArgs& args) {
  std::optional<std::string> path = args.optional_text("--data");
  if (path) return path;
  const char* from_environment = std::getenv("VANTORELL_DATA");
  // Empty counts as unset, as for every setting read from the environment.
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return std::nullopt;
}

std::shared_ptr<SuiteEngine> engine_for(const CommandArgs& args, StoreCheck check_scope,
                                        CatalogueLoad load) {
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
    // The file is read once and its bytes are parsed twice, so the check here and the import below
    // see the same content even if the file changes in between.
    std::variant<std::string, CatalogueError> bytes = read_catalogue_bytes(*file);
    std::size_t products = 0;
    std::optional<CatalogueError> fault;
    if (const CatalogueError* error = std::get_if<CatalogueError>(&bytes)) {
      fault = *error;
    } else {
      // A trial pass that only counts the products and finds faults, so a bad file is refused
      // before the store is opened.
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
    // The lambda refers to the local text and file name, so it is usable only until this function
    // returns. It passes the records on one by one and returns a message only on a fault.
    source = [&](const Ledger::ProductKeeper& keep) -> std::optional<std::string> {
      const std::optional<CatalogueError> fault =
          read_catalogue_records(*text, [&keep](CatalogueRecord&& record) { keep(record); });
      if (fault) return format_catalogue_error(*file, *fault);
      return std::nullopt;
    };
  }
  OpenedEngine opened = open_engine(*path, check_scope, source, load);
  if (!opened.engine) std::fprintf(stderr, "error: %s\n", opened.error.c_str());
  // The engine is a member of a local, not a local itself, so it would be copied without the
  // explicit move.
  return std::move(opened.engine);
}

// Gives the exit status for a write: 0 when there was no failure, otherwise 1 with the reason
// printed.
int failed_to_store(const std::optional<StoreFailure>& failure) {
  if (!failure) return 0;
  std::fprintf(stderr, "error: not stored: %s\n", failure->reason.c_str());
  return 1;
}

std::shared_ptr<SuiteEngine> order_engine_for(const CommandArgs& args, CatalogueLoad load) {
  auto engine = engine_for(args, StoreCheck::whole_file, load);
  if (!engine) return nullptr;
  engine->set_rto_settings(rto_settings_of(args));
  // Tests whether reading failed; the bool inside a successful result is not looked at.
  if (const StoreResult<bool> loaded = engine->orders().load_model(); !loaded) {
    std::fprintf(stderr, "error: the COD risk model cannot be read: %s\n",
                 loaded.failure().reason.c_str());
    return nullptr;
  }
  return engine;
}

// Unset and empty both give an empty string, as getenv's null must not reach the std::string
// constructor.
std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace vantorell::commands

// The orders' commands: import-orders and train.

#include "main/command_bodies.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/stdout.h"
#include "console/reports.h"
#include "main/command_support.h"
#include "shopify/orders_csv.h"

namespace vantorell::commands {
namespace {

// Trains the order model and prints its card.
int train_and_report(SuiteEngine& engine) {
  // When import_orders calls this, its import has already been committed, so a failure here leaves
  // the orders in the store and train can be run later without importing again.
  const StoreResult<ModelCard> trained = engine.orders().train_model();
  if (!trained) return failed_to_store(trained.failure());
  print_rto_model_card(trained.value());
  return 0;
}

// The whole file, or nothing and the error line's text.
std::optional<std::string> file_text(const std::string& path, std::string& error) {
  // Binary mode hands the CSV readers the bytes as they are, line endings included.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  // An empty file inserts nothing, which marks only the string stream as failed; the result is
  // then an empty text, not nullopt.
  text << in.rdbuf();
  if (in.bad()) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  // Calling str() on the moved stream takes its buffer over, sparing a second copy of a large
  // export.
  return std::move(text).str();
}

std::string csv_fault_line(const std::string& path, const CsvFault& fault) {
  std::string line = path;
  if (fault.line > 0) line += ": line " + std::to_string(fault.line);
  if (fault.column > 0) line += ", column " + std::to_string(fault.column);
  return line + ": " + fault.message;
}

}  // namespace

// Shopify's orders export, and with --outcomes a courier's return report, imported into the
// store in one transaction; then the model is trained on them.
int import_orders(const CommandArgs& args) {
  // Checked first because the engine would otherwise run in memory and the import would vanish on
  // exit. Status 2 marks wrong usage, 1 a failure while working.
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
    // Two keys an order, its name and its id, so 100 orders need room for up to 200.
    id_of_name.reserve(2 * read.size());
    for (ShopOrder& order : read) {
      // Both entries must be made before the order is moved away below. emplace keeps the first
      // entry when a key comes twice.
      id_of_name.emplace(order.name, order.id);
      id_of_name.emplace(order.id, order.id);
      events.emplace_back(std::move(order));
    }
  }
  // Opened only once the export has been read in full, so a faulty file ends the command before
  // the store is touched.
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
      } else if (const StoreResult<std::optional<OrderRow>> kept =
                     engine->orders().find(outcome.order_id);
                 kept && kept.value()) {
        // The report may use the order's name; the event has to carry the id the store knows it
        // by.
        outcome.order_id = kept.value()->order.id;
      } else {
        std::fprintf(stderr, "error: %s: no order %s in the export or the store\n",
                     outcomes_path->c_str(), outcome.order_id.c_str());
        // One unmatched row rejects the whole run: import has not been called yet, so no order or
        // outcome has been stored.
        return 1;
      }
      events.emplace_back(std::move(outcome));
    }
  }
  // All outcomes carry ids by now, so the map's strings are released before the import and
  // training need memory.
  id_of_name = {};
  const StoreResult<ImportedOrders> imported = engine->orders().import(std::move(events));
  if (!imported) return failed_to_store(imported.failure());
  // The counts are what the import reports, not the number of events handed to it.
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

}  // namespace vantorell::commands

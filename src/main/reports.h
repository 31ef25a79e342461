// The console reports: status banner, start line, search, cart-test and backup.
//
// Each runs on the root task and writes whole lines to standard output in the console
// style; a failed write ends the process (see print_line).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/engine.h"

namespace vantorell {

// Reads the figures (interceptor stats, product count under the index lock, snapshot count)
// before printing; changes nothing.
asio::awaitable<void> print_status_report(std::shared_ptr<const SuiteEngine> engine);

void print_gateway_start_line(std::uint16_t port);

// Holds the index lock from the search until the last hit line is written; counts nothing.
asio::awaitable<void> print_search_report(std::shared_ptr<const SuiteEngine> engine,
                                          std::string_view query);

// Scores a simulated checkout (counted in the engine) and prints the assessment.
void print_cart_test_report(const SuiteEngine& engine, std::string_view name, double price,
                            std::string_view gateway);

// Takes a snapshot of the domain (recorded in the engine's vault) and prints the receipt.
void print_backup_report(const SuiteEngine& engine, std::string_view domain);

}  // namespace vantorell

// The console reports: status banner, start line, search, cart-test and backup.
//
// Each writes whole lines to standard output in the console style; a failed write ends the
// process (see print_line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cart_interceptor/cart_records.h"
#include "engine/engine.h"

namespace vantorell {

// Reads the engine's figures; changes nothing.
void print_status_report(const SuiteEngine& engine);
// The lines after the report of a store: the checkouts' money, each currency on its own
// (never added across currencies).
void print_store_money(const RecoveryAnalytics& figures);
// One line after the report of a store: which COD risk score is active, in words, and why.
void print_rto_model_status(const ModelCard& card);
// The words of that line.
std::string rto_model_in_words(const ModelCard& card);

void print_gateway_start_line(std::uint16_t port);

// Ranked hits, at most 10; the search is not counted.
void print_search_report(SuiteEngine& engine, std::string_view query);

// Scores the cart-test checkout (counted in the engine) and prints the assessment once it
// is stored; on a failure to store, prints nothing and returns it.
std::optional<StoreFailure> print_cart_test_report(SuiteEngine& engine, std::string_view name,
                                                   double price, std::string_view gateway);

// Takes a snapshot of the domain (kept by the engine) and prints the receipt once it is
// stored: its id, domain, hash, counts, size and status line (where it went and whether it is
// encrypted, or that nothing was stored). On a failure to store, prints nothing and returns it.
std::optional<StoreFailure> print_backup_report(SuiteEngine& engine, std::string_view domain,
                                                const ShopifyExportRows* shopify = nullptr);

// The COD return risk model's card: which score is active and why, what it learned from,
// and the held-out figures of the learned score and the rules side by side.
void print_rto_model_card(const ModelCard& card);

// One line for a snapshot that passed its checks: the outcome ("VERIFIED", "RESTORED TO
// path"), its id, counts and hash.
void print_snapshot_checked(const StoreSnapshot& snapshot, std::string_view outcome);

// One line per snapshot, newest first: id, time, counts, size, hash, encrypted or not, where.
void print_snapshot_list(const std::string& vault, const std::vector<StoreSnapshot>& snapshots);

// The cart-test command's simulated checkout: "chk_test_" and a fresh random UUID, the
// given name, price and gateway, and a fixed shopper in Delhi.
ShopifyAbandonedCartPayload cart_test_payload(std::string_view name, double price,
                                              std::string_view gateway);

}  // namespace vantorell

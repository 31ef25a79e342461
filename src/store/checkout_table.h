// The checkouts table, on one connection: the one place that reads and writes checkout rows,
// for the store file and for the in-memory database the memory ledger keeps them in alike.
// Private to the store. Not thread-safe: its owner serialises its use with the connection's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cart_interceptor/checkout_lifecycle.h"
#include "store/sqlite.h"

namespace vantorell {

// A sum the figure tables keep in two parts (see the schema), high * 2^32 + low, read from
// `row`'s columns high_index and high_index + 1.
MoneySum figure_sum_at(const sqlite::Statement& row, int high_index);

// The rows of `statement` (a currency code, then a figure table's sum in its two parts),
// summed by currency; for the order table too.
std::map<std::string, MoneySum> sums_by_currency(sqlite::Statement& statement);

class CheckoutTable {
 public:
  // Prepares its statements on `db`, which must hold the checkouts table and outlive this.
  explicit CheckoutTable(sqlite::Database& db);

  std::optional<CheckoutRow> find(std::string_view token);
  // Adds the row, or replaces the one kept under its token; it becomes the newest change.
  void put(const CheckoutRow& row);

  // The row of the checkout a checkout payload names; nothing for an order or a deletion,
  // whose answer is no row.
  std::optional<CheckoutRow> named_by(const CheckoutEvent& event);

  // Applies a store's event: the row of the event's checkout as it now stands, applied or
  // not (nothing for an order or a deletion that names no kept checkout: it is kept as an
  // early row for the checkout to come).
  std::optional<CheckoutRow> apply(const CheckoutEvent& event, std::int64_t now);

  // Removes the early rows last seen before `cutoff`: their checkout never came.
  void expire_early(std::int64_t cutoff);

  // At most this many early rows of each kind are kept, the newest.
  static constexpr std::size_t kMaxEarlyRows = 100'000;

  // The open rows last updated at `cutoff` or before, oldest first.
  std::vector<CheckoutRow> open_since(std::int64_t cutoff);
  // Whether there is one: a look at an index, for the timer's idle rounds.
  bool any_open_since(std::int64_t cutoff);

  // Up to `limit` rows, in `state` when given, the newest change first.
  std::vector<CheckoutRow> list(std::optional<CheckoutState> state, std::size_t limit);

  RecoveryAnalytics analytics();

  // Removes up to `limit` of the checkouts Ledger::prune_checkouts removes, inside the
  // caller's transaction; how many.
  std::size_t prune(std::int64_t cutoff, std::size_t limit);

 private:
  std::optional<CheckoutRow> first_row(sqlite::Statement& statement);
  void put_early(const CheckoutRow& row);

  sqlite::Statement find_;
  sqlite::Statement find_by_cart_;
  sqlite::Statement find_by_id_;
  sqlite::Statement find_early_by_cart_;
  sqlite::Statement find_early_by_id_;
  sqlite::Statement remove_;
  sqlite::Statement early_count_;
  sqlite::Statement trim_early_;
  sqlite::Statement expire_early_;
  sqlite::Statement put_;
  sqlite::Statement open_since_;
  sqlite::Statement any_open_since_;
  sqlite::Statement list_all_;
  sqlite::Statement list_in_state_;
  sqlite::Statement totals_;
  sqlite::Statement main_currency_;
  sqlite::Statement abandoned_by_currency_;
  sqlite::Statement recovered_by_currency_;
  sqlite::Statement top_pincodes_;
  sqlite::Statement hold_figures_;
  sqlite::Statement prune_;
  sqlite::Statement release_figures_;
};

}  // namespace vantorell

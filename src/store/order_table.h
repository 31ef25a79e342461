// The orders table, on one connection: the one place that reads and writes order rows, for
// the store file and the memory ledger's in-memory database alike. Private to the store. Not
// thread-safe: its owner serialises its use with the connection's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rto/order.h"
#include "store/ledger.h"
#include "store/sqlite.h"

namespace vantorell {

class OrderTable {
 public:
  // Prepares its statements on `db`, which must hold the orders table and outlive this.
  explicit OrderTable(sqlite::Database& db);

  std::optional<OrderRow> find(std::string_view id);
  // The order a merchant names: its id, else its name ("#1001").
  std::optional<OrderRow> find_named(std::string_view id_or_name);
  // Writes the row. The order totals are kept by apply, which knows the row before.
  void put(const OrderRow& row);

  // Applies the event received at `now`; scores an order seen for the first time. The row
  // as it now stands, whether it differs from the one kept before, and whether its outcome
  // changed.
  struct Applied {
    OrderRow row;
    bool changed = false;
    bool outcome_changed = false;
  };
  Applied apply(const OrderEvent& event, const OrderSettings& settings, std::int64_t now,
                const OrderScorer& score);

  // Settles the shipped open orders placed settle_after or more before `now` as delivered;
  // how many.
  std::size_t settle_due(std::int64_t now, std::int64_t settle_after_seconds);
  // Whether one is due: a look at an index, for the timer's idle rounds.
  bool any_due(std::int64_t now, std::int64_t settle_after_seconds);

  OrderPage list(const OrderQuery& query);
  // Every order kept, in no particular order: what training reads.
  std::vector<OrderRow> all();
  // The orders placed after `since` (Unix seconds): what units sold are counted from.
  std::vector<OrderRow> placed_after(std::int64_t since);
  std::uint64_t count();
  // The totals of every order kept, per currency (an order that names none in the default).
  std::map<std::string, MoneySum> totals_by_currency();

 private:
  sqlite::Database& db_;
  sqlite::Statement find_;
  sqlite::Statement find_by_name_;
  sqlite::Statement put_;
  sqlite::Statement due_;
  sqlite::Statement any_due_;
  sqlite::Statement totals_;
  sqlite::Statement add_to_totals_;
};

}  // namespace vantorell

/*
 * Keeps orders in an SQLite table, each as one JSON text that reads turn back into a row, beside
 * columns copied from it for filtering and sorting. An event goes through apply(), which merges it
 * into the kept row, scores it if it has no score yet, stores it and moves the totals per currency
 * by the difference. Orders still open are settled by time in settle_due(), with any_due() as the
 * cheap question before it. Lists are paged by a cursor made from the last row's time and id, so
 * newer orders do not shift the pages.
 */
#include "store/order_table.h"

#include "store/checkout_table.h"
#include "store/order_row_json.h"

#include <charconv>
#include <utility>

#include "base/hex.h"

namespace vantorell {
namespace {

using sqlite::Statement;

std::optional<OrderRow> first_row(Statement& statement) {
  std::optional<OrderRow> row;
  if (statement.step()) row = order_row_from_text(statement.column_text(0));
  statement.reset();
  return row;
}

// "<created_at>.<the id in hex>": nothing in it that a URL would need to escape.
std::string cursor_of(const OrderRow& row) {
  const std::string& id = row.order.id;
  return std::to_string(row.order.created_at) + "." +
         lower_hex({reinterpret_cast<const unsigned char*>(id.data()), id.size()});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Undoes cursor_of: "1700000000.3432" gives 1700000000 and the id "42", since 3 * 16 + 4 is the
// code of '4'. All of the part before the first dot must be a number, so "12x.34" gives nothing,
// as does an odd count of hex digits.
std::optional<std::pair<std::int64_t, std::string>> order_cursor(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::int64_t created_at = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + dot, created_at);
  if (error != std::errc() || end != text.data() + dot) return std::nullopt;
  const std::string_view hex = text.substr(dot + 1);
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string id;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id += static_cast<char>(high * 16 + low);
  }
  return std::pair(created_at, std::move(id));
}

// The tables and the index named here must exist already, since SQLite resolves names when a
// statement is prepared. A total is high * 2^32 + low, with low never negative: -1 is kept as high
// -1 and low 4294967295. Adding that to a sum of 1 makes low 4294967296, which carries 1 into high
// and leaves both at 0.
OrderTable::OrderTable(sqlite::Database& db)
    : db_(db),
      find_(db.prepare("SELECT row FROM orders WHERE id = ?1")),
      find_by_name_(db.prepare("SELECT row FROM orders WHERE name = ?1 ORDER BY created_at DESC "
                               "LIMIT 1")),
      put_(db.prepare("INSERT INTO orders (id, name, created_at, outcome, cod, band, shipped, "
                      "seen_order, row) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                      "ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
                      "created_at = excluded.created_at, outcome = excluded.outcome, "
                      "cod = excluded.cod, band = excluded.band, shipped = excluded.shipped, "
                      "seen_order = excluded.seen_order, row = excluded.row")),
      // On the index of the shipped open orders alone: the planner, without statistics, may
      // take another and walk every open order each second.
      due_(db.prepare("SELECT row FROM orders INDEXED BY orders_settling WHERE outcome = 'open' "
                      "AND shipped = 1 AND created_at <= ?1")),
      any_due_(db.prepare("SELECT 1 FROM orders INDEXED BY orders_settling WHERE outcome = "
                          "'open' AND shipped = 1 AND created_at <= ?1 LIMIT 1")),
      totals_(db.prepare("SELECT currency, high, low FROM order_figures WHERE orders > 0")),
      // An order's share of its currency's total, added (1) or taken away (-1); the sum in
      // the two parts the schema keeps.
      add_to_totals_(
          db.prepare("INSERT INTO order_figures VALUES (?1, ?2, ?3 >> 32, ?3 & 4294967295) "
                     "ON CONFLICT (currency) DO UPDATE SET orders = orders + excluded.orders, "
                     "high = high + excluded.high + ((low + excluded.low) >> 32), "
                     "low = (low + excluded.low) & 4294967295")) {}

namespace {

// What an order adds to the totals: its currency (the default for none) and total, once it
// has been seen as an order.
std::optional<std::pair<std::string_view, std::int64_t>> total_share(const OrderRow& row) {
  if (!row.seen_order) return std::nullopt;
  // The view points into the row, so the row must outlive the pair; apply() moves its row out only
  // after the totals are written.
  const std::string_view currency =
      row.order.currency.empty() ? std::string_view("INR") : std::string_view(row.order.currency);
  return std::pair(currency, row.order.total.ten_thousandths);
}

}  // namespace

std::map<std::string, MoneySum> OrderTable::totals_by_currency() {
  return sums_by_currency(totals_);
}

std::optional<OrderRow> OrderTable::find(std::string_view id) {
  return first_row(find_.fresh().bind(1, id));
}

// The id wins over a name; when several orders share the name, the newest is given.
std::optional<OrderRow> OrderTable::find_named(std::string_view id_or_name) {
  if (std::optional<OrderRow> row = find(id_or_name)) return row;
  return first_row(find_by_name_.fresh().bind(1, id_or_name));
}

// Columns and text must come from the same row, as lists filter on the columns but return the
// text. A row without a score gets an empty band. The totals are not touched here: apply() moves
// them, so any other caller must leave currency, total and seen_order as they were.
void OrderTable::put(const OrderRow& row) {
  put_.fresh()
      .bind(1, row.order.id)
      .bind(2, row.order.name)
      .bind(3, row.order.created_at)
      .bind(4, outcome_name(row.outcome))
      .bind(5, std::int64_t{row.cod})
      .bind(6, row.score ? std::string_view(row.score->band) : std::string_view())
      .bind(7, std::int64_t{row.fulfilled})
      .bind(8, std::int64_t{row.seen_order})
      .bind(9, order_row_text(row))
      .run();
}

OrderTable::Applied OrderTable::apply(const OrderEvent& event, const OrderSettings& settings,
                                      std::int64_t now, const OrderScorer& score) {
  const std::optional<OrderRow> kept = find(order_id_of(event));
  std::optional<OrderRow> changed = apply_order_event(kept, event, settings, now);
  if (!changed) return {.row = *kept, .changed = false, .outcome_changed = false};
  // Done before put(), so that the band column and the text both carry the score.
  if (changed->seen_order && !changed->score) changed->score = score(*changed);
  put(*changed);
  const auto before = kept ? total_share(*kept) : std::nullopt;
  const auto after = total_share(*changed);
  // Nothing is written when the share is the same. A total going from 500 to 450 takes away
  // 5000000 and one order, then adds 4500000 and one order; a change of currency moves the order
  // between two sums the same way.
  if (before != after) {
    if (before)
      add_to_totals_.fresh()
          .bind(1, before->first)
          .bind(2, std::int64_t{-1})
          .bind(3, -before->second)
          .run();
    if (after)
      add_to_totals_.fresh()
          .bind(1, after->first)
          .bind(2, std::int64_t{1})
          .bind(3, after->second)
          .run();
  }
  const bool outcome_changed = !kept || kept->outcome != changed->outcome;
  const bool row_changed = !kept || !(*changed == *kept);
  return {.row = std::move(*changed), .changed = row_changed, .outcome_changed = outcome_changed};
}

// An order is due once its created_at is at or before now less the wait: with now 1000000 and a
// wait of 86400, up to 913600.
bool OrderTable::any_due(std::int64_t now, std::int64_t settle_after_seconds) {
  Statement& due = any_due_.fresh().bind(1, now - settle_after_seconds);
  const bool any = due.step();
  due.reset();
  return any;
}

std::size_t OrderTable::settle_due(std::int64_t now, std::int64_t settle_after_seconds) {
  // The due rows are gathered before any is written: put() changes the outcome that due_ selects
  // on, and SQLite leaves open what a running select sees then.
  std::vector<OrderRow> due;
  Statement& rows = due_.fresh().bind(1, now - settle_after_seconds);
  while (rows.step()) {
    if (std::optional<OrderRow> row = order_row_from_text(rows.column_text(0))) due.push_back(*row);
  }
  rows.reset();
  std::size_t settled_count = 0;
  for (OrderRow& row : due) {
    OrderRow after = settled(row, now, settle_after_seconds);
    if (after.outcome == row.outcome) continue;
    put(after);
    ++settled_count;
  }
  return settled_count;
}

OrderPage OrderTable::list(const OrderQuery& query) {
  std::string sql = "SELECT row FROM orders WHERE seen_order = 1";
  int next_parameter = 1;
  // Numbers are handed out as the filters are added, so the binds below must follow the same
  // order: with an outcome and a cursor, ?1 is the outcome, ?2 the time, ?3 the id and ?4 the
  // limit.
  const auto parameter = [&] { return "?" + std::to_string(next_parameter++); };
  std::optional<std::pair<std::int64_t, std::string>> before;
  // A cursor that does not parse is dropped, which gives the first page.
  if (query.before) before = order_cursor(*query.before);
  if (query.outcome) sql += " AND outcome = " + parameter();
  if (query.band) sql += " AND band = " + parameter();
  if (query.cod) sql += " AND cod = " + parameter();
  if (before) {
    const std::string at = parameter();
    const std::string id = parameter();
    sql += " AND (created_at < " + at + " OR (created_at = " + at + " AND id < " + id + "))";
  }
  sql += " ORDER BY created_at DESC, id DESC LIMIT " + parameter();
  Statement rows = db_.prepare(sql);
  int index = 1;
  if (query.outcome) rows.bind(index++, outcome_name(*query.outcome));
  if (query.band) rows.bind(index++, *query.band);
  if (query.cod) rows.bind(index++, std::int64_t{*query.cod});
  if (before) {
    rows.bind(index++, before->first);
    rows.bind(index++, before->second);
  }
  rows.bind(index, static_cast<std::int64_t>(query.limit) + 1);
  OrderPage page;
  while (rows.step()) {
    std::optional<OrderRow> row = order_row_from_text(rows.column_text(0));
    if (!row) continue;
    if (page.items.size() == query.limit) {
      // The query asks for one row more than the page holds, and meeting it shows that another
      // page follows. The next page starts strictly after the last row given, so limit must be at
      // least 1 for there to be one.
      page.next = cursor_of(page.items.back());
      break;
    }
    page.items.push_back(std::move(*row));
  }
  return page;
}

// Includes rows not yet seen as an order, which list() and placed_after() leave out, and gives
// them in no set order.
std::vector<OrderRow> OrderTable::all() {
  std::vector<OrderRow> rows;
  Statement all_rows = db_.prepare("SELECT row FROM orders");
  while (all_rows.step()) {
    if (std::optional<OrderRow> row = order_row_from_text(all_rows.column_text(0))) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

std::vector<OrderRow> OrderTable::placed_after(std::int64_t since) {
  std::vector<OrderRow> rows;
  Statement recent = db_.prepare(
      "SELECT row FROM orders WHERE created_at > ?1 AND seen_order = 1 ORDER BY created_at");
  recent.bind(1, since);
  while (recent.step()) {
    if (std::optional<OrderRow> row = order_row_from_text(recent.column_text(0))) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

std::uint64_t OrderTable::count() {
  return static_cast<std::uint64_t>(db_.query_int("SELECT count(*) FROM orders"));
}

}  // namespace vantorell

/*
 * Keeps checkout rows in an SQLite table and turns incoming checkout, order and deletion events
 * into changes to them. The constructor prepares the statements once, and each method takes one
 * with fresh(), binds it, steps it and resets it when it reads rows. An event goes through apply,
 * which finds the row it concerns, asks the lifecycle functions for the new row and writes that
 * with put. An order or deletion that arrives before its checkout is held as an early row, bounded
 * in number, until the checkout claims it. The analytics come from figure tables beside the
 * checkouts, so reading them does not scan the rows.
 */
#include "store/checkout_table.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "store/text_list.h"

namespace vantorell {
namespace {

using sqlite::Statement;

// The columns every row query reads, in the order row_of reads them.
constexpr std::string_view kRowColumns =
    "token, checkout_id, cart_token, state, customer_name, phone, email, city, pincode, "
    "total_price, gateway, risk_score_pct, risk_category, reasons, recommended_action, "
    "abandoned_checkout_url, created_at, updated_at, abandoned_at, completed_at, last_seen, "
    "recovered_total, currency, recovered_currency, marketing_consent";

// The given text follows the table name directly, so it may open with INDEXED BY as well as WHERE.
// Sharing one column list lets row_of read the result of any query built here.
Statement select_rows(sqlite::Database& db, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kRowColumns;
  sql += " FROM checkouts ";
  sql += rest;
  return db.prepare(sql);
}

// SQLite reads a NULL as the integer 0, so the null test comes first: a time that was not recorded
// must not turn into the epoch.
std::optional<std::int64_t> optional_int(const Statement& row, int index) {
  if (row.column_is_null(index)) return std::nullopt;
  return row.column_int(index);
}

// The indexes are places in kRowColumns, counted from 0, so a column added there must go at the
// end or shift the numbers here. Currency is read from 22 although it is set beside the price from
// 9, because the fields follow the struct's order and not the query's.
CheckoutRow row_of(const Statement& row) {
  std::optional<Money> recovered_total;
  // NULL means nothing was recovered, which is kept apart from a recovered amount of 0.
  if (!row.column_is_null(21)) recovered_total = Money{row.column_int(21)};
  // State text that stored_checkout_state does not recognise reads as open.
  return CheckoutRow{
      .token = row.column_text(0),
      .checkout_id = row.column_text(1),
      .cart_token = row.column_text(2),
      .state = stored_checkout_state(row.column_text(3)).value_or(CheckoutState::open),
      .customer_name = row.column_text(4),
      .phone = row.column_text(5),
      .email = row.column_text(6),
      .city = row.column_text(7),
      .pincode = row.column_text(8),
      .total_price = Money{row.column_int(9)},
      .currency = row.column_text(22),
      .gateway = row.column_text(10),
      .risk_score_pct = row.column_double(11),
      .risk_category = row.column_text(12),
      .reasons = text_list_from_json(row.column_text(13)),
      .recommended_action = row.column_text(14),
      .abandoned_checkout_url = row.column_text(15),
      .created_at = optional_int(row, 16),
      .updated_at = optional_int(row, 17),
      .abandoned_at = optional_int(row, 18),
      .completed_at = optional_int(row, 19),
      .last_seen = row.column_int(20),
      .recovered_total = recovered_total,
      .recovered_currency = row.column_text(23),
      .marketing_consent = row.column_int(24) != 0,
  };
}

// This holds only while the statement carries no value from an earlier run, so callers start from
// fresh() before binding a row.
void bind_optional(Statement& statement, int index, std::optional<std::int64_t> value) {
  // Left unbound, a parameter is NULL.
  if (value) statement.bind(index, *value);
}

// SQLite integers are signed; the cast expects a count that is never below 0.
std::uint64_t count_at(const Statement& row, int index) {
  return static_cast<std::uint64_t>(row.column_int(index));
}

}  // namespace

// A sum is stored as two columns side by side, the high part in units of 2^32 and the low part
// after it. High 1 and low 5 give 4294967296 + 5 = 4294967301. The high part is widened before the
// multiplication, so the product cannot overflow 64 bits.
MoneySum figure_sum_at(const Statement& row, int high_index) {
  constexpr WideUnits kLowParts = WideUnits{1} << 32;
  return MoneySum{static_cast<WideUnits>(row.column_int(high_index)) * kLowParts +
                  row.column_int(high_index + 1)};
}

// Expects the currency in column 0 and the high and low parts in columns 1 and 2. A currency met
// twice is added up, and no rows give an empty map.
std::map<std::string, MoneySum> sums_by_currency(Statement& statement) {
  std::map<std::string, MoneySum> sums;
  Statement& query = statement.fresh();
  while (query.step()) sums[query.column_text(0)] += figure_sum_at(query, 1);
  query.reset();
  return sums;
}

// The tables and the indexes named by INDEXED BY must exist before this runs, since SQLite refuses
// to prepare a statement that names a missing one. Each write takes the highest changed number
// plus 1, on insert and on update alike, so with 41 as the highest the row written gets 42. That
// makes changed an order of writes, independent of any clock, and the queries for the latest row
// rely on it.
CheckoutTable::CheckoutTable(sqlite::Database& db)
    : find_(select_rows(db, "WHERE token = ?1")),
      // A cart can lead to several checkouts: its order belongs to the latest.
      find_by_cart_(select_rows(
          db, "WHERE cart_token = ?1 AND cart_token <> '' ORDER BY changed DESC LIMIT 1")),
      find_by_id_(select_rows(
          db, "WHERE checkout_id = ?1 AND checkout_id <> '' ORDER BY changed DESC LIMIT 1")),
      // Named indexes where the planner, without statistics, would walk every row of a state
      // (every early or open row) instead of the few that match.
      find_early_by_cart_(select_rows(db,
                                      "INDEXED BY checkouts_by_cart WHERE cart_token = ?1 AND "
                                      "cart_token <> '' AND state = 'early_order' "
                                      "ORDER BY changed DESC LIMIT 1")),
      find_early_by_id_(select_rows(db,
                                    "INDEXED BY checkouts_by_id WHERE checkout_id = ?1 AND "
                                    "checkout_id <> '' AND state = 'early_deletion' "
                                    "ORDER BY changed DESC LIMIT 1")),
      remove_(db.prepare("DELETE FROM checkouts WHERE token = ?1")),
      // The figures count the early rows of each kind; past the bound the oldest go, found
      // on the index on (state, changed).
      early_count_(db.prepare(
          "SELECT COALESCE(SUM(CASE ?1 WHEN 'early_order' THEN early_orders ELSE early_deletions "
          "END), 0) FROM checkout_figures")),
      trim_early_(db.prepare(
          "DELETE FROM checkouts WHERE token IN (SELECT token FROM checkouts WHERE state = ?1 "
          "ORDER BY changed LIMIT ?2)")),
      expire_early_(db.prepare("DELETE FROM checkouts INDEXED BY checkouts_early_since "
                               "WHERE state IN ('early_order', 'early_deletion') AND "
                               "last_seen < ?1")),
      put_(db.prepare(
          "INSERT INTO checkouts (token, checkout_id, cart_token, state, customer_name, phone, "
          "email, city, pincode, total_price, gateway, cod, risk_score_pct, risk_category, "
          "high_risk, reasons, recommended_action, abandoned_checkout_url, created_at, "
          "updated_at, abandoned_at, completed_at, last_seen, recovered_total, currency, "
          "recovered_currency, marketing_consent, changed) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
          "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, "
          "(SELECT COALESCE(MAX(changed), 0) + 1 FROM checkouts)) "
          "ON CONFLICT (token) DO UPDATE SET checkout_id = excluded.checkout_id, "
          "cart_token = excluded.cart_token, state = excluded.state, "
          "customer_name = excluded.customer_name, phone = excluded.phone, "
          "email = excluded.email, city = excluded.city, pincode = excluded.pincode, "
          "total_price = excluded.total_price, gateway = excluded.gateway, cod = excluded.cod, "
          "risk_score_pct = excluded.risk_score_pct, risk_category = excluded.risk_category, "
          "high_risk = excluded.high_risk, reasons = excluded.reasons, "
          "recommended_action = excluded.recommended_action, "
          "abandoned_checkout_url = excluded.abandoned_checkout_url, "
          "created_at = excluded.created_at, updated_at = excluded.updated_at, "
          "abandoned_at = excluded.abandoned_at, completed_at = excluded.completed_at, "
          "last_seen = excluded.last_seen, recovered_total = excluded.recovered_total, "
          "currency = excluded.currency, recovered_currency = excluded.recovered_currency, "
          "marketing_consent = excluded.marketing_consent, changed = excluded.changed")),
      open_since_(select_rows(db,
                              "INDEXED BY checkouts_open_since WHERE state = 'open' AND "
                              "last_seen <= ?1 ORDER BY last_seen")),
      any_open_since_(
          db.prepare("SELECT EXISTS (SELECT 1 FROM checkouts INDEXED BY checkouts_open_since "
                     "WHERE state = 'open' AND last_seen <= ?1)")),
      list_all_(select_rows(db,
                            "INDEXED BY checkouts_listed WHERE state NOT IN ('early_order', "
                            "'early_deletion') ORDER BY changed DESC LIMIT ?1")),
      list_in_state_(select_rows(db, "WHERE state = ?1 ORDER BY changed DESC LIMIT ?2")),
      // The figures are kept by the schema's triggers as rows change: these read a row per
      // currency (or per pincode), never the checkouts.
      totals_(db.prepare(
          "SELECT COALESCE(SUM(seen), 0), COALESCE(SUM(open), 0), COALESCE(SUM(abandoned), 0), "
          "COALESCE(SUM(converted), 0), COALESCE(SUM(recovered), 0), COALESCE(SUM(closed), 0), "
          "COALESCE(SUM(ever_abandoned), 0), COALESCE(SUM(ever_recovered), 0), "
          "COALESCE(SUM(abandoned_cod), 0), COALESCE(SUM(high_risk_abandoned), 0) "
          "FROM checkout_figures")),
      // Amounts are summed exactly (128 bits) and per currency, never across.
      main_currency_(db.prepare("SELECT currency FROM checkout_figures WHERE seen > 0 "
                                "ORDER BY seen DESC, currency LIMIT 1")),
      abandoned_by_currency_(
          db.prepare("SELECT currency, abandoned_high, abandoned_low FROM checkout_figures "
                     "WHERE abandoned > 0")),
      recovered_by_currency_(
          db.prepare("SELECT currency, high, low FROM recovered_figures WHERE checkouts > 0")),
      // Ranked by the exact sum, then the count and the pincode.
      top_pincodes_(db.prepare(
          "SELECT pincode, checkouts, high, low FROM pincode_figures WHERE currency = ?2 "
          "ORDER BY high DESC, low DESC, checkouts DESC, pincode LIMIT ?1")),
      // While the pruning table holds a row, a deleted checkout keeps its share of the
      // figures; the row never outlives the transaction.
      hold_figures_(db.prepare("INSERT INTO pruning (started_at) VALUES (?1)")),
      prune_(db.prepare(
          "DELETE FROM checkouts WHERE id IN (SELECT id FROM checkouts "
          "WHERE state IN ('closed', 'converted', 'recovered') AND "
          "MAX(last_seen, COALESCE(abandoned_at, 0), COALESCE(completed_at, 0)) < ?1 LIMIT ?2)")),
      release_figures_(db.prepare("DELETE FROM pruning")) {}

// Builds the row before the reset, which ends the read; a SELECT left in mid-step would keep
// SQLite's read open. No match gives nothing.
std::optional<CheckoutRow> CheckoutTable::first_row(Statement& statement) {
  std::optional<CheckoutRow> row;
  if (statement.step()) row = row_of(statement);
  statement.reset();
  return row;
}

// Returns early rows too, so callers that want only real checkouts must test the state, as
// named_by does.
std::optional<CheckoutRow> CheckoutTable::find(std::string_view token) {
  return first_row(find_.fresh().bind(1, token));
}

// Writes the whole row: an existing token has its columns overwritten, so the caller passes a
// complete row and not just the changed fields.
void CheckoutTable::put(const CheckoutRow& row) {
  Statement& put = put_.fresh();
  // Positions count from 1 and follow the INSERT list, not kRowColumns. They drift apart after the
  // gateway, because cod (12) and high_risk (15) are worked out from the row here and are not read
  // back by row_of.
  put.bind(1, row.token)
      .bind(2, row.checkout_id)
      .bind(3, row.cart_token)
      .bind(4, checkout_state_name(row.state))
      .bind(5, row.customer_name)
      .bind(6, row.phone)
      .bind(7, row.email)
      .bind(8, row.city)
      .bind(9, row.pincode)
      .bind(10, row.total_price.ten_thousandths)
      .bind(11, row.gateway)
      .bind(12, std::int64_t{is_cod(row)})
      .bind(13, row.risk_score_pct)
      .bind(14, row.risk_category)
      .bind(15, std::int64_t{is_high_risk(row)})
      .bind(16, text_list_json(row.reasons))
      .bind(17, row.recommended_action)
      .bind(18, row.abandoned_checkout_url);
  bind_optional(put, 19, row.created_at);
  bind_optional(put, 20, row.updated_at);
  bind_optional(put, 21, row.abandoned_at);
  bind_optional(put, 22, row.completed_at);
  put.bind(23, row.last_seen);
  // Left unbound when absent, so that row_of reads back an absent total and not 0.
  if (row.recovered_total) put.bind(24, row.recovered_total->ten_thousandths);
  put.bind(25, row.currency)
      .bind(26, row.recovered_currency)
      .bind(27, std::int64_t{row.marketing_consent});
  put.run();
}

// Looks up by token alone and changes nothing. Orders and deletions give nothing, and so does a
// token held only by an early row, since that is no checkout yet.
std::optional<CheckoutRow> CheckoutTable::named_by(const CheckoutEvent& event) {
  const auto* facts = std::get_if<CheckoutFacts>(&event);
  if (facts == nullptr) return std::nullopt;
  std::optional<CheckoutRow> row = find(facts->token);
  if (row && is_early(row->state)) return std::nullopt;
  return row;
}

// Writes first and counts after, so the count includes the new row. The two kinds of early row are
// bounded separately, each by kMaxEarlyRows.
void CheckoutTable::put_early(const CheckoutRow& row) {
  put(row);
  const std::string_view state = checkout_state_name(row.state);
  Statement& count = early_count_.fresh().bind(1, state);
  const std::int64_t kept = count.step() ? count.column_int(0) : 0;
  count.reset();
  const auto bound = static_cast<std::int64_t>(kMaxEarlyRows);
  // With two rows over the bound, the two with the lowest changed numbers go. The row just put has
  // the highest number, so it is the last that could be trimmed.
  if (kept > bound) trim_early_.fresh().bind(1, state).bind(2, kept - bound).run();
}

// Removes early rows of both kinds last seen strictly before the cutoff; one seen exactly at it
// stays.
void CheckoutTable::expire_early(std::int64_t cutoff) {
  expire_early_.fresh().bind(1, cutoff).run();
}

// Returns the row as it stands after the event, whether or not the event changed it, or nothing
// when no checkout is known for it yet. The lifecycle functions decide and return a row only when
// there is something to write; this method does the lookups and the writes.
std::optional<CheckoutRow> CheckoutTable::apply(const CheckoutEvent& event, std::int64_t now) {
  if (const auto* facts = std::get_if<CheckoutFacts>(&event)) {
    std::optional<CheckoutRow> kept = find(facts->token);
    // An order or a deletion that came first may have named it by its cart or its id.
    if (!kept && !facts->cart_token.empty()) {
      // Only an early order is sought by cart. A cart can lead to several checkouts, so matching
      // an ordinary row here would merge a new checkout into an older one.
      kept = first_row(find_early_by_cart_.fresh().bind(1, facts->cart_token));
    }
    if (!kept && !facts->checkout_id.empty()) {
      // Only an early deletion is sought by id, after the token and the cart have both found
      // nothing.
      kept = first_row(find_early_by_id_.fresh().bind(1, facts->checkout_id));
    }
    std::optional<CheckoutRow> changed = apply_checkout(kept, *facts, now);
    // Nothing to write: the known checkout is returned as it was, but an early row is withheld,
    // because it only stands in for a checkout.
    if (!changed) return kept && is_early(kept->state) ? std::nullopt : kept;
    // The early row may sit under another token than the checkout that claims it. As put replaces
    // by token only, the old row must be deleted or both would remain.
    if (kept && kept->token != changed->token) remove_.fresh().bind(1, kept->token).run();
    put(*changed);
    return changed;
  }
  if (const auto* order = std::get_if<OrderFacts>(&event)) {
    std::optional<CheckoutRow> kept;
    // The checkout token names one row exactly, so it is tried before the cart, which yields only
    // the latest of possibly several. Empty tokens are skipped, as they identify nothing.
    if (!order->checkout_token.empty()) kept = find(order->checkout_token);
    if (!kept && !order->cart_token.empty()) {
      kept = first_row(find_by_cart_.fresh().bind(1, order->cart_token));
    }
    if (!kept) {
      // Kept until its checkout arrives, which then is a sale, never an abandoned cart.
      if (std::optional<CheckoutRow> early = early_order_row(*order, now)) put_early(*early);
      // Nothing is returned even when an early row was stored, as there is no checkout to report.
      return std::nullopt;
    }
    std::optional<CheckoutRow> changed = apply_order(*kept, *order, now);
    if (!changed) return kept;
    put(*changed);
    return changed;
  }
  const auto& deletion = std::get<CheckoutDeletion>(event);
  std::optional<CheckoutRow> kept;
  if (!deletion.token.empty()) kept = find(deletion.token);
  // The id is the fallback when the deletion has no token or its token matches no row.
  if (!kept && !deletion.checkout_id.empty()) {
    kept = first_row(find_by_id_.fresh().bind(1, deletion.checkout_id));
  }
  if (!kept) {
    // Closes the checkout for good: its create, when it comes, opens nothing.
    if (std::optional<CheckoutRow> early = early_deletion_row(deletion, now)) put_early(*early);
    return std::nullopt;
  }
  // Gives nothing when the row needs no closing, and the row is then returned unchanged.
  std::optional<CheckoutRow> closed = close_checkout(*kept);
  if (!closed) return kept;
  put(*closed);
  return closed;
}

// Open checkouts last seen at or before the cutoff, longest unseen first. The rows are gathered
// and the query reset before returning, so the caller can write to the table while going through
// them.
std::vector<CheckoutRow> CheckoutTable::open_since(std::int64_t cutoff) {
  std::vector<CheckoutRow> rows;
  Statement& query = open_since_.fresh().bind(1, cutoff);
  while (query.step()) rows.push_back(row_of(query));
  query.reset();
  return rows;
}

// The same condition as open_since, but EXISTS stops at the first match, so it is a cheap test
// before loading the rows.
bool CheckoutTable::any_open_since(std::int64_t cutoff) {
  Statement& query = any_open_since_.fresh().bind(1, cutoff);
  const bool any = query.step() && query.column_int(0) != 0;
  query.reset();
  return any;
}

std::vector<CheckoutRow> CheckoutTable::list(std::optional<CheckoutState> state,
                                             std::size_t limit) {
  // A limit above the int64 maximum would turn negative in the cast, and SQLite takes a negative
  // LIMIT as no limit at all.
  const auto bounded = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
  // Without a state the early rows are left out; they are listed only when their own state is
  // asked for. Both queries give the latest written first.
  Statement& query =
      state ? list_in_state_.fresh().bind(1, checkout_state_name(*state)).bind(2, bounded)
            : list_all_.fresh().bind(1, bounded);
  std::vector<CheckoutRow> rows;
  while (query.step()) rows.push_back(row_of(query));
  query.reset();
  return rows;
}

// Deletes up to limit finished checkouts and returns how many went, so a caller can work in
// batches. A row's age is its latest time: last seen at 100 and completed at 250, it survives a
// cutoff of 200. The hold must come before the delete and the release after it, all in one
// transaction, which is not opened here.
std::size_t CheckoutTable::prune(std::int64_t cutoff, std::size_t limit) {
  hold_figures_.fresh().bind(1, cutoff).run();
  const auto bounded = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
  prune_.fresh().bind(1, cutoff).bind(2, bounded).run();
  // Read before the release statement runs a delete of its own.
  const std::int64_t removed = prune_.changes();
  release_figures_.fresh().run();
  return static_cast<std::size_t>(removed);
}

// The order matters: the main currency is found first, since the headline amounts and the pincode
// ranking are both limited to it.
RecoveryAnalytics CheckoutTable::analytics() {
  RecoveryAnalytics figures;
  Statement& totals = totals_.fresh();
  // The sums are wrapped in COALESCE, so an empty figures table still yields one row, of zeros.
  if (totals.step()) {
    figures.checkouts_seen = count_at(totals, 0);
    figures.open = count_at(totals, 1);
    figures.abandoned = count_at(totals, 2);
    figures.converted = count_at(totals, 3);
    figures.recovered = count_at(totals, 4);
    figures.closed = count_at(totals, 5);
    figures.ever_abandoned = count_at(totals, 6);
    figures.ever_recovered = count_at(totals, 7);
    figures.abandoned_cod = count_at(totals, 8);
    figures.high_risk_abandoned = count_at(totals, 9);
  }
  totals.reset();
  Statement& main = main_currency_.fresh();
  // The currency seen on the most checkouts, ties going to the first in text order. With 10 in INR
  // and 3 in USD, the headline amounts are the INR ones. With no checkouts the field keeps its
  // default.
  if (main.step()) figures.currency = main.column_text(0);
  main.reset();
  figures.abandoned_value_by_currency = sums_by_currency(abandoned_by_currency_);
  figures.recovered_revenue_by_currency = sums_by_currency(recovered_by_currency_);
  // The main currency may have no abandoned checkouts and so no entry; find leaves the default
  // value then, where operator[] would add an empty one to the map.
  if (auto it = figures.abandoned_value_by_currency.find(figures.currency);
      it != figures.abandoned_value_by_currency.end()) {
    figures.abandoned_value = it->second;
  }
  if (auto it = figures.recovered_revenue_by_currency.find(figures.currency);
      it != figures.recovered_revenue_by_currency.end()) {
    figures.recovered_revenue = it->second;
  }
  Statement& top = top_pincodes_.fresh()
                       .bind(1, static_cast<std::int64_t>(RecoveryAnalytics::kTopPincodes))
                       .bind(2, figures.currency);
  // Rows arrive already ranked and cut to kTopPincodes, so they are appended in order. The value
  // takes columns 2 and 3 as its high and low parts.
  while (top.step()) {
    figures.top_pincodes.push_back(
        {.pincode = top.column_text(0), .count = count_at(top, 1), .value = figure_sum_at(top, 2)});
  }
  top.reset();
  return figures;
}

}  // namespace vantorell

#include "store/order_table.h"

#include "store/checkout_table.h"

#include <charconv>
#include <utility>

#include "base/hex.h"

namespace vantorell {
namespace {

using sqlite::Statement;

// A row is kept whole as JSON beside the columns the lists filter and sort on: its shape can
// grow without a migration of every column.
Json money_json(Money amount) { return amount.ten_thousandths; }
Money money_from(const Json& value) {
  return Money{value.is_number_integer() ? value.get<std::int64_t>() : 0};
}

Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}
std::optional<std::int64_t> optional_from(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<std::int64_t>();
}

std::vector<std::string> texts_from(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Json& text : value) {
    if (text.is_string()) texts.push_back(text.get<std::string>());
  }
  return texts;
}

Json lines_json(const std::vector<OrderLine>& lines) {
  Json out = Json::array();
  for (const OrderLine& line : lines) {
    out.push_back({{"product_id", line.product_id},
                   {"variant_id", line.variant_id},
                   {"sku", line.sku},
                   {"title", line.title},
                   {"quantity", line.quantity}});
  }
  return out;
}
// Rows kept before orders had lines read as orders without them.
std::vector<OrderLine> lines_from(const Json& value) {
  std::vector<OrderLine> lines;
  if (!value.is_array()) return lines;
  for (const Json& line : value) {
    if (!line.is_object() || lines.size() == kMaxOrderLines) continue;
    lines.push_back({.product_id = line.value("product_id", ""),
                     .variant_id = line.value("variant_id", ""),
                     .sku = line.value("sku", ""),
                     .title = line.value("title", ""),
                     .quantity = line.value("quantity", std::uint32_t{0})});
  }
  return lines;
}

Json row_json(const OrderRow& row) {
  const ShopOrder& o = row.order;
  Json order{{"id", o.id},
             {"name", o.name},
             {"created_at", o.created_at},
             {"updated_at", optional_json(o.updated_at)},
             {"currency", o.currency},
             {"total", money_json(o.total)},
             {"discounts", money_json(o.discounts)},
             {"gateways", o.gateways},
             {"customer_name", o.customer_name},
             {"phone", o.phone},
             {"email", o.email},
             {"pincode", o.pincode},
             {"city", o.city},
             {"province", o.province},
             {"address", o.address},
             {"items", o.items},
             {"lines", lines_json(o.lines)},
             {"tags", o.tags},
             {"checkout_token", o.checkout_token},
             {"cart_token", o.cart_token},
             {"fulfilled", o.fulfilled},
             {"cancelled_at", optional_json(o.cancelled_at)},
             {"delivered_reported", o.delivered_reported},
             {"failure_reported", o.failure_reported}};
  Json out{{"order", std::move(order)},
           {"seen_order", row.seen_order},
           {"cod", row.cod},
           {"customer_key", row.customer_key},
           {"fulfilled", row.fulfilled},
           {"delivered_reported", row.delivered_reported},
           {"failure_reported", row.failure_reported},
           {"rto_tagged", row.rto_tagged},
           {"cancelled", row.cancelled},
           {"cancelled_after_fulfilment", row.cancelled_after_fulfilment},
           {"outcome", outcome_name(row.outcome)},
           {"outcome_at", optional_json(row.outcome_at)},
           {"last_seen", row.last_seen}};
  if (row.score) {
    const OrderScore& s = *row.score;
    out["score"] = Json{{"rto_risk", s.rto_risk},
                        {"band", s.band},
                        {"reasons", s.reasons},
                        {"model", s.model},
                        {"action", s.action},
                        {"message", s.message},
                        {"whatsapp_link", s.whatsapp_link ? Json(*s.whatsapp_link) : Json()}};
  }
  return out;
}

OrderRow row_from(const Json& json) {
  const Json& o = json.at("order");
  OrderRow row;
  row.order = ShopOrder{
      .id = o.value("id", ""),
      .name = o.value("name", ""),
      .created_at = o.value("created_at", std::int64_t{0}),
      .updated_at = optional_from(o.value("updated_at", Json())),
      .currency = o.value("currency", ""),
      .total = money_from(o.value("total", Json())),
      .discounts = money_from(o.value("discounts", Json())),
      .gateways = texts_from(o.value("gateways", Json())),
      .customer_name = o.value("customer_name", ""),
      .phone = o.value("phone", ""),
      .email = o.value("email", ""),
      .pincode = o.value("pincode", ""),
      .city = o.value("city", ""),
      .province = o.value("province", ""),
      .address = o.value("address", ""),
      .items = o.value("items", std::uint32_t{0}),
      .lines = lines_from(o.value("lines", Json())),
      .tags = texts_from(o.value("tags", Json())),
      .checkout_token = o.value("checkout_token", ""),
      .cart_token = o.value("cart_token", ""),
      .fulfilled = o.value("fulfilled", false),
      .cancelled_at = optional_from(o.value("cancelled_at", Json())),
      .delivered_reported = o.value("delivered_reported", false),
      .failure_reported = o.value("failure_reported", false),
  };
  row.seen_order = json.value("seen_order", false);
  row.cod = json.value("cod", false);
  row.customer_key = json.value("customer_key", "");
  row.fulfilled = json.value("fulfilled", false);
  row.delivered_reported = json.value("delivered_reported", false);
  row.failure_reported = json.value("failure_reported", false);
  row.rto_tagged = json.value("rto_tagged", false);
  row.cancelled = json.value("cancelled", false);
  row.cancelled_after_fulfilment = json.value("cancelled_after_fulfilment", false);
  row.outcome = outcome_named(json.value("outcome", "open")).value_or(OrderOutcome::open);
  row.outcome_at = optional_from(json.value("outcome_at", Json()));
  row.last_seen = json.value("last_seen", std::int64_t{0});
  if (const auto score = json.find("score"); score != json.end() && score->is_object()) {
    const Json& link = score->value("whatsapp_link", Json());
    row.score = OrderScore{
        .rto_risk = score->value("rto_risk", 0.0),
        .band = score->value("band", ""),
        .reasons = texts_from(score->value("reasons", Json())),
        .model = score->value("model", ""),
        .action = score->value("action", ""),
        .message = score->value("message", ""),
        .whatsapp_link = link.is_string() ? std::optional(link.get<std::string>()) : std::nullopt,
    };
  }
  return row;
}

// Rows whose JSON was damaged outside the program are skipped rather than failing a list.
std::optional<OrderRow> parsed_row(const std::string& text) {
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("order") || !json["order"].is_object()) {
    return std::nullopt;
  }
  try {
    return row_from(json);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<OrderRow> first_row(Statement& statement) {
  std::optional<OrderRow> row;
  if (statement.step()) row = parsed_row(statement.column_text(0));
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
      // On the index of the shipped open orders alone, which the planner would otherwise
      // trade for the one by outcome and walk every open order each second.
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

std::optional<OrderRow> OrderTable::find_named(std::string_view id_or_name) {
  if (std::optional<OrderRow> row = find(id_or_name)) return row;
  return first_row(find_by_name_.fresh().bind(1, id_or_name));
}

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
      .bind(9, row_json(row).dump())
      .run();
}

OrderTable::Applied OrderTable::apply(const OrderEvent& event, const OrderSettings& settings,
                                      std::int64_t now, const OrderScorer& score) {
  const std::optional<OrderRow> kept = find(order_id_of(event));
  std::optional<OrderRow> changed = apply_order_event(kept, event, settings, now);
  if (!changed) return {.row = *kept, .outcome_changed = false};
  if (changed->seen_order && !changed->score) changed->score = score(*changed);
  put(*changed);
  const auto before = kept ? total_share(*kept) : std::nullopt;
  const auto after = total_share(*changed);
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
  return {.row = std::move(*changed), .outcome_changed = outcome_changed};
}

bool OrderTable::any_due(std::int64_t now, std::int64_t settle_after_seconds) {
  Statement& due = any_due_.fresh().bind(1, now - settle_after_seconds);
  const bool any = due.step();
  due.reset();
  return any;
}

std::size_t OrderTable::settle_due(std::int64_t now, std::int64_t settle_after_seconds) {
  std::vector<OrderRow> due;
  Statement& rows = due_.fresh().bind(1, now - settle_after_seconds);
  while (rows.step()) {
    if (std::optional<OrderRow> row = parsed_row(rows.column_text(0))) due.push_back(*row);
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
  const auto parameter = [&] { return "?" + std::to_string(next_parameter++); };
  std::optional<std::pair<std::int64_t, std::string>> before;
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
    std::optional<OrderRow> row = parsed_row(rows.column_text(0));
    if (!row) continue;
    if (page.items.size() == query.limit) {
      page.next = cursor_of(page.items.back());
      break;
    }
    page.items.push_back(std::move(*row));
  }
  return page;
}

std::vector<OrderRow> OrderTable::all() {
  std::vector<OrderRow> rows;
  Statement all_rows = db_.prepare("SELECT row FROM orders");
  while (all_rows.step()) {
    if (std::optional<OrderRow> row = parsed_row(all_rows.column_text(0))) {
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
    if (std::optional<OrderRow> row = parsed_row(recent.column_text(0))) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

std::uint64_t OrderTable::count() {
  return static_cast<std::uint64_t>(db_.query_int("SELECT count(*) FROM orders"));
}

}  // namespace vantorell

// A store's orders as the COD return-to-origin (RTO) guard follows them: what the store said
// about each order, what became of it (delivered, returned, cancelled), and the pure
// transitions that the store applies inside one transaction per delivery.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/money.h"
#include "json/json_writer.h"

namespace vantorell {

// What became of an order. `cancelled` is a cancellation before anything was shipped: not a
// return, and kept out of learning.
enum class OrderOutcome { open, delivered, rto, cancelled };
std::string_view outcome_name(OrderOutcome outcome);
std::optional<OrderOutcome> outcome_named(std::string_view name);

// One line of an order: what was bought and how many. The orders export carries no product
// or variant id; its lines are matched to the catalogue by SKU, else by title, when counted.
struct OrderLine {
  std::string product_id;
  std::string variant_id;
  std::string sku;
  std::string title;
  std::uint32_t quantity = 0;

  friend bool operator==(const OrderLine&, const OrderLine&) = default;
};
// The lines kept per order; the rest of a longer order count in `items` only. Bounds a row a
// sender controls; Shopify's own checkout stops well below it.
inline constexpr std::size_t kMaxOrderLines = 250;

// An order's units with one more line counted: the sum stops at the largest count kept, so
// that huge quantities from a sender never wrap around to a small order. Every reader of
// orders (webhook bodies, the export) counts its lines with this.
constexpr std::uint32_t add_units(std::uint32_t units, std::uint32_t quantity) {
  return quantity > std::numeric_limits<std::uint32_t>::max() - units
             ? std::numeric_limits<std::uint32_t>::max()
             : units + quantity;
}

// An order as the store described it at one moment: an orders/create, orders/updated or
// orders/cancelled body, or an order of the orders export.
struct ShopOrder {
  std::string id;    // the exact id; for an export, which has none, the name
  std::string name;  // "#1001"
  std::int64_t created_at = 0;
  std::optional<std::int64_t> updated_at;
  std::string currency;  // ISO 4217, three upper-case letters
  Money total;
  Money discounts;
  std::vector<std::string> gateways;  // payment_gateway_names, as written
  std::string customer_name;
  std::string phone;  // as written: the first WhatsApp can reach, else the first given
  std::string email;
  std::string pincode;  // the shipping zip, as written
  std::string city;
  std::string province;          // the shipping state
  std::string address;           // address1 and address2, a space between
  std::uint32_t items = 0;       // units over every line
  std::vector<OrderLine> lines;  // the first kMaxOrderLines lines, in the order given
  std::vector<std::string> tags;
  std::string checkout_token;
  std::string cart_token;
  bool fulfilled = false;  // shipped, whole or in part
  std::optional<std::int64_t> cancelled_at;
  // What the order's own fulfilments report (a body may carry them).
  bool delivered_reported = false;
  bool failure_reported = false;

  friend bool operator==(const ShopOrder&, const ShopOrder&) = default;
};

// A fulfilment's news about an order: fulfillments/create and fulfillments/update (the
// shipment status), fulfillment_events/create (the event's status).
struct FulfillmentNews {
  std::string order_id;
  std::string status;  // "delivered", "failure", "in_transit", ...; empty when not known yet
  std::int64_t at = 0;

  friend bool operator==(const FulfillmentNews&, const FulfillmentNews&) = default;
};

// An outcome known from outside the store: a courier's RTO report, imported.
struct ReportedOutcome {
  std::string order_id;
  OrderOutcome outcome = OrderOutcome::delivered;  // delivered or rto
};

using OrderEvent = std::variant<ShopOrder, FulfillmentNews, ReportedOutcome>;

// How the merchant's orders are read.
struct OrderSettings {
  // Gateway names that mean cash on delivery beside "cash on delivery" and "cod".
  std::vector<std::string> cod_gateways;
  // Tags that mark a returned order, compared case-insensitively.
  std::vector<std::string> rto_tags = {"RTO"};
  // A shipped order with no news for this long counts as delivered.
  std::int64_t settle_after_seconds = 30 * 24 * 3600;
};

// Whether one of the gateways is cash on delivery: "cash on delivery" or "cod" as a word, in
// any case ("Cash on Delivery (COD)"), or one of the merchant's own names.
bool is_cod_order(const std::vector<std::string>& gateways, const OrderSettings& settings);

// Who ordered: the phone as WhatsApp digits, else the e-mail in lower case, else empty.
std::string customer_key(std::string_view phone, std::string_view email);

// What an order was scored at its arrival.
struct OrderScore {
  double rto_risk = 0.0;             // a probability, 0 to 1
  std::string band;                  // "high", "medium" or "low"
  std::vector<std::string> reasons;  // at most three, in words with their numbers
  std::string model;                 // "learned" or "rules"
  std::string action;                // empty: nothing to do
  std::string message;               // the WhatsApp draft, for a COD order in the high band
  std::optional<std::string> whatsapp_link;

  friend bool operator==(const OrderScore&, const OrderScore&) = default;
};

struct OrderRow {
  ShopOrder order;          // the latest facts applied
  bool seen_order = false;  // false: only a fulfilment's news has come so far
  bool cod = false;
  std::string customer_key;
  // What has been reported; each only ever turns on, so an outcome never goes back silently.
  bool fulfilled = false;
  bool delivered_reported = false;
  bool failure_reported = false;
  bool rto_tagged = false;
  bool cancelled = false;
  bool cancelled_after_fulfilment = false;
  OrderOutcome outcome = OrderOutcome::open;
  std::optional<std::int64_t> outcome_at;
  std::optional<OrderScore> score;
  std::int64_t last_seen = 0;  // when the latest news was received

  friend bool operator==(const OrderRow&, const OrderRow&) = default;
};

// The id an event is about.
std::string_view order_id_of(const OrderEvent& event);

// The row after `event`, received at `now`; nothing when it changes nothing (an order older
// than the facts applied, news already known). Fulfilment news or an outcome for an order not
// seen yet makes a row that waits for its order.
std::optional<OrderRow> apply_order_event(const std::optional<OrderRow>& kept,
                                          const OrderEvent& event, const OrderSettings& settings,
                                          std::int64_t now);

// The outcome the reports give at `now`: rto when a fulfilment failed, an RTO tag was seen or
// a shipped order was cancelled; cancelled when cancelled before shipping; delivered when a
// delivery was reported, or when shipped and older than settle_after; else open.
OrderOutcome outcome_of(const OrderRow& row, std::int64_t now, std::int64_t settle_after_seconds);

// The row with its outcome at `now` (outcome_at set when it changed).
OrderRow settled(OrderRow row, std::int64_t now, std::int64_t settle_after_seconds);

// Whether the outcome is a label to learn from.
inline bool is_labelled(OrderOutcome outcome) {
  return outcome == OrderOutcome::delivered || outcome == OrderOutcome::rto;
}

// One row as the API lists it.
void write_order_row(JsonWriter& out, const OrderRow& row);

}  // namespace vantorell

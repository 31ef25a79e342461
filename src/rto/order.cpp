/*
 * Folds store orders, fulfilment news and imported outcomes into one row per order and works out
 * what became of that order. apply_order_event() merges an event into a copy of the kept row as
 * facts and flags; settled() then has outcome_of() derive the outcome from them and the order's
 * age, so no event writes the outcome itself. Nothing is kept between calls: the caller passes in
 * the kept row and the time.
 */
#include "rto/order.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/unicode.h"
#include "cart_interceptor/recovery.h"
#include "rto/internal/score_json.h"

namespace vantorell {
namespace {

constexpr std::array<std::pair<OrderOutcome, std::string_view>, 4> kOutcomeNames{{
    {OrderOutcome::open, "open"},
    {OrderOutcome::delivered, "delivered"},
    {OrderOutcome::rto, "rto"},
    {OrderOutcome::cancelled, "cancelled"},
}};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; the bytes of UTF-8 letters pass through, so "É" and "é" stay different.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_word_byte(char c) {
  // Bytes from 0x80 up belong to non-ASCII UTF-8 characters and count as letters. Upper-case
  // letters do not count, so the text must be lower-cased first.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
}

// Whether `word` stands in `text` as a word of its own (not inside "codex").
bool contains_word(std::string_view text, std::string_view word) {
  // A hit inside a longer word does not end the search. In "codex cod" the hit at 0 fails because
  // "e" follows it; the next, at 6, has a space before it and the end of the text after it, so it
  // counts.
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !is_word_byte(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool ends = end == text.size() || !is_word_byte(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

bool has_rto_tag(const std::vector<std::string>& tags, const OrderSettings& settings) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
    // The whole tag must match: " rto " equals the setting "RTO", while "rto-risk" does not.
    const std::string lowered = lower_ascii(trim_white_space(tag));
    return std::any_of(settings.rto_tags.begin(), settings.rto_tags.end(),
                       [&](const std::string& rto) { return lower_ascii(rto) == lowered; });
  });
}

void take_fulfilment_status(OrderRow& row, std::string_view status) {
  const std::string lowered = lower_ascii(status);
  if (lowered == "delivered") row.delivered_reported = true;
  // A courier's failed attempt that ends the shipment: the parcel goes back.
  if (lowered == "failure") row.failure_reported = true;
  // A fulfilment cancelled or not yet under way ships nothing.
  if (!lowered.empty()) row.fulfilled = true;
}

std::optional<std::string> time_text(std::optional<std::int64_t> seconds) {
  if (!seconds) return std::nullopt;
  return format_rfc3339(SystemTime(std::chrono::seconds(*seconds)));
}

}  // namespace

std::string_view outcome_name(OrderOutcome outcome) {
  for (const auto& [value, name] : kOutcomeNames) {
    if (value == outcome) return name;
  }
  return "open";
}

std::optional<OrderOutcome> outcome_named(std::string_view name) {
  for (const auto& [value, text] : kOutcomeNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

bool is_cod_order(const std::vector<std::string>& gateways, const OrderSettings& settings) {
  return std::any_of(gateways.begin(), gateways.end(), [&](const std::string& gateway) {
    const std::string lowered = lower_ascii(gateway);
    if (contains_word(lowered, "cash on delivery") || contains_word(lowered, "cod")) return true;
    return std::any_of(settings.cod_gateways.begin(), settings.cod_gateways.end(),
                       [&](const std::string& own) { return lower_ascii(own) == lowered; });
  });
}

std::string customer_key(std::string_view phone, std::string_view email) {
  // The phone wins over the e-mail, so a customer who gives a usable phone on one order and only
  // an e-mail on another gets two keys.
  if (std::optional<std::string> digits = whatsapp_digits(phone)) return *digits;
  return lower_ascii(trim_white_space(email));
}

std::string_view order_id_of(const OrderEvent& event) {
  // The view points into the event's own string and must not outlive the event.
  return std::visit(
      [](const auto& e) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, ShopOrder>) {
          return e.id;
        } else {
          return e.order_id;
        }
      },
      event);
}

std::optional<OrderRow> apply_order_event(const std::optional<OrderRow>& kept,
                                          const OrderEvent& event, const OrderSettings& settings,
                                          std::int64_t now) {
  OrderRow row;
  if (kept) {
    // Starting from the whole kept row carries over what no event sets, such as the score.
    row = *kept;
  } else {
    row.order.id = std::string(order_id_of(event));
  }
  if (const auto* order = std::get_if<ShopOrder>(&event)) {
    // Shopify promises no order of deliveries: older facts never overwrite newer ones, but
    // what they report (a tag, a cancellation, a shipment) still counts.
    const bool older = row.seen_order && order->updated_at && row.order.updated_at &&
                       *order->updated_at < *row.order.updated_at;
    // An equal or missing updated_at does not make an order older, so its facts replace the kept
    // ones.
    if (!older) {
      row.order = *order;
      row.seen_order = true;
      row.cod = is_cod_order(order->gateways, settings);
      row.customer_key = customer_key(order->phone, order->email);
    }
    row.fulfilled = row.fulfilled || order->fulfilled;
    row.delivered_reported = row.delivered_reported || order->delivered_reported;
    row.failure_reported = row.failure_reported || order->failure_reported;
    row.rto_tagged = row.rto_tagged || has_rto_tag(order->tags, settings);
    if (order->cancelled_at) {
      // The fulfilled flag was merged above, so one body that is both shipped and cancelled counts
      // as a return. Only the first cancellation decides: if the order was unshipped then, a later
      // shipment or repeated cancellation leaves this flag off.
      if (!row.cancelled && row.fulfilled) row.cancelled_after_fulfilment = true;
      row.cancelled = true;
    }
  } else if (const auto* news = std::get_if<FulfillmentNews>(&event)) {
    take_fulfilment_status(row, news->status);
  } else {
    const auto& reported = std::get<ReportedOutcome>(event);
    if (reported.outcome == OrderOutcome::rto) row.failure_reported = true;
    if (reported.outcome == OrderOutcome::delivered) row.delivered_reported = true;
    row.fulfilled = true;
  }
  row.last_seen = now;
  row = settled(std::move(row), now, settings.settle_after_seconds);
  if (kept) {
    // last_seen differs on almost every delivery, so it is levelled before comparing. A repeated
    // event can still yield a row when the time passed since has changed the outcome.
    OrderRow same = row;
    same.last_seen = kept->last_seen;
    if (same == *kept) return std::nullopt;
  }
  return row;
}

OrderOutcome outcome_of(const OrderRow& row, std::int64_t now, std::int64_t settle_after_seconds) {
  // Signs of a return come first, so a failure outweighs a delivery reported before or after it.
  if (row.failure_reported || row.rto_tagged || row.cancelled_after_fulfilment) {
    return OrderOutcome::rto;
  }
  if (row.cancelled) return OrderOutcome::cancelled;
  if (row.delivered_reported) return OrderOutcome::delivered;
  // Couriers often never tell the store: a shipment that came back would have by now.
  if (row.fulfilled && row.seen_order && now - row.order.created_at >= settle_after_seconds) {
    // By default an order created at second 1,000,000 settles at 3,592,000, that second included.
    // Without the seen_order test, a row still waiting for its order would have created_at 0 and
    // settle at once.
    return OrderOutcome::delivered;
  }
  return OrderOutcome::open;
}

OrderRow settled(OrderRow row, std::int64_t now, std::int64_t settle_after_seconds) {
  const OrderOutcome outcome = outcome_of(row, now, settle_after_seconds);
  // outcome_at is when the change was worked out here, not when the courier acted. It stays empty
  // on a new row that is still open, and a recalculation with the same result keeps the earlier
  // time.
  if (outcome != row.outcome) {
    row.outcome = outcome;
    row.outcome_at = now;
  }
  return row;
}

void write_order_row(JsonWriter& out, const OrderRow& row) {
  const ShopOrder& o = row.order;
  out.begin_object();
  out.member("id", o.id);
  out.member("name", o.name);
  out.key("created_at");
  // Until the order itself has come, created_at is only the default 0, which would print as a date
  // in 1970.
  if (const auto created = time_text(row.seen_order ? std::optional(o.created_at) : std::nullopt)) {
    out.string(*created);
  } else {
    out.null();
  }
  out.member("currency", o.currency);
  out.member("total_price", money_text(o.total));
  out.member("total_discounts", money_text(o.discounts));
  out.member("cod", row.cod);
  out.key("gateways");
  out.begin_array();
  for (const std::string& gateway : o.gateways) out.string(gateway);
  out.end_array();
  out.member("customer_name", o.customer_name);
  out.member("phone", o.phone);
  out.member("pincode", o.pincode);
  out.member("city", o.city);
  out.member("state", o.province);
  out.member("items", std::uint64_t{o.items});
  out.key("tags");
  out.begin_array();
  for (const std::string& tag : o.tags) out.string(tag);
  out.end_array();
  out.member("outcome", outcome_name(row.outcome));
  out.key("outcome_at");
  if (const auto at = time_text(row.outcome_at)) {
    out.string(*at);
  } else {
    out.null();
  }
  rto_internal::write_score_members(out, row.score, /*with_message=*/false);
  out.end_object();
}

}  // namespace vantorell

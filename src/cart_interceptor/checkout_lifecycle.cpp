/*
 * Moves a checkout's row from state to state and writes rows and figures as JSON. The functions
 * that apply a payload, an order or a deletion work on a copy of the kept row and return it, or
 * return nothing when the kept row should stand. A payload is scored once, in apply_checkout, and
 * the result stays in the row, so listings and assessments read it without scoring again. The
 * recovery link and message are not stored: checkout_recovery builds them from the row at each
 * call. Nothing here reads the clock or keeps state between calls; the caller passes the time in.
 */
#include "cart_interceptor/checkout_lifecycle.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/unicode.h"
#include "cart_interceptor/recovery.h"
#include "cart_interceptor/scorer.h"

namespace vantorell {
namespace {

// One table serves both directions, so a name written by checkout_state_name reads back as the
// same state. A new state needs a row here and a larger array size, or it would be named "open".
constexpr std::array<std::pair<CheckoutState, std::string_view>, 7> kStateNames{{
    {CheckoutState::open, "open"},
    {CheckoutState::abandoned, "abandoned"},
    {CheckoutState::converted, "converted"},
    {CheckoutState::recovered, "recovered"},
    {CheckoutState::closed, "closed"},
    {CheckoutState::early_order, "early_order"},
    {CheckoutState::early_deletion, "early_deletion"},
}};

// Completed before it was abandoned: the abandonment was only a late delivery's doing.
bool completed_before_abandoned(const CheckoutRow& row, std::optional<std::int64_t> completed_at) {
  // Both times must be known, and the comparison is strict: with abandoned_at 5000, a completion
  // at 4990 gives true, while one at 5000 or one without a time gives false and so counts as a
  // recovery.
  return completed_at && row.abandoned_at && *completed_at < *row.abandoned_at;
}

// The abandonment undone: converted, and no longer among the abandoned the rate counts.
void convert_instead(CheckoutRow& row) {
  row.state = CheckoutState::converted;
  row.abandoned_at.reset();
  row.recovered_total.reset();
}

void write_text_or_null(JsonWriter& out, std::string_view name,
                        const std::optional<std::string>& text) {
  // The key is written in either case, so a reader finds null and not a missing member.
  out.key(name);
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void write_time(JsonWriter& out, std::string_view name, std::optional<std::int64_t> seconds) {
  write_text_or_null(out, name,
                     seconds
                         ? std::optional(format_rfc3339(SystemTime(std::chrono::seconds(*seconds))))
                         : std::nullopt);
}

// A share as a fraction from 0 to 1; 0 of nothing is 0.
double share(std::uint64_t part, std::uint64_t whole) {
  // The casts come before the division, since 3 / 4 in integers would give 0 and not 0.75.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

std::string_view checkout_state_name(CheckoutState state) {
  for (const auto& [value, name] : kStateNames) {
    if (value == state) return name;
  }
  // Reached only by a value that the table does not hold.
  return "open";
}

std::optional<CheckoutState> stored_checkout_state(std::string_view name) {
  for (const auto& [value, state_name] : kStateNames) {
    if (state_name == name) return value;
  }
  return std::nullopt;
}

std::optional<CheckoutState> checkout_state_named(std::string_view name) {
  const std::optional<CheckoutState> state = stored_checkout_state(name);
  // An early state's name is answered like an unknown one, so a caller cannot tell the two apart.
  if (state && is_early(*state)) return std::nullopt;
  return state;
}

bool is_early(CheckoutState state) {
  return state == CheckoutState::early_order || state == CheckoutState::early_deletion;
}

std::optional<CheckoutRow> apply_checkout(const std::optional<CheckoutRow>& kept,
                                          const CheckoutFacts& facts, std::int64_t now) {
  // Tested before the time stamps, so that even a newer payload cannot reopen a deleted checkout.
  if (kept &&
      (kept->state == CheckoutState::closed || kept->state == CheckoutState::early_deletion)) {
    return std::nullopt;
  }
  // Shopify does not promise the order of deliveries: an update it sent before the one
  // applied must not undo it. Equal stamps apply (a retry carries the same data).
  if (kept && kept->updated_at && facts.updated_at && *facts.updated_at < *kept->updated_at) {
    // With 200 kept, a payload stamped 150 stops here, while one stamped 200 goes on. If either
    // side has no stamp the payload applies, as it does to an early order's row, which is made
    // without one.
    return std::nullopt;
  }
  // Starting from the kept row carries over what a payload does not set, such as abandoned_at and
  // recovered_total. With nothing kept, the defaults give an open row in kDefaultCurrency.
  CheckoutRow row = kept.value_or(CheckoutRow{});
  // A checkout is scored as it stands: a phone not typed yet is not a wrong one.
  ShopifyAbandonedCartPayload cart = facts.cart;
  // Only the copy made for scoring is changed; the row below still takes the phone as it was sent.
  if (trim_white_space(cart.phone).empty()) cart.phone.clear();
  const RiskAssessment assessment = score_cart(cart, {.absent_phone_is_invalid = false});
  // The token can change here: a row that an early order keyed as "cart:" and its cart token takes
  // the checkout's own token, so the returned row's key may differ from that of the kept one.
  row.token = facts.token;
  // Ids, currency, recovery URL and store times keep their earlier value when the payload has
  // none. Contact fields, total and gateway are overwritten even by empty ones, so that they match
  // the latest payload.
  if (!facts.checkout_id.empty()) row.checkout_id = facts.checkout_id;
  if (!facts.cart_token.empty()) row.cart_token = facts.cart_token;
  row.customer_name = facts.cart.customer_name;
  row.phone = facts.cart.phone;
  row.email = facts.cart.email;
  row.city = facts.cart.shipping_city;
  row.pincode = facts.cart.shipping_pincode;
  row.total_price = facts.total_price;
  if (!facts.currency.empty()) row.currency = facts.currency;
  row.gateway = facts.cart.payment_gateway;
  row.risk_score_pct = assessment.risk_score_pct;
  row.risk_category = assessment.risk_category;
  row.reasons = assessment.reasons;
  row.recommended_action = assessment.recommended_action;
  if (!facts.abandoned_checkout_url.empty())
    row.abandoned_checkout_url = facts.abandoned_checkout_url;
  if (facts.created_at) row.created_at = facts.created_at;
  if (facts.updated_at) row.updated_at = facts.updated_at;
  row.marketing_consent = facts.marketing_consent;
  // Restarts the delay that is_overdue measures. An abandoned row stays abandoned, because an
  // update without a completion does not reopen it.
  row.last_seen = now;
  // Its order came first: the checkout is a sale from the start, never abandoned.
  if (row.state == CheckoutState::early_order) row.state = CheckoutState::converted;
  // Only the first completion counts, so a repeated delivery changes neither the time nor the
  // state. An early order's row already has its completion time from early_order_row and skips
  // this block.
  if (facts.completed_at && !row.completed_at) {
    row.completed_at = facts.completed_at;
    if (row.state == CheckoutState::open) row.state = CheckoutState::converted;
    if (row.state == CheckoutState::abandoned) {
      if (completed_before_abandoned(row, facts.completed_at)) {
        convert_instead(row);
      } else {
        // recovered_total stays unset, which lets apply_order accept the order later and fill in
        // the amount.
        row.state = CheckoutState::recovered;
      }
    }
  }
  return row;
}

std::optional<CheckoutRow> apply_order(const CheckoutRow& kept, const OrderFacts& order,
                                       std::int64_t now) {
  CheckoutRow row = kept;
  switch (kept.state) {
    case CheckoutState::closed:
      return std::nullopt;
    case CheckoutState::open:
      // The order's total is not copied, as recovered_total is kept for rows that had been
      // abandoned.
      row.state = CheckoutState::converted;
      break;
    case CheckoutState::abandoned:
      if (completed_before_abandoned(kept, order.created_at)) {
        convert_instead(row);
        // The order's time is certainly set here, because completed_before_abandoned is false
        // without it. It replaces any completion time the row had.
        row.completed_at = order.created_at;
      } else {
        row.state = CheckoutState::recovered;
        // The total also marks the order as seen: once it is set, the recovered case below turns a
        // second order away.
        row.recovered_total = order.total_price;
        row.recovered_currency = order.currency.empty() ? row.currency : order.currency;
      }
      break;
    case CheckoutState::recovered:
      // Completed by its checkout's own update first: the order brings the amount.
      if (kept.recovered_total) return std::nullopt;
      row.recovered_total = order.total_price;
      row.recovered_currency = order.currency.empty() ? row.currency : order.currency;
      break;
    case CheckoutState::converted:
    case CheckoutState::early_order:
    case CheckoutState::early_deletion:
      return std::nullopt;
  }
  // A completion time from the checkout's own update stands; an order without a time counts as
  // placed on arrival.
  if (!row.completed_at) row.completed_at = order.created_at.value_or(now);
  // This gateway is what is_cod reads from now on, so the order's choice overrides the checkout's.
  if (!order.gateway.empty()) row.gateway = order.gateway;
  return row;
}

std::optional<CheckoutRow> early_order_row(const OrderFacts& order, std::int64_t now) {
  CheckoutRow row;
  if (!order.checkout_token.empty()) {
    row.token = order.checkout_token;
  } else if (!order.cart_token.empty()) {
    // A cart token "abc" gives the key "cart:abc"; the prefix keeps it apart from a checkout token
    // with the same text.
    row.token = "cart:" + order.cart_token;
  } else {
    return std::nullopt;
  }
  row.cart_token = order.cart_token;
  row.state = CheckoutState::early_order;
  row.total_price = order.total_price;
  row.gateway = order.gateway;
  row.completed_at = order.created_at.value_or(now);
  row.last_seen = now;
  return row;
}

std::optional<CheckoutRow> early_deletion_row(const CheckoutDeletion& deletion, std::int64_t now) {
  CheckoutRow row;
  if (!deletion.token.empty()) {
    row.token = deletion.token;
  } else if (!deletion.checkout_id.empty()) {
    // An id "123" gives the key "id:123", which has to be looked up in that form when the checkout
    // arrives.
    row.token = "id:" + deletion.checkout_id;
  } else {
    return std::nullopt;
  }
  row.checkout_id = deletion.checkout_id;
  row.state = CheckoutState::early_deletion;
  row.last_seen = now;
  return row;
}

std::optional<CheckoutRow> close_checkout(const CheckoutRow& kept) {
  if (kept.state != CheckoutState::open && kept.state != CheckoutState::abandoned) {
    return std::nullopt;
  }
  CheckoutRow row = kept;
  // abandoned_at is left as it is, so a closed row still shows that it had been abandoned.
  row.state = CheckoutState::closed;
  return row;
}

bool is_overdue(const CheckoutRow& row, std::int64_t now, std::int64_t abandon_after_seconds) {
  // With a delay of 3600 and last_seen at 1000, the row is overdue from 4600 on, but not at 4599.
  return row.state == CheckoutState::open && now - row.last_seen >= abandon_after_seconds;
}

CheckoutRow abandon_checkout(CheckoutRow row, std::int64_t now) {
  // The earlier state is not checked, and a converted or closed row would lose its outcome here,
  // so is_overdue has to be asked first.
  row.state = CheckoutState::abandoned;
  row.abandoned_at = now;
  return row;
}

bool is_cod(const CheckoutRow& row) { return is_cod_gateway(row.gateway); }

bool is_high_risk(const CheckoutRow& row) {
  // Only the category is filled in, which is enough as long as the overload called here judges by
  // nothing else.
  RiskAssessment assessment;
  assessment.risk_category = row.risk_category;
  return is_high_risk(assessment);
}

CheckoutRecovery checkout_recovery(const CheckoutRow& row, std::string_view discount_code) {
  CheckoutRecovery recovery;
  recovery.link = recovery_link(row.abandoned_checkout_url, discount_code);
  // A buyer who already chose to pay online is not promised a prepaid discount.
  const bool chose_prepaid = !row.gateway.empty() && !is_cod(row);
  // The message mentions the discount only if there is a code, a link to carry it, and a gateway
  // that is cash on delivery or not chosen yet. The message must be built before the WhatsApp
  // link, which contains it.
  recovery.message =
      checkout_recovery_message(row.customer_name, recovery.link,
                                !discount_code.empty() && !recovery.link.empty() && !chose_prepaid);
  if (const std::optional<std::string> digits = whatsapp_digits(row.phone)) {
    recovery.whatsapp_link = whatsapp_link(*digits, recovery.message);
  }
  return recovery;
}

RiskAssessment checkout_assessment(const CheckoutRow& row, std::string_view discount_code) {
  // checkout_id receives the row's token, which is its key, and not row.checkout_id, which is
  // empty when the payload had no id.
  return RiskAssessment{
      .checkout_id = row.token,
      .risk_score_pct = row.risk_score_pct,
      .risk_category = row.risk_category,
      .reasons = row.reasons,
      .recommended_action = row.recommended_action,
      .whatsapp_recovery_message = checkout_recovery(row, discount_code).message,
  };
}

void write_checkout_row(JsonWriter& out, const CheckoutRow& row, std::string_view discount_code,
                        const std::optional<LearnedCheckoutScore>& learned, bool opted_out) {
  const CheckoutRecovery recovery = checkout_recovery(row, discount_code);
  // A link would have the merchant send by hand what the buyer asked not to get.
  const std::optional<std::string> whatsapp_link =
      opted_out ? std::nullopt : recovery.whatsapp_link;
  out.begin_object();
  out.member("token", row.token);
  out.member("state", checkout_state_name(row.state));
  out.member("customer_name", row.customer_name);
  out.member("phone", row.phone);
  out.member("email", row.email);
  out.member("city", row.city);
  out.member("pincode", row.pincode);
  out.member("total_price", money_text(row.total_price));
  out.member("currency", row.currency);
  out.member("gateway", row.gateway);
  // Shopify names the gateway only once the shopper has chosen one.
  out.member("payment", row.gateway.empty() ? "unknown" : is_cod(row) ? "cod" : "prepaid");
  out.member("risk_score_pct", row.risk_score_pct);
  out.member("risk_category", row.risk_category);
  out.member("recommended_action", row.recommended_action);
  out.key("learned");
  if (learned) {
    out.begin_object();
    out.member("rto_risk", learned->rto_risk);
    out.member("band", learned->band);
    out.end_object();
  } else {
    out.null();
  }
  write_text_or_null(out, "recovery_url",
                     recovery.link.empty() ? std::nullopt : std::optional(recovery.link));
  write_text_or_null(out, "whatsapp_link", whatsapp_link);
  out.member("opted_out", opted_out);
  // Tests the recovery's own link and not the local one, which is also empty after an opt-out: a
  // buyer who opted out but has a reachable phone is not reported as unreachable.
  out.member("unreachable", !recovery.whatsapp_link && row.email.empty());
  write_time(out, "created_at", row.created_at);
  write_time(out, "updated_at", row.updated_at);
  write_time(out, "abandoned_at", row.abandoned_at);
  write_time(out, "completed_at", row.completed_at);
  out.end_object();
}

void write_checkout_list(JsonWriter& out, const CheckoutList& list) {
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    // The two side vectors may be empty or shorter than the rows; the index checks then give a
    // null learned score and false for opted_out.
    write_checkout_row(out, list.rows[i], list.discount_code,
                       i < list.learned.size() ? std::optional(list.learned[i]) : std::nullopt,
                       i < list.opted_out.size() && list.opted_out[i]);
  }
  out.end_array();
  out.end_object();
}

void write_recovery_analytics(JsonWriter& out, const RecoveryAnalytics& analytics) {
  out.begin_object();
  out.member("checkouts_seen", analytics.checkouts_seen);
  out.member("open", analytics.open);
  out.member("abandoned", analytics.abandoned);
  out.member("converted", analytics.converted);
  out.member("recovered", analytics.recovered);
  out.member("closed", analytics.closed);
  // Uses the counts over all time, not the current ones written above: 3 recovered of 12 ever
  // abandoned gives 0.25. The COD share below is taken over the rows abandoned now.
  out.member("recovery_rate", share(analytics.ever_recovered, analytics.ever_abandoned));
  // In the main currency (see RecoveryAnalytics): a single-currency store's whole figures.
  out.member("recovered_revenue", money_text(analytics.recovered_revenue));
  out.member("abandoned_value", money_text(analytics.abandoned_value));
  out.member("cod_share_of_abandoned", share(analytics.abandoned_cod, analytics.abandoned));
  out.member("high_risk_abandoned", analytics.high_risk_abandoned);
  out.key("top_pincodes");
  out.begin_array();
  for (const RecoveryAnalytics::Pincode& pincode : analytics.top_pincodes) {
    out.begin_object();
    out.member("pincode", pincode.pincode);
    out.member("count", pincode.count);
    out.member("value", money_text(pincode.value));
    out.end_object();
  }
  out.end_array();
  out.member("currency", analytics.currency);
  // Writes one object with a member per currency, in the map's sorted order, and an empty object
  // when there are no sums. Each sequence step uses it again for its revenue.
  const auto by_currency = [&out](std::string_view name,
                                  const std::map<std::string, MoneySum>& sums) {
    out.key(name);
    out.begin_object();
    for (const auto& [currency, sum] : sums) out.member(currency, money_text(sum));
    out.end_object();
  };
  by_currency("recovered_revenue_by_currency", analytics.recovered_revenue_by_currency);
  by_currency("abandoned_value_by_currency", analytics.abandoned_value_by_currency);
  by_currency("order_totals_by_currency", analytics.order_totals_by_currency);
  out.key("sequence");
  out.begin_array();
  for (const RecoveryAnalytics::SequenceStep& step : analytics.sequence) {
    out.begin_object();
    // The cast expects a step number of zero or more; a negative one would wrap to a huge value.
    out.member("step", static_cast<std::uint64_t>(step.step));
    out.member("template", step.template_name);
    out.member("planned", step.planned);
    out.member("sent", step.sent);
    out.member("delivered", step.delivered);
    out.member("read", step.read);
    out.member("failed", step.failed);
    out.member("cancelled", step.cancelled);
    out.member("skipped", step.skipped);
    out.member("recovered", step.recovered);
    by_currency("revenue", step.revenue);
    out.member("opted_out", step.opted_out);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace vantorell

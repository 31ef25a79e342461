/*
 * Scores carts, passes checkout events to the ledger and turns what is stored into lists and JSON.
 * The ledger holds the state; settings are read afresh when a call or callback needs them, so a
 * change of discount code shows in the next answer. Work that answers a webhook ends in a callback
 * once the ledger has stored it, while evaluate_cart waits for that callback. The listing methods
 * join stored rows with opt-outs from the messaging side and, once a model has learned, with its
 * risk score.
 */
#include "engine/checkouts.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "cart_interceptor/recovery.h"
#include "cart_interceptor/scorer.h"

namespace vantorell {
namespace {

// A checkout as the order it would become if the buyer chose cash on delivery: the question
// the COD guard asks of it. A checkout has at least one unit; its time is when it was made.
OrderRow checkout_as_cod_order(const CheckoutRow& checkout) {
  OrderRow row;
  row.order.id = checkout.token;
  // Falls back to the time the checkout was last seen when its creation time is unknown, so the
  // order is always dated.
  row.order.created_at = checkout.created_at.value_or(checkout.last_seen);
  row.order.total = checkout.total_price;
  row.order.gateways = {"Cash on Delivery (COD)"};
  row.order.customer_name = checkout.customer_name;
  row.order.phone = checkout.phone;
  row.order.email = checkout.email;
  row.order.pincode = checkout.pincode;
  row.order.city = checkout.city;
  // A fixed 1, whatever the cart holds, as the row built here carries no real count.
  row.order.items = 1;
  // Both flags are set by hand because no order event ever filled this row; they present it as an
  // order that was seen and is paid on delivery.
  row.seen_order = true;
  row.cod = true;
  row.customer_key = customer_key(checkout.phone, checkout.email);
  return row;
}

}  // namespace

Checkouts::Checkouts(Ledger& ledger, const EngineSettings& settings, const Orders& orders,
                     const WhatsAppMessaging& whatsapp)
    : ledger_(ledger), settings_(settings), orders_(orders), whatsapp_(whatsapp) {}

// Turns the ledger's callback into a blocking call: the promise is fulfilled by the callback, and
// the method waits on its future. It must not be called from the thread that runs such callbacks,
// which would then wait for itself. The assessment is returned only once stored.
StoreResult<RiskAssessment> Checkouts::evaluate_cart(const ShopifyAbandonedCartPayload& payload) {
  RiskAssessment assessment = score_cart(payload);
  std::promise<StoreResult<std::string>> stored;
  // The assessment is copied in, as it is still needed for the return. There is no webhook behind
  // this call, hence the empty delivery id and answer.
  ledger_.record_assessment(
      {.assessment = assessment, .delivery_id = {}, .answer = {}},
      [&stored](StoreResult<std::string> result) { stored.set_value(std::move(result)); });
  const StoreResult<std::string> result = stored.get_future().get();
  if (!result) return result.failure();
  return assessment;
}

// Scores the cart exactly as evaluate_cart does but records nothing, so the figures of
// interceptor_stats do not move.
StoreResult<RiskAssessment> Checkouts::assess_cart(
    const ShopifyAbandonedCartPayload& payload) const {
  return score_cart(payload);
}

void Checkouts::answer_delivery(const ShopifyAbandonedCartPayload& payload, std::string delivery_id,
                                Ledger::AnswerDone done) {
  RiskAssessment assessment = score_cart(payload);
  // Written out before the assessment is moved into the record. The text is stored with the
  // delivery id, so a repeated delivery can be given the same answer.
  std::string answer = write_assessment_compact(assessment);
  ledger_.record_assessment({.assessment = std::move(assessment),
                             .delivery_id = std::move(delivery_id),
                             .answer = std::move(answer)},
                            std::move(done));
}

StoreResult<AssessmentPage> Checkouts::assessments(std::size_t limit,
                                                   std::optional<std::uint64_t> before) const {
  return ledger_.assessments(limit, before);
}

InterceptorStats Checkouts::interceptor_stats() const {
  // Asks for the recent assessments explicitly, since they are handed on below along with the two
  // totals.
  LedgerFigures recorded = ledger_.figures(WithRecent::yes);
  InterceptorStats stats;
  stats.total_abandoned_carts_intercepted = recorded.total_abandoned_carts_intercepted;
  stats.high_risk_cod_blocked = recorded.high_risk_cod_blocked;
  stats.recent_assessments = std::move(recorded.recent_assessments);
  return stats;
}

void Checkouts::receive_event(CheckoutEvent event, std::string delivery_id,
                              std::int64_t received_at, Ledger::AnswerDone done) {
  // Read now, because the event is moved into the ledger call below and the callback can no longer
  // inspect it.
  const bool answers_assessment = std::holds_alternative<CheckoutFacts>(event);
  // Kept apart from the ids of the suite's own deliveries, whose remembered answers they
  // would otherwise be taken for.
  if (!delivery_id.empty()) delivery_id.insert(0, "checkout-event:");
  ledger_.apply_checkout_event({.event = std::move(event),
                                .delivery_id = std::move(delivery_id),
                                .received_at = received_at},
                               [this, answers_assessment, done = std::move(done)](
                                   StoreResult<std::optional<CheckoutRow>> stored) {
                                 // Three results: a failure is passed on; an event of another
                                 // kind, or one that yields no row, gets the plain
                                 // acknowledgement; checkout facts with a stored row get that
                                 // row's assessment, written with the discount code in force when
                                 // the callback runs.
                                 if (!stored) return done(stored.failure());
                                 if (!answers_assessment || !stored.value())
                                   return done(std::string(kDeliveryAcknowledged));
                                 done(write_assessment_compact(checkout_assessment(
                                     *stored.value(), settings_.checkout().discount_code)));
                               });
}

StoreResult<std::size_t> Checkouts::abandon_overdue() {
  const CheckoutSettings settings = settings_.checkout();
  // Holding the pointer keeps the sequence alive through the ledger call, even if the sender
  // settings are replaced meanwhile.
  const std::shared_ptr<const RecoverySenderSettings> sender = settings_.sender();
  // Static, so that the choice below is between two lasting vectors and passes a reference without
  // copying. Without a sender, overdue checkouts are still abandoned, with no message steps to
  // plan.
  static const std::vector<SequenceStep> kNoSequence;
  return ledger_.abandon_overdue(
      unix_seconds_now(), settings.abandon_after_seconds,
      [&settings](const CheckoutRow& row) {
        return checkout_assessment(row, settings.discount_code);
      },
      sender ? sender->sequence : kNoSequence);
}

StoreResult<std::size_t> Checkouts::prune(std::int64_t cutoff) {
  return ledger_.prune_checkouts(cutoff);
}

// Builds lists that run parallel to the rows: opted_out has one entry per row, and learned has
// either one per row or none. Whoever reads them pairs entries by position, so neither loop may
// skip a row.
StoreResult<CheckoutList> Checkouts::list(std::optional<CheckoutState> state,
                                          std::size_t limit) const {
  StoreResult<std::vector<CheckoutRow>> rows = ledger_.checkouts(state, limit);
  if (!rows) return rows.failure();
  CheckoutList list{.rows = std::move(rows.value()),
                    .discount_code = settings_.checkout().discount_code,
                    .learned = {},
                    .opted_out = {}};
  list.opted_out.reserve(list.rows.size());
  for (const CheckoutRow& checkout : list.rows) {
    const StoreResult<bool> stopped = whatsapp_.checkout_opted_out(checkout);
    // One failed lookup fails the whole list rather than showing a checkout with an unknown
    // opt-out as reachable.
    if (!stopped) return stopped.failure();
    list.opted_out.push_back(stopped.value());
  }
  const std::shared_ptr<const RtoModel> model = orders_.model();
  // Before the model has learned, learned stays empty, which is how a reader tells a missing score
  // from a low one.
  if (!model->learned()) return list;
  const ScoreOptions options{.rto_high = settings_.rto().rto_high, .discount_code = {}};
  list.learned.reserve(list.rows.size());
  for (const CheckoutRow& checkout : list.rows) {
    // The model scores orders, so each checkout is first recast as a cash-on-delivery order; the
    // band then follows the rto_high limit from the settings.
    const OrderScore score = model->score(checkout_as_cod_order(checkout), options);
    list.learned.push_back({.rto_risk = score.rto_risk, .band = score.band});
  }
  return list;
}

StoreResult<std::string> Checkouts::list_json(std::optional<CheckoutState> state,
                                              std::size_t limit) const {
  const StoreResult<CheckoutList> checkouts = list(state, limit);
  if (!checkouts) return checkouts.failure();
  JsonWriter out(JsonLayout::compact);
  write_checkout_list(out, checkouts.value());
  return out.take();
}

// Has three outcomes: a failure when the ledger cannot be read, an empty optional when no checkout
// has this token, and otherwise the JSON text.
StoreResult<std::optional<std::string>> Checkouts::checkout_json(const std::string& token) const {
  StoreResult<std::optional<CheckoutMessages>> found = ledger_.checkout_messages(token);
  if (!found) return found.failure();
  if (!found.value()) return std::optional<std::string>();
  const CheckoutMessages& messages = *found.value();
  JsonWriter out(JsonLayout::compact);
  // Writes an empty string as null, so that absent values look alike whether they were stored as
  // empty text or as no time at all.
  const auto text_or_null = [&out](std::string_view name, std::string_view text) {
    out.key(name);
    if (text.empty()) {
      out.null();
    } else {
      out.string(text);
    }
  };
  const auto time_text = [](std::int64_t seconds) {
    return format_rfc3339(SystemTime(std::chrono::seconds(seconds)));
  };
  out.begin_object();
  out.key("checkout");
  // The row as listed, its link with the code its next message carries: its own once made.
  const StoreResult<bool> stopped = whatsapp_.checkout_opted_out(messages.row);
  if (!stopped) return stopped.failure();
  // With no code of its own, the row is written with the general discount code, while the "code"
  // member after it is null; a reader can thus tell a code already made from the fallback.
  write_checkout_row(out, messages.row,
                     messages.code.empty() ? settings_.checkout().discount_code : messages.code,
                     std::nullopt, stopped.value());
  text_or_null("code", messages.code);
  out.key("messages");
  out.begin_array();
  for (const StepRecord& step : messages.steps) {
    out.begin_object();
    out.member("step", static_cast<std::uint64_t>(step.step));
    out.member("template", step.template_name);
    out.member("discount", step.discount);
    out.member("state", step_state_name(step.state));
    out.member("due_at", time_text(step.due_at));
    out.member("attempts", static_cast<std::uint64_t>(step.attempts));
    // An unsent step has no time; the empty string given in its place comes out as null.
    text_or_null("sent_at", step.sent_at ? time_text(*step.sent_at) : std::string());
    text_or_null("message_id", step.message_id);
    text_or_null("status", step.status);
    text_or_null("error", step.error);
    text_or_null("code", step.code);
    out.member("credited", step.credited);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return std::optional<std::string>(out.take());
}

// Merges the configured sequence into the ledger's figures, so that a step with no figures yet
// still shows up under its template name. Without sender settings, or on a failure, the ledger's
// result goes back unchanged.
StoreResult<RecoveryAnalytics> Checkouts::analytics() const {
  StoreResult<RecoveryAnalytics> figures = ledger_.recovery_analytics();
  const std::shared_ptr<const RecoverySenderSettings> sender = settings_.sender();
  if (!figures || !sender) return figures;
  std::vector<RecoveryAnalytics::SequenceStep>& steps = figures.value().sequence;
  // Relies on the ledger's steps being in ascending order and keeps them so. With three configured
  // templates and figures for steps 1 and 3, number 2 stops at step 3, does not match and is
  // inserted before it, giving 1, 2, 3. A stored step beyond the configured ones is left alone.
  for (std::size_t i = 0; i < sender->sequence.size(); ++i) {
    // Steps are numbered from 1, while the vector counts from 0.
    const int number = static_cast<int>(i + 1);
    const auto at = std::find_if(steps.begin(), steps.end(),
                                 [number](const auto& step) { return step.step >= number; });
    if (at != steps.end() && at->step == number) {
      // Keeps the step's figures and takes only the name from the current settings.
      at->template_name = sender->sequence[i].template_name;
      continue;
    }
    RecoveryAnalytics::SequenceStep step;
    step.step = number;
    step.template_name = sender->sequence[i].template_name;
    // Inserting can invalidate iterators into the vector, which is why each pass searches again
    // from the start.
    steps.insert(at, std::move(step));
  }
  return figures;
}

StoreResult<std::string> Checkouts::analytics_json() const {
  // The `this->` is needed: the local variable of the same name already hides the method within
  // its own initialiser.
  const StoreResult<RecoveryAnalytics> analytics = this->analytics();
  if (!analytics) return analytics.failure();
  JsonWriter out(JsonLayout::compact);
  write_recovery_analytics(out, analytics.value());
  return out.take();
}

}  // namespace vantorell

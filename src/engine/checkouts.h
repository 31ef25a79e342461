// Checkouts and their recovery: the carts scored (the assessments and their figures), the
// store's checkout events, abandonment, the checkouts as listed with their messages, and the
// recovery figures.
//
// Owned by the engine, over its ledger, settings, orders (a listed checkout is scored with the
// learned model, when there is one) and WhatsApp messaging (its stops), which all outlive it.
// Thread-safe, with no lock of its own: the ledger keeps the state. A cart is scored before
// it reaches the ledger; a checkout event's answer is written in the ledger's callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cart_interceptor/cart_interceptor.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "engine/engine_settings.h"
#include "engine/orders.h"
#include "engine/whatsapp_messaging.h"
#include "store/ledger.h"

namespace vantorell {

class Checkouts {
 public:
  Checkouts(Ledger& ledger, const EngineSettings& settings, const Orders& orders,
            const WhatsAppMessaging& whatsapp);

  // Scores the checkout (score_cart), then counts and keeps the assessment; returns it once
  // stored, or the failure (nothing counted).
  StoreResult<RiskAssessment> evaluate_cart(const ShopifyAbandonedCartPayload& payload);
  // Scores the checkout only: a what-if, neither counted nor kept. Never fails; the result
  // type matches evaluate_cart's so that callers can take either.
  StoreResult<RiskAssessment> assess_cart(const ShopifyAbandonedCartPayload& payload) const;
  // A webhook delivery: scored and kept once per non-empty delivery id. `done` gets the
  // answer (the assessment as compact JSON; for a repeated id, the first answer) once it is
  // stored, or the failure; it may run on another thread, or before this returns.
  void answer_delivery(const ShopifyAbandonedCartPayload& payload, std::string delivery_id,
                       Ledger::AnswerDone done);
  // Up to `limit` kept assessments, newest first, recorded before the cursor `before`.
  StoreResult<AssessmentPage> assessments(std::size_t limit,
                                          std::optional<std::uint64_t> before) const;
  InterceptorStats interceptor_stats() const;

  // A store's event about one of its checkouts, received at `received_at` (Unix seconds),
  // applied once per non-empty delivery id. `done` gets the answer once it is stored: for a
  // checkout, its assessment as it now stands (compact JSON, its message built with the
  // discount code), also when the delivery was stale or repeated; for an order or a deletion,
  // {"status":"ok"}. It may run on another thread, or before this returns.
  void receive_event(CheckoutEvent event, std::string delivery_id, std::int64_t received_at,
                     Ledger::AnswerDone done);
  // Abandons the open checkouts that waited abandon_after_seconds since their latest update
  // (planning the sender's sequence, once it sends); how many.
  StoreResult<std::size_t> abandon_overdue();
  // Removes the finished checkouts last changed before `cutoff` (Unix seconds), keeping every
  // figure; how many (see Ledger::prune_checkouts).
  StoreResult<std::size_t> prune(std::int64_t cutoff);

  // Up to `limit` checkouts, in `state` when given, the newest change first, with the
  // discount code their links carry.
  StoreResult<CheckoutList> list(std::optional<CheckoutState> state, std::size_t limit) const;
  // The same as {"items":[...]}.
  StoreResult<std::string> list_json(std::optional<CheckoutState> state, std::size_t limit) const;
  // The checkout with its messages (their statuses as Meta reported them) and its own code, as
  // JSON: the row as listed, then "code" (null when none was made) and "messages"; nothing when
  // the checkout is not kept.
  StoreResult<std::optional<std::string>> checkout_json(const std::string& token) const;

  // Every configured step of the sequence is shown, also before anything was planned for it.
  StoreResult<RecoveryAnalytics> analytics() const;
  StoreResult<std::string> analytics_json() const;  // the same as a JSON object

 private:
  Ledger& ledger_;
  const EngineSettings& settings_;
  const Orders& orders_;
  const WhatsAppMessaging& whatsapp_;
};

}  // namespace vantorell

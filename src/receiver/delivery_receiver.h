// The one receiver of a store's deliveries. A front end checks who sent a delivery (its
// signature, or the dashboard's own page) and hands it here as it came: this file alone
// knows the topics, maps each body and calls the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace vantorell {

// A delivery as it arrived. The views are read before the receive call returns.
struct Delivery {
  std::string_view topic;        // X-Shopify-Topic; empty when the sender named none
  std::string_view body;         // the body's bytes
  std::string_view event_id;     // X-Shopify-Event-Id: the same on every delivery of one event
  std::string_view webhook_id;   // X-Shopify-Webhook-Id: one delivery's own id
  std::int64_t received_at = 0;  // Unix seconds
  // False with a store file: the demo checkout an empty body stands for is scored and
  // answered but neither counted nor kept, since the file holds only a store's own data.
  bool keeps_demo = true;
};

// What became of a delivery.
struct DeliveryAnswer {
  enum class Outcome {
    stored,      // kept (or known already, or a topic left alone): `body` is the JSON answer
    refused,     // the body cannot be read for its topic: `body` is the message; nothing kept
    not_stored,  // it could not be kept now: `body` is the reason; the sender should retry
  };
  Outcome outcome = Outcome::stored;
  std::string body;
};
using DeliveryDone = std::function<void(DeliveryAnswer)>;

// A delivery to the store's webhook: dispatched on its topic through one table. Checkout
// and order topics follow the store's checkouts (applied once per event id, else webhook
// id), product topics keep the catalogue current; any other topic is answered
// {"status":"ok"} and left alone, so that the store does not retry it.
//
// `done` runs exactly once, possibly on the store's writer thread or before this returns.
void receive_store_delivery(SuiteEngine& engine, const Delivery& delivery, DeliveryDone done);

// A delivery to the abandoned-cart webhook: an empty body is the demo checkout (kept only
// when delivery.keeps_demo), this suite's
// own cart payload is scored once per webhook id, and Shopify's own checkout object follows
// its lifecycle as on the store's webhook (its topic, else as a checkout update). Any other
// body is refused with the suite reader's message. `done` as above.
void receive_cart_delivery(SuiteEngine& engine, const Delivery& delivery, DeliveryDone done);

// A delivery to the WhatsApp webhook (signed by Meta, see whatsapp/hub_signature.h): its
// message statuses and opt-outs (read_whatsapp_webhook) kept by the engine, answered
// {"status":"ok","statuses":S,"opt_outs":O,"ignored":I,"changed":C} once stored (C: the rows
// that changed, 0 for a delivery applied before). A body not of Meta's shape, or with more
// than kMaxWhatsAppUpdates updates, is refused with the reader's message and changes nothing.
// Only `body` and `received_at` are read. `done` as above.
void receive_whatsapp_delivery(SuiteEngine& engine, const Delivery& delivery, DeliveryDone done);

// A what-if for an order body as Shopify writes one (orders/create): its score with the
// active model, stored nowhere. `stored` with the score as JSON (see write_order_score), or
// `refused` with the message naming what could not be read.
DeliveryAnswer score_order_body(const SuiteEngine& engine, std::string_view body);

}  // namespace vantorell

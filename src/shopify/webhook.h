// The body of an abandoned-cart webhook: this suite's own cart payload, or Shopify's checkout
// object, turned into the checkout the engine scores. Front ends check who sent it (see
// webhook_signature.h) before they read it.
#pragma once

#include <string_view>
#include <variant>

#include "cart_interceptor/cart_records.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "json/json_reader.h"

namespace vantorell {

// A webhook body: the suite's own cart (or the demo one, for an empty body), or one of
// Shopify's own objects (a JSON object with "line_items": a checkout or an order).
using WebhookBody = std::variant<ShopifyAbandonedCartPayload, Json>;
// Fails, for a body that is neither, with the suite reader's message and position.
JsonResult<WebhookBody> read_webhook_body(std::string_view body);

// What a delivery of a topic that moves a checkout carries (see checkout_lifecycle.h): a
// checkout's facts, an order's, or a deletion. Which topic carries which is the receiver's.
enum class CheckoutTopic { checkout, order, deletion };
// The event a delivery of `topic` carries, or the message naming the piece refused.
JsonResult<CheckoutEvent> map_checkout_event(CheckoutTopic topic, const Json& body);
// The same from the body's text; a text that is not JSON fails with the reader's message
// and position.
JsonResult<CheckoutEvent> read_checkout_event(CheckoutTopic topic, std::string_view body);

// The checkout a webhook body describes:
// - an empty body: sample_cart_payload(), the demo trigger;
// - this suite's own payload (read_cart_payload);
// - else Shopify's checkout object (a JSON object with "line_items", map_shopify_checkout).
// A body that is neither fails with the suite reader's message and position, unless it is
// plainly a checkout, whose mapping message then says which piece was refused.
JsonResult<ShopifyAbandonedCartPayload> read_webhook_cart(std::string_view body);

// The checkout the webhook scores when it receives no body: a COD cart of 4999.0,
// "chk_sample_demo", stamped with the current time.
ShopifyAbandonedCartPayload sample_cart_payload();

}  // namespace vantorell

// The body of an abandoned-cart webhook: this suite's own cart payload, or Shopify's checkout
// object, turned into the checkout the engine scores. Front ends check who sent it (see
// webhook_signature.h) before they read it.
#pragma once

#include <string_view>

#include "cart_interceptor/cart_records.h"
#include "json/json_reader.h"

namespace vantorell {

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

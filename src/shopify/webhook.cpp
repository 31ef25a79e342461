#include "shopify/webhook.h"

#include "base/placeholders.h"
#include "cart_interceptor/recovery.h"
#include "shopify/shopify_checkout.h"

namespace vantorell {
JsonResult<WebhookBody> read_webhook_body(std::string_view body) {
  // Only a body that is really empty is the demo trigger: anything a sender put in it, white
  // space included, is read as a payload, so that a lost body can never pass for the demo.
  if (body.empty()) return WebhookBody(sample_cart_payload());
  // The strict reader goes first: it is the dashboard tester's form, and on a real checkout
  // it gives up at the first member of another type (Shopify writes money as text), long
  // before the end of the body.
  JsonResult<ShopifyAbandonedCartPayload> own = read_cart_payload(body);
  if (own) return WebhookBody(std::move(own.value()));
  JsonResult<Json> generic = read_json(body);
  if (generic && is_shopify_checkout(generic.value())) {
    return WebhookBody(std::move(generic.value()));
  }
  return JsonError{own.error().message_with_position()};
}

JsonResult<ShopifyAbandonedCartPayload> read_webhook_cart(std::string_view body) {
  JsonResult<WebhookBody> read = read_webhook_body(body);
  if (!read) return read.error();
  if (auto* own = std::get_if<ShopifyAbandonedCartPayload>(&read.value())) return std::move(*own);
  return map_shopify_checkout(std::get<Json>(read.value()));
}

JsonResult<CheckoutEvent> map_checkout_event(CheckoutTopic topic, const Json& body) {
  const auto as_event = [](auto read) -> JsonResult<CheckoutEvent> {
    if (!read) return read.error();
    return CheckoutEvent(std::move(read.value()));
  };
  switch (topic) {
    case CheckoutTopic::checkout:
      return as_event(map_checkout_facts(body));
    case CheckoutTopic::order:
      return as_event(map_order_facts(body));
    case CheckoutTopic::deletion:
      return as_event(map_checkout_deletion(body));
  }
  return JsonError{"unknown topic"};
}

JsonResult<CheckoutEvent> read_checkout_event(CheckoutTopic topic, std::string_view body) {
  const JsonResult<Json> json = read_json(body);
  if (!json) return JsonError{json.error().message_with_position()};
  return map_checkout_event(topic, json.value());
}

ShopifyAbandonedCartPayload sample_cart_payload() {
  return simulated_checkout({
      .checkout_id = "chk_sample_demo",
      .customer_name = "Demo Shopper",
      .phone = "+919876543210",
      .email = placeholders::kShopperEmail,
      .shipping_pincode = "110001",
      .shipping_city = "New Delhi",
      .product_id = "prod_101",
      .product_title = "Wireless Noise-Cancelling Headphones",
      .total = 4999.0,
      .gateway = "cod",
  });
}

}  // namespace vantorell

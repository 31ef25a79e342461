#include "shopify/webhook.h"

#include "base/placeholders.h"
#include "cart_interceptor/recovery.h"
#include "shopify/shopify_checkout.h"

namespace vantorell {
JsonResult<ShopifyAbandonedCartPayload> read_webhook_cart(std::string_view body) {
  // Only a body that is really empty is the demo trigger: anything a sender put in it, white
  // space included, is read as a payload, so that a lost body can never pass for the demo.
  if (body.empty()) return sample_cart_payload();
  // The strict reader goes first: it is the dashboard tester's form, and on a real checkout
  // it gives up at the first member of another type (Shopify writes money as text), long
  // before the end of the body.
  JsonResult<ShopifyAbandonedCartPayload> own = read_cart_payload(body);
  if (own) return own;
  const JsonResult<Json> generic = read_json(body);
  if (generic && is_shopify_checkout(generic.value())) {
    return map_shopify_checkout(generic.value());
  }
  return JsonError{own.error().message_with_position()};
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

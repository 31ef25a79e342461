/*
 * Turns an agent's loosely typed tool arguments into the checkout that the cart tool scores. Four
 * fields are read from the arguments through typed lookups, each handing back its default when the
 * member can't be used; the rest are fixed, so two calls can differ only in those four.
 */
#include "mcp/mcp_cart.h"

#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

// Absent and mistyped arguments alike fall back to the default: agents send loosely typed
// arguments, and the tool must still score something.
std::string_view string_argument(const Json& arguments, const char* name,
                                 std::string_view fallback) {
  if (!arguments.is_object()) return fallback;
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return fallback;
  // The view points into the string held by `arguments`, not at a copy, so it is good only while
  // that JSON lives unchanged.
  return it->get_ref<const std::string&>();
}

double number_argument(const Json& arguments, const char* name, double fallback) {
  if (!arguments.is_object()) return fallback;
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

}  // namespace

ShopifyAbandonedCartPayload mcp_cart_payload(const Json& arguments) {
  return simulated_checkout({
      .checkout_id = "chk_mcp_eval",
      .customer_name = string_argument(arguments, "customer_name", "Customer"),
      .phone = string_argument(arguments, "phone", "+919876543210"),
      .email = kMcpShopperEmail,
      .shipping_pincode = "110001",
      .shipping_city = "Delhi",
      .product_id = "prod_mcp",
      .product_title = "Sample Product Item",
      .total = number_argument(arguments, "total_price", 2999.0),
      .gateway = string_argument(arguments, "payment_gateway", "cod"),
  });
}

}  // namespace vantorell

// Winning an abandoned checkout back: the WhatsApp recovery message, and the simulated
// checkouts that the front ends' testers score.
#pragma once

#include <string>
#include <string_view>

#include "cart_interceptor/cart_records.h"

namespace vantorell {

// The WhatsApp recovery message with the prepaid-discount link; name and id verbatim.
std::string build_recovery_message(std::string_view customer_name, std::string_view checkout_id);

// A random version-4 UUID as 32 lower-case hexadecimal digits, no hyphens.
std::string random_uuid_v4_hex();

// What a front end's tester fills in; the views must outlive the call.
struct SimulatedCheckout {
  std::string checkout_id;
  std::string_view customer_name;
  std::string_view phone;
  std::string_view email;
  std::string_view shipping_pincode;
  std::string_view shipping_city;
  std::string_view product_id;
  std::string_view product_title;
  double total = 0.0;
  std::string_view gateway;
};

// A checkout of one line (quantity 1, priced at the total), abandoned now.
ShopifyAbandonedCartPayload simulated_checkout(const SimulatedCheckout& checkout);

}  // namespace vantorell

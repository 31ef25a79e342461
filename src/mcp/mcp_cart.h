// The MCP cart tool's arguments turned into the checkout it scores.
#pragma once

#include <string_view>

#include "cart_interceptor/cart_records.h"
#include "json/json_writer.h"

namespace vantorell {

// Shopper e-mail of the tool's simulated checkout (16 characters).
inline constexpr std::string_view kMcpShopperEmail = "mcp1@example.com";

// The tool's simulated checkout, "chk_mcp_eval": `customer_name`, `phone`, `payment_gateway`
// (texts) and `total_price` (a number). Absent and mistyped arguments alike take defaults
// ("Customer", "+919876543210", "cod", 2999); arguments that are not an object count as none.
ShopifyAbandonedCartPayload mcp_cart_payload(const Json& arguments);

}  // namespace vantorell

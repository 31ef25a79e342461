// Placeholder values that stand in for a real store. Each is defined here once.
#pragma once

#include <string_view>

namespace vantorell::placeholders {

// Default store domain of the snapshot commands, routes and tools (21 characters).
inline constexpr std::string_view kDefaultStoreDomain = "example.myshopify.com";
// Store host of the recovery link in every WhatsApp message (19 characters).
inline constexpr std::string_view kCheckoutHost = "store.myshopify.com";
// Content-delivery host of the demo catalogue's images.
inline constexpr std::string_view kImageCdnHost = "cdn.shopify.com";
// Shopper e-mail of simulated checkouts: cart-test, the webhook sample and the page (20).
inline constexpr std::string_view kShopperEmail = "customer@example.com";

static_assert(kDefaultStoreDomain.size() == 21);
static_assert(kCheckoutHost.size() == 19);
static_assert(kShopperEmail.size() == 20);

}  // namespace vantorell::placeholders

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/rand.h>

#include "cart_interceptor/cart_interceptor.h"
#include "base/clock.h"
#include "base/placeholders.h"

namespace vantorell {
namespace {

constexpr std::string_view kGreeting = "Hi ";
constexpr std::string_view kBody =
    "! We noticed you left items in your cart. Complete your order now and get an instant 10% "
    "prepaid discount: ";
constexpr std::string_view kDiscountCode = "TNFLABNKQ39";

constexpr std::string_view kShippingPincode = "110001";
constexpr std::string_view kShippingCity = "Delhi";

constexpr std::string_view kCartTestIdPrefix = "chk_test_";
constexpr std::string_view kCartTestPhone = "+919811223344";
constexpr std::string_view kCartTestProductId = "prod_001";
constexpr std::string_view kCartTestTitle = "Active Noise-Cancelling Wireless Headphones Pro";

constexpr std::string_view kMcpCheckoutId = "chk_mcp_eval";
constexpr std::string_view kMcpDefaultName = "Customer";
constexpr std::string_view kMcpDefaultPhone = "+919876543210";
constexpr double kMcpDefaultTotal = 2999.0;
constexpr std::string_view kMcpDefaultGateway = "cod";
constexpr std::string_view kMcpProductId = "prod_mcp";
constexpr std::string_view kMcpTitle = "Sample Product Item";

// A clock set before 1970 must not wrap into a far-future unsigned epoch.
std::uint64_t abandoned_epoch_now() {
  const std::int64_t seconds = unix_seconds_now();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

ShopifyAbandonedCartPayload simulated_payload(std::string checkout_id, std::string_view name,
                                              std::string_view phone, std::string_view email,
                                              std::string_view product_id, std::string_view title,
                                              double total, std::string_view gateway) {
  return ShopifyAbandonedCartPayload{
      .checkout_id = std::move(checkout_id),
      .customer_name = std::string(name),
      .phone = std::string(phone),
      .email = std::string(email),
      .shipping_pincode = std::string(kShippingPincode),
      .shipping_city = std::string(kShippingCity),
      .items = {ShopifyCartItem{.product_id = std::string(product_id),
                                .title = std::string(title),
                                .price = total,
                                .quantity = 1}},
      .total_price = total,
      .payment_gateway = std::string(gateway),
      .abandoned_epoch = abandoned_epoch_now(),
  };
}

// Absent and mistyped arguments alike fall back to the default: agents send loosely typed
// arguments, and the tool must still score something.
std::string_view string_argument(const Json& arguments, const char* name,
                                 std::string_view fallback) {
  if (!arguments.is_object()) return fallback;
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return fallback;
  return it->get_ref<const std::string&>();
}

double number_argument(const Json& arguments, const char* name, double fallback) {
  if (!arguments.is_object()) return fallback;
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

}  // namespace

std::string build_recovery_message(std::string_view customer_name, std::string_view checkout_id) {
  // Name and id are inserted verbatim (no trimming, escaping or URL encoding), so the link
  // names exactly the checkout the store sent.
  std::string message;
  message += kGreeting;
  message += customer_name;
  message += kBody;
  message += "https://";
  message += placeholders::kCheckoutHost;
  message += "/checkouts/";
  message += checkout_id;
  message += "/recover?discount=";
  message += kDiscountCode;
  return message;
}

std::string random_uuid_v4_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The id only has to differ between runs, not be secret, so a failing CSPRNG falls back
    // to the standard library's source rather than failing the command.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device() & 0xFFu);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0Fu];
  }
  return hex;
}

ShopifyAbandonedCartPayload cart_test_payload(std::string_view name, double price,
                                              std::string_view gateway) {
  return simulated_payload(std::string(kCartTestIdPrefix) + random_uuid_v4_hex(), name,
                           kCartTestPhone, placeholders::kShopperEmail, kCartTestProductId,
                           kCartTestTitle, price, gateway);
}

ShopifyAbandonedCartPayload mcp_cart_payload(const Json& arguments) {
  return simulated_payload(
      std::string(kMcpCheckoutId), string_argument(arguments, "customer_name", kMcpDefaultName),
      string_argument(arguments, "phone", kMcpDefaultPhone), placeholders::kMcpShopperEmail,
      kMcpProductId, kMcpTitle, number_argument(arguments, "total_price", kMcpDefaultTotal),
      string_argument(arguments, "payment_gateway", kMcpDefaultGateway));
}

}  // namespace vantorell

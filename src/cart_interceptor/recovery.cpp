#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/rand.h>

#include "base/clock.h"
#include "base/hex.h"
#include "base/placeholders.h"
#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

constexpr std::string_view kGreeting = "Hi ";
constexpr std::string_view kBody =
    "! We noticed you left items in your cart. Complete your order now and get an instant 10% "
    "prepaid discount: ";
constexpr std::string_view kDiscountCode = "TNFLABNKQ39";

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

  return lower_hex(bytes);
}

ShopifyAbandonedCartPayload simulated_checkout(const SimulatedCheckout& checkout) {
  // A clock set before 1970 must not wrap into a far-future unsigned epoch.
  const std::int64_t seconds = unix_seconds_now();
  return ShopifyAbandonedCartPayload{
      .checkout_id = checkout.checkout_id,
      .customer_name = std::string(checkout.customer_name),
      .phone = std::string(checkout.phone),
      .email = std::string(checkout.email),
      .shipping_pincode = std::string(checkout.shipping_pincode),
      .shipping_city = std::string(checkout.shipping_city),
      .items = {ShopifyCartItem{.product_id = std::string(checkout.product_id),
                                .title = std::string(checkout.product_title),
                                .price = checkout.total,
                                .quantity = 1}},
      .total_price = checkout.total,
      .payment_gateway = std::string(checkout.gateway),
      .abandoned_epoch = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds),
  };
}

}  // namespace vantorell

// Winning an abandoned checkout back: the WhatsApp recovery message, and the simulated
// checkouts that the front ends' testers score.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cart_interceptor/cart_records.h"

namespace vantorell {

// The WhatsApp recovery message with the prepaid-discount link; name and id as sent, less
// their control characters.
std::string build_recovery_message(std::string_view customer_name, std::string_view checkout_id);

// A Shopify checkout's recovery, with the merchant's own discount code (empty: none).
//
// The link: `abandoned_url` with "discount=CODE" added to its query (before any fragment),
// CODE percent-encoded; the plain URL without a code; empty unless the URL is an https link
// (is_https_link), so that the message then links nothing.
std::string recovery_link(std::string_view abandoned_url, std::string_view discount_code);
// The message: greets by name less its control characters ("there" without one) and links the
// recovery; it promises a discount only when there is a code.
std::string checkout_recovery_message(std::string_view customer_name, std::string_view link,
                                      bool with_discount);

// The phone as WhatsApp wants it: digits only, international form, no "+". An Indian mobile
// (ten digits, the first from 6 to 9, written bare or after 0 or 91) becomes 91 and its ten
// digits; a number written with "+" or "00" keeps its digits: ten after 91, else 8 to 15. Spaces,
// hyphens, dots and brackets are ignored; nothing for anything else (letters, too few digits).
std::optional<std::string> whatsapp_digits(std::string_view phone);

// "https://wa.me/DIGITS?text=MESSAGE", the message's UTF-8 bytes percent-encoded.
std::string whatsapp_link(std::string_view digits, std::string_view message);

// The text without control characters (U+0000 to U+001F, U+007F to U+009F): a name or id
// from a store is put into a message a customer reads, where they could forge lines.
std::string without_control_characters(std::string_view text);

// Whether `url` is "https://" (any case) and a host, with no blank or control byte anywhere.
bool is_https_link(std::string_view url);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);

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

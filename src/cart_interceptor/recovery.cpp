/*
 * Builds the messages and links that invite a shopper back to an unfinished checkout, and prepares
 * store data to go into them. The output of one step is the input of the next: a checked checkout
 * URL gains its discount code, the link ends the message, and the message is percent-encoded into
 * a WhatsApp link beside the normalised phone digits. Input that cannot be used gives an empty
 * string or no value instead of an exception, so callers have to test for it. No state is kept
 * between calls.
 */
#include <algorithm>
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
// Used by build_recovery_message only; recovery_link gets its code from the caller. It is appended
// without percent-encoding, so it may hold only characters that need none.
constexpr std::string_view kDiscountCode = "TNFLABNKQ39";

// Leaves bytes outside A to Z alone and ignores the locale, which is enough to compare a URL
// scheme.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string without_control_characters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // Both bytes go, this one through the extra step of the index: dropping only one would leave
      // broken UTF-8. C2 85 disappears, while C2 A0, a no-break space, is kept.
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept += text[i];
  }
  return kept;
}

bool is_https_link(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // At least one byte must follow the scheme, which also keeps the read of the host's first
  // character within the text.
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (ascii_lower(url[i]) != kScheme[i]) return false;
  }
  const char host_start = url[kScheme.size()];
  if (host_start == '/' || host_start == '?' || host_start == '#' || host_start == '@') {
    return false;
  }
  // Blanks and control bytes would end the link inside the message, or hide what follows.
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

std::string build_recovery_message(std::string_view customer_name, std::string_view checkout_id) {
  // Name and id are inserted verbatim (no trimming, escaping or URL encoding), so the link
  // names exactly the checkout the store sent.
  std::string message;
  message += kGreeting;
  message += without_control_characters(customer_name);
  message += kBody;
  message += "https://";
  message += placeholders::kCheckoutHost;
  message += "/checkouts/";
  message += without_control_characters(checkout_id);
  message += "/recover?discount=";
  message += kDiscountCode;
  return message;
}

std::string recovery_link(std::string_view abandoned_url, std::string_view discount_code) {
  // Anything but an https link (javascript:, data:, http:) would be sent in the shop's name.
  if (!is_https_link(abandoned_url)) return {};
  if (discount_code.empty()) return std::string(abandoned_url);
  // Without a fragment, find gives npos and min turns it into the length, so the tail appended at
  // the end is empty.
  const std::size_t fragment = std::min(abandoned_url.find('#'), abandoned_url.size());
  const std::string_view before = abandoned_url.substr(0, fragment);
  std::string link(before);
  // Only the part before the fragment is searched, since a question mark after # starts no query.
  // With code A B, "r?k=1#top" becomes "r?k=1&discount=A%20B#top", and "r?" becomes
  // "r?discount=A%20B" with no extra separator.
  if (before.find('?') == std::string_view::npos) {
    link += '?';
  } else if (!before.ends_with('?') && !before.ends_with('&')) {
    link += '&';
  }
  link += "discount=";
  link += percent_encode(discount_code);
  link += abandoned_url.substr(fragment);
  return link;
}

std::string checkout_recovery_message(std::string_view customer_name, std::string_view link,
                                      bool with_discount) {
  std::string message(kGreeting);
  // Cleaned before the test for emptiness, so a name made only of control characters is greeted as
  // "there" too.
  const std::string name = without_control_characters(customer_name);
  message += name.empty() ? std::string_view("there") : std::string_view(name);
  message += "! We noticed you left items in your cart.";
  // Without a link the discount flag is ignored, so no discount is promised that the shopper could
  // not reach.
  if (link.empty()) return message + " Complete your order on our store any time.";
  message += with_discount ? " Complete your order now and get your prepaid discount: "
                           : " Complete your order here: ";
  message += link;
  return message;
}

std::optional<std::string> whatsapp_digits(std::string_view phone) {
  std::string digits;
  bool international = false;
  for (std::size_t i = 0; i < phone.size(); ++i) {
    const char c = phone[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '+' && digits.empty() && !international) {
      // A plus sign counts once and only before the first digit; any later one falls to the next
      // branch and rejects the number.
      international = true;
    } else if (c != ' ' && c != '-' && c != '.' && c != '(' && c != ')') {
      return std::nullopt;
    }
  }
  if (!international && digits.starts_with("00")) {
    international = true;
    digits.erase(0, 2);
  }
  // The length is tested first, so front() is not called on an empty number.
  const auto indian_mobile = [](std::string_view ten) {
    return ten.size() == 10 && ten.front() >= '6' && ten.front() <= '9';
  };
  if (international) {
    // India's numbers are ten digits after its code: anything else after +91 is cut short.
    if (digits.starts_with("91")) return digits.size() == 12 ? std::optional(digits) : std::nullopt;
    return digits.size() >= 8 && digits.size() <= 15 ? std::optional(digits) : std::nullopt;
  }
  std::string_view local = digits;
  if (local.size() == 11 && local.starts_with('0')) local.remove_prefix(1);
  // Prefixes are removed by total length, not by their digits alone: a ten-digit mobile that
  // itself begins with 91 stays whole, while twelve digits beginning with 91 lose the country
  // code. Eleven digits after a leading 0 have already become ten here.
  if (local.size() == 12 && local.starts_with("91")) local.remove_prefix(2);
  if (!indian_mobile(local)) return std::nullopt;
  return "91" + std::string(local);
}

// The digits go in as they are, so pass what whatsapp_digits returned. The message must be encoded
// because an & or # of the link inside it would otherwise end the text parameter.
std::string whatsapp_link(std::string_view digits, std::string_view message) {
  return "https://wa.me/" + std::string(digits) + "?text=" + percent_encode(message);
}

std::string percent_encode(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // Where char is signed, a byte above 7F would be negative and the shift below would index
    // outside the table. The rupee sign, bytes E2 82 B9, becomes %E2%82%B9.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string random_uuid_v4_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The id only has to differ between runs, not be secret, so a failing CSPRNG falls back
    // to the standard library's source rather than failing the command.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device() & 0xFFu);
  }
  // Keeps the low four bits and forces the high ones, so A7 becomes 47; the next line likewise
  // turns FF into BF. Both must follow the random fill, which would overwrite them.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);  // RFC 4122 variant

  return lower_hex(bytes);
}

// Copies the views into owned strings, so the payload may outlive them. The single unit stays
// under the scorer's bulk limit, so a simulated checkout is judged by gateway, total and phone.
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

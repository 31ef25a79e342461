// Shopify's webhook signature: the X-Shopify-Hmac-Sha256 header carries the base64 of
// HMAC-SHA256 over the raw body bytes, keyed with the app's shared secret.
#pragma once

#include <string>
#include <string_view>

namespace vantorell {

// base64(HMAC-SHA256(secret, body)), 44 characters with padding.
std::string webhook_signature(std::string_view secret, std::string_view body);

// Whether `header_value` (already trimmed of surrounding blanks) is the signature of `body`.
// The comparison takes the same time wherever the texts differ, so a forger learns nothing
// from how long a refusal takes.
bool webhook_signature_matches(std::string_view secret, std::string_view body,
                               std::string_view header_value);

}  // namespace vantorell

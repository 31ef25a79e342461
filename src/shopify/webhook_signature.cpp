#include "shopify/webhook_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>

namespace vantorell {

std::string webhook_signature(std::string_view secret, std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // HMAC's key length is an int; a secret that long is not a secret anyone configures.
  const int key_size =
      secret.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(secret.size());
  HMAC(EVP_sha256(), secret.data(), key_size, reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), digest.data(), &digest_size);
  // Four output characters per three input bytes, plus the terminating zero.
  std::array<unsigned char, (EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(length));
}

bool webhook_signature_matches(std::string_view secret, std::string_view body,
                               std::string_view header_value) {
  const std::string expected = webhook_signature(secret, body);
  // Every signature has the same length, so comparing lengths first reveals nothing.
  if (header_value.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), header_value.data(), expected.size()) == 0;
}

}  // namespace vantorell

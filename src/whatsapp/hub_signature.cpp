/*
 * Checks two kinds of webhook request and keeps no state between calls. For a delivery, the
 * signature is computed afresh from the body and compared with the header's, so the body must be
 * passed byte for byte as received, before any parsing. For a subscription, the token is decoded
 * and compared by digest, and the challenge is vetted before an owned copy is returned. A refusal
 * is false or an empty optional and carries no reason.
 */
#include "whatsapp/hub_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <span>

#include "base/hex.h"

namespace vantorell {
namespace {

constexpr std::string_view kPrefix = "sha256=";

// Returns -1 for a character that is no hex digit, which form_decoded turns into a refusal.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query value as a form encodes it: "+" is a space, %XX a byte. Nothing when an escape is
// malformed.
std::optional<std::string> form_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
      // "%41" has size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a literal plus; skipping its digits below keeps them from
      // being read again as text.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// The challenge is tested undecoded, so one holding "%" or "+" is refused, and no markup character
// can be echoed to the caller.
bool is_challenge_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxHubChallengeBytes) return false;
  for (const char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::string hub_signature(std::string_view app_secret, std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // HMAC takes the key length as an int, so the size is clamped before narrowing; a plain cast
  // could turn negative.
  const int key_size = app_secret.size() > static_cast<std::size_t>(INT_MAX)
                           ? INT_MAX
                           : static_cast<int>(app_secret.size());
  HMAC(EVP_sha256(), app_secret.data(), key_size,
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data(),
       &digest_size);
  return std::string(kPrefix) + lower_hex(std::span(digest.data(), digest_size));
}

bool hub_signature_matches(std::string_view app_secret, std::string_view body,
                           std::string_view header_value) {
  // Anyone can compute an HMAC under an empty key, so an unset secret must refuse every delivery.
  if (app_secret.empty()) return false;
  const std::string expected = hub_signature(app_secret, body);
  // Every signature has the same length, so comparing lengths first reveals nothing.
  if (header_value.size() != expected.size()) return false;
  std::string sent(header_value);
  // Hex digits of either case; the prefix stays as written.
  for (std::size_t i = kPrefix.size(); i < sent.size(); ++i) {
    if (sent[i] >= 'A' && sent[i] <= 'F') sent[i] = static_cast<char>(sent[i] - 'A' + 'a');
  }
  // Reads expected.size() bytes from both buffers, which the length check above makes valid.
  return CRYPTO_memcmp(expected.data(), sent.data(), expected.size()) == 0;
}

std::optional<std::string> hub_challenge_answer(const HubVerification& asked,
                                                std::string_view expected_token) {
  if (expected_token.empty() || !asked.mode || !asked.verify_token || !asked.challenge) {
    return std::nullopt;
  }
  const std::optional<std::string> token = form_decoded(*asked.verify_token);
  if (!token) return std::nullopt;
  // Digests of both, so that neither a differing byte nor a differing length shows in the time.
  const std::array<unsigned char, 32> sent = sha256(*token);
  const std::array<unsigned char, 32> wanted = sha256(expected_token);
  const bool token_matches = CRYPTO_memcmp(sent.data(), wanted.data(), sent.size()) == 0;
  if (!token_matches || *asked.mode != "subscribe" || !is_challenge_text(*asked.challenge)) {
    return std::nullopt;
  }
  return std::string(*asked.challenge);
}

}  // namespace vantorell

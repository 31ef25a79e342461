// Who may talk to the WhatsApp webhook: Meta signs every delivery with the app's secret
// (X-Hub-Signature-256: "sha256=" and the lower-case hex of HMAC-SHA256 over the raw body),
// and proves a subscription by echoing the verify token the merchant chose.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorell {

// "sha256=" + 64 lower-case hex digits of HMAC-SHA256(app_secret, body).
std::string hub_signature(std::string_view app_secret, std::string_view body);

// Whether `header_value` (already trimmed of surrounding blanks) is the signature of `body`.
// The prefix must be "sha256=" as written; the digits may be of either case. An empty secret
// matches nothing. Takes the same time wherever the texts differ.
bool hub_signature_matches(std::string_view app_secret, std::string_view body,
                           std::string_view header_value);

// A subscription check as Meta asks it: the query's hub.mode, hub.verify_token and
// hub.challenge values, as they stand in the query (nothing decoded), absent when missing.
struct HubVerification {
  std::optional<std::string_view> mode;
  std::optional<std::string_view> verify_token;
  std::optional<std::string_view> challenge;
};

// The longest challenge echoed back; Meta's is a number of a few digits.
inline constexpr std::size_t kMaxHubChallengeBytes = 128;

// The challenge to answer with: only when the mode is "subscribe", the verify token (its
// %XX escapes and "+" decoded) is `expected_token`, which is not empty, and the challenge is
// 1 to kMaxHubChallengeBytes letters, digits, '-', '_' or '.'. Nothing otherwise. The tokens
// are compared in a time that depends on neither their contents nor their lengths.
std::optional<std::string> hub_challenge_answer(const HubVerification& asked,
                                                std::string_view expected_token);

}  // namespace vantorell

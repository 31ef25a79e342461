#include "ui/hud_state.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/hex.h"

namespace vantorell {

namespace {

// 128 bits from the operating system's random source. Without it there is no proof the page
// could hold, so the process stops rather than hand out a guessable token.
std::string random_page_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("Failed to draw a random page token\n", stderr);
    std::abort();
  }
  return lower_hex(bytes);
}

}  // namespace

HudState::HudState(std::optional<std::string> webhook_secret,
                   std::chrono::milliseconds webhook_answer_limit, bool keeps_demo)
    : webhook_secret_(webhook_secret && !webhook_secret->empty() ? std::move(webhook_secret)
                                                                 : std::nullopt),
      page_token_(random_page_token()),
      webhook_answer_limit_(webhook_answer_limit),
      keeps_demo_(keeps_demo) {}

bool HudState::is_page_token(std::string_view sent) const {
  return sent.size() == page_token_.size() &&
         CRYPTO_memcmp(sent.data(), page_token_.data(), sent.size()) == 0;
}

std::optional<std::string> webhook_secret_from_environment() {
  const char* secret = std::getenv("SHOPIFY_WEBHOOK_SECRET");
  // Empty counts as none, as in HudState.
  if (secret == nullptr || *secret == '\0') return std::nullopt;
  return std::string(secret);
}

}  // namespace vantorell

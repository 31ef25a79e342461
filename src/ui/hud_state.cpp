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

// Empty counts as none, as for every secret.
std::optional<std::string> unless_empty(std::optional<std::string> secret) {
  return secret && !secret->empty() ? std::move(secret) : std::nullopt;
}

std::optional<std::string> environment_secret(const char* name) {
  const char* secret = std::getenv(name);
  if (secret == nullptr) return std::nullopt;
  return unless_empty(std::string(secret));
}

}  // namespace

HudState::HudState(std::optional<std::string> webhook_secret,
                   std::chrono::milliseconds webhook_answer_limit, bool keeps_demo,
                   WhatsAppSecrets whatsapp)
    : webhook_secret_(unless_empty(std::move(webhook_secret))),
      page_token_(random_page_token()),
      webhook_answer_limit_(webhook_answer_limit),
      keeps_demo_(keeps_demo),
      whatsapp_{.app_secret = unless_empty(std::move(whatsapp.app_secret)),
                .verify_token = unless_empty(std::move(whatsapp.verify_token))} {}

bool HudState::is_page_token(std::string_view sent) const {
  return sent.size() == page_token_.size() &&
         CRYPTO_memcmp(sent.data(), page_token_.data(), sent.size()) == 0;
}

std::optional<std::string> webhook_secret_from_environment() {
  return environment_secret("SHOPIFY_WEBHOOK_SECRET");
}

WhatsAppSecrets whatsapp_secrets_from_environment() {
  return {.app_secret = environment_secret("VANTORELL_WHATSAPP_APP_SECRET"),
          .verify_token = environment_secret("VANTORELL_WHATSAPP_VERIFY_TOKEN")};
}

}  // namespace vantorell

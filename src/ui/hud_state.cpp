#include "ui/hud_state.h"

#include <cstdlib>
#include <utility>

namespace vantorell {

HudState::HudState(std::optional<std::string> webhook_secret)
    : webhook_secret_(webhook_secret && !webhook_secret->empty() ? std::move(webhook_secret)
                                                                 : std::nullopt) {}

std::optional<std::string> webhook_secret_from_environment() {
  const char* secret = std::getenv("SHOPIFY_WEBHOOK_SECRET");
  if (secret == nullptr) return std::nullopt;
  return std::string(secret);
}

}  // namespace vantorell

// What the HUD keeps beside the engine for as long as it serves: the store's webhook secret
// and the webhook deliveries it has already scored.
#pragma once

#include <optional>
#include <string>

#include "shopify/delivery_log.h"

namespace vantorell {

class HudState {
 public:
  // An empty secret counts as none: HMAC with an empty key would let anyone sign.
  explicit HudState(std::optional<std::string> webhook_secret = std::nullopt);

  HudState(const HudState&) = delete;
  HudState& operator=(const HudState&) = delete;

  // Set: every webhook POST must be signed, or come from the dashboard page itself.
  const std::optional<std::string>& webhook_secret() const { return webhook_secret_; }
  DeliveryLog& deliveries() { return deliveries_; }

 private:
  const std::optional<std::string> webhook_secret_;
  DeliveryLog deliveries_;
};

// SHOPIFY_WEBHOOK_SECRET, or nothing when it is not set.
std::optional<std::string> webhook_secret_from_environment();

}  // namespace vantorell

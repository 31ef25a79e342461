// What the HUD keeps beside the engine for as long as it serves: the store's webhook secret
// and the webhook deliveries it has already scored.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantorell {

// The answers to the most recent webhook deliveries, by delivery id. Shopify retries a
// delivery it saw no 2xx for, under the same id; a retry must get the first answer without
// the cart being counted again.
class DeliveryLog {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // The answer remembered for `id`; otherwise score()'s answer, which is then remembered
  // (the oldest id is forgotten beyond kCapacity). An empty id is never remembered. One
  // lock spans look-up, scoring and recording, so two copies of a delivery arriving at the
  // same moment are scored once. score() must not suspend or take this log's lock.
  std::string answer_once(std::string_view id, const std::function<std::string()>& score);

  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> order_;  // ids, oldest first
  std::unordered_map<std::string, std::string> answers_;
};

class HudState {
 public:
  // An empty secret counts as none: HMAC with an empty key would let anyone sign.
  explicit HudState(std::optional<std::string> webhook_secret = std::nullopt);

  HudState(const HudState&) = delete;
  HudState& operator=(const HudState&) = delete;
  HudState(HudState&&) = delete;
  HudState& operator=(HudState&&) = delete;

  // Set: every webhook POST must be signed, or come from the dashboard page itself.
  const std::optional<std::string>& webhook_secret() const { return webhook_secret_; }
  DeliveryLog& deliveries() { return deliveries_; }

 private:
  std::optional<std::string> webhook_secret_;
  DeliveryLog deliveries_;
};

// SHOPIFY_WEBHOOK_SECRET, or nothing when it is not set.
std::optional<std::string> webhook_secret_from_environment();

}  // namespace vantorell

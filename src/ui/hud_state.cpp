#include "ui/hud_state.h"

#include <cstdlib>
#include <utility>

namespace vantorell {

std::string DeliveryLog::answer_once(std::string_view id,
                                     const std::function<std::string()>& score) {
  if (id.empty()) return score();
  const std::lock_guard<std::mutex> guard(lock_);
  std::string key(id);
  if (const auto found = answers_.find(key); found != answers_.end()) return found->second;
  std::string answer = score();
  answers_.emplace(key, answer);
  order_.push_back(std::move(key));
  if (order_.size() > kCapacity) {
    answers_.erase(order_.front());
    order_.pop_front();
  }
  return answer;
}

std::size_t DeliveryLog::size() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return order_.size();
}

HudState::HudState(std::optional<std::string> webhook_secret)
    : webhook_secret_(webhook_secret && !webhook_secret->empty() ? std::move(webhook_secret)
                                                                 : std::nullopt) {}

std::optional<std::string> webhook_secret_from_environment() {
  const char* secret = std::getenv("SHOPIFY_WEBHOOK_SECRET");
  if (secret == nullptr) return std::nullopt;
  return std::string(secret);
}

}  // namespace vantorell

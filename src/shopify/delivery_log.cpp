/*
 * Remembers the answer given for each id, so a repeated delivery gets the stored answer instead of
 * a second scoring; the oldest entry leaves once kCapacity is exceeded.
 */
#include "shopify/delivery_log.h"

#include <utility>

namespace vantorell {

std::string DeliveryLog::answer_once(std::string_view id,
                                     const std::function<std::string()>& score) {
  if (id.empty()) return score();
  // Held while scoring too, so simultaneous calls with one id score once.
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

}  // namespace vantorell

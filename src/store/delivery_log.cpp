#include "store/delivery_log.h"

#include <utility>

namespace vantorell {

DeliveryLog::DeliveryLog(std::size_t capacity, std::size_t max_bytes)
    : capacity_(capacity), max_bytes_(max_bytes) {}

std::string DeliveryLog::answer_once(std::string_view id,
                                     const std::function<std::string()>& score) {
  if (id.empty()) return score();
  const std::lock_guard<std::mutex> guard(lock_);
  std::string key(id);
  if (const auto found = answers_.find(key); found != answers_.end()) return found->second;
  std::string answer = score();
  bytes_ += key.size() + answer.size();
  answers_.emplace(key, answer);
  order_.push_back(std::move(key));
  // Each retried delivery holds a whole answer, and answers grow with what senders put in
  // their payloads, so the count alone does not bound the memory.
  while (!order_.empty() && (order_.size() > capacity_ || bytes_ > max_bytes_)) {
    const auto oldest = answers_.find(order_.front());
    bytes_ -= oldest->first.size() + oldest->second.size();
    answers_.erase(oldest);
    order_.pop_front();
  }
  return answer;
}

std::size_t DeliveryLog::size() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return order_.size();
}

std::size_t DeliveryLog::bytes() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

}  // namespace vantorell

// Webhook deliveries already answered, so that a retried delivery is not counted twice.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantorell {

// The answers to the most recent webhook deliveries, by delivery id. Shopify retries a
// delivery it saw no 2xx for, under the same id; a retry must get the first answer without
// the cart being counted again. Thread-safe.
class DeliveryLog {
 public:
  static constexpr std::size_t kCapacity = 1000;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  // Remembers at most `capacity` answers holding at most `max_bytes` of ids and answers.
  explicit DeliveryLog(std::size_t capacity = kCapacity, std::size_t max_bytes = kMaxBytes);

  // The answer remembered for `id`; otherwise score()'s answer, which is then remembered
  // (the oldest ids are forgotten first, until both bounds hold; an answer larger than the
  // byte bound on its own is not remembered at all). An empty id is never remembered. One
  // lock spans look-up, scoring and recording, so two copies of a delivery arriving at the
  // same moment are scored once. score() must not suspend or take this log's lock.
  std::string answer_once(std::string_view id, const std::function<std::string()>& score);

  std::size_t size() const;
  // The bytes of the remembered ids and answers.
  std::size_t bytes() const;

 private:
  const std::size_t capacity_;
  const std::size_t max_bytes_;

  mutable std::mutex lock_;
  // Guarded by lock_.
  std::deque<std::string> order_;  // ids, oldest first
  std::unordered_map<std::string, std::string> answers_;
  std::size_t bytes_ = 0;
};

}  // namespace vantorell

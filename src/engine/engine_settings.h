// The settings every capability reads: how checkouts are followed, how orders are read and
// scored, and how recovery steps are sent. The engine owns the one instance; each capability
// holds a reference to it and reads a copy per call, so a change applies from the next call on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/recovery_sender.h"
#include "rto/order.h"

namespace vantorell {

// The answer to a delivery stored that has nothing more to say.
inline constexpr std::string_view kDeliveryAcknowledged = R"({"status":"ok"})";

// How a store's checkouts are followed.
struct CheckoutSettings {
  // An open checkout with no update for this long is abandoned.
  std::int64_t abandon_after_seconds = 3600;
  // The merchant's own discount code for recovery links; empty: none.
  std::string discount_code;
};

// How a store's orders are read and scored.
struct RtoSettings {
  OrderSettings orders;
  // A risk above this is in the high band whatever the model's card says.
  std::optional<double> rto_high;
};

// Thread-safe; every method takes the one lock for the copy only.
class EngineSettings {
 public:
  void set_checkout(CheckoutSettings settings);
  CheckoutSettings checkout() const;

  void set_rto(RtoSettings settings);
  RtoSettings rto() const;

  // Set once, when the engine starts sending; empty until then (drafts only).
  void set_sender(std::shared_ptr<const RecoverySenderSettings> sender);
  std::shared_ptr<const RecoverySenderSettings> sender() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  CheckoutSettings checkout_;
  RtoSettings rto_;
  std::shared_ptr<const RecoverySenderSettings> sender_;
};

}  // namespace vantorell

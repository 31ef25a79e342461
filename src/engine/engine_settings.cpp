/*
 * Stores and returns whole settings values under one mutex, so that a reader never sees one half
 * written; a copy already returned does not follow later changes.
 */
#include "engine/engine_settings.h"

#include <utility>

namespace vantorell {

void EngineSettings::set_checkout(CheckoutSettings settings) {
  const std::scoped_lock lock(mutex_);
  checkout_ = std::move(settings);
}

CheckoutSettings EngineSettings::checkout() const {
  const std::scoped_lock lock(mutex_);
  return checkout_;
}

void EngineSettings::set_rto(RtoSettings settings) {
  const std::scoped_lock lock(mutex_);
  rto_ = std::move(settings);
}

RtoSettings EngineSettings::rto() const {
  const std::scoped_lock lock(mutex_);
  return rto_;
}

void EngineSettings::set_sender(std::shared_ptr<const RecoverySenderSettings> sender) {
  const std::scoped_lock lock(mutex_);
  sender_ = std::move(sender);
}

// The caller's share keeps the object alive even if another one is set meanwhile.
std::shared_ptr<const RecoverySenderSettings> EngineSettings::sender() const {
  const std::scoped_lock lock(mutex_);
  return sender_;
}

}  // namespace vantorell

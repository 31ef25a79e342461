// The HUD: a small HTTP/1.1 server on 127.0.0.1 serving the dashboard, a JSON API and the
// abandoned-cart webhook, one request per connection.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "engine/engine.h"

namespace vantorell {

// Binds 127.0.0.1:port and serves until the process ends, each connection on its own task
// on the runtime's worker threads. Returns only when binding fails, after writing the
// error line to standard error.
asio::awaitable<void> serve_hud(std::shared_ptr<SuiteEngine> engine, std::uint16_t port);

}  // namespace vantorell

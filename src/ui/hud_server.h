// The HUD: a small HTTP/1.1 server on 127.0.0.1 serving the dashboard, a JSON API and the
// abandoned-cart webhook, one request per connection; and the MCP endpoint (/mcp, see
// ui/mcp_http.h), whose connections stay open for the agent's next request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "engine/engine.h"

namespace vantorell {

// Binds 127.0.0.1:port and serves until the process ends, each connection on its own task
// on the runtime's worker threads. Port 0 takes any free port; the online line and the
// routes (the page, the same-site guard) get the port really bound. Returns only when
// binding fails, after writing the error line to standard error.
//
// A connection whose request was for /mcp (on the dashboard listener) is read again after
// its answer, unless the request said "Connection: close"; each further request must arrive
// whole within the same time limit as the first, or the connection is closed unanswered, so
// an idle agent connection holds its place for at most that long. Sessions and
// VANTORELL_MCP_TOKEN: see ui/mcp_http.h.
//
// What the network can make it hold is bounded. Buffers grow only by bytes received, never
// by what a header promises. At most min(4096, descriptor limit less a sixteenth, at least
// 16) connections are open at once; one more is answered "503 Service Unavailable" and
// closed (up to 64 such answers in progress; past that it is closed unanswered). Beyond the
// first 8 KiB of each request, all partly received requests together hold at most 32 MiB;
// a request that needs more is answered 503, which a store's webhook retries, so small
// requests such as the page's own keep being served.
//
// With `webhook_port`, a second loopback listener serves the webhook routes alone, and only
// to signed deliveries (see HudSurface::webhooks_only): the one port to expose through a
// tunnel, so that the dashboard's pages and API (customer names and phones) never are. Both
// listeners share the engine, the delivery log and the limits above.
asio::awaitable<void> serve_hud(std::shared_ptr<SuiteEngine> engine, std::uint16_t port,
                                std::optional<std::uint16_t> webhook_port = std::nullopt);

}  // namespace vantorell

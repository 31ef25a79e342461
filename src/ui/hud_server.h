// The HUD: a small HTTP/1.1 server on 127.0.0.1 serving the dashboard, a JSON API and the
// abandoned-cart webhook, one request per connection; and the MCP endpoint (/mcp, see
// ui/mcp_http.h), whose connections stay open for the agent's next request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "ui/hud_state.h"

namespace vantorell {

// What the network may make each listener hold, and how long a webhook waits for its store.
inline constexpr std::size_t kDefaultPendingBytes = 32 * 1024 * 1024;
struct HudServerOptions {
  // A webhook not stored within this long is answered 503 (see hud_routes.h).
  std::chrono::milliseconds webhook_answer_limit = kWebhookAnswerLimit;
  // Open connections at most per listener; 0: min(4096, the descriptor limit less a
  // sixteenth (at least 16), shared out between the listeners).
  std::size_t max_connections = 0;
  // Per listener: bytes of partly received requests beyond the first 8 KiB of each.
  std::size_t max_pending_bytes = kDefaultPendingBytes;
  // Once three quarters of a listener's places are taken, a connection that has not sent a
  // whole head within this long is dropped.
  std::chrono::milliseconds header_time_limit{3000};
  // False when the engine keeps a store file: see HudState::keeps_demo.
  bool keeps_demo = true;
  // The event loops (one per worker thread) that accepted connections are handed to in turn;
  // empty: the executor serve_hud is awaited on.
  std::vector<asio::any_io_executor> connection_loops;
};

// The defaults, each replaced by a positive whole number in the environment when set:
// VANTORELL_WEBHOOK_ANSWER_MS, VANTORELL_LISTENER_CONNECTIONS,
// VANTORELL_LISTENER_PENDING_BYTES, VANTORELL_HEADER_TIMEOUT_MS.
HudServerOptions hud_server_options_from_environment();

// Binds 127.0.0.1:port and serves until SIGINT or SIGTERM, each connection on its own task
// and strand, made from one of options.connection_loops (else from the executor this is
// awaited on): connections run on the worker threads in parallel. Port 0 takes any free
// port; the online line and the routes (the page, the same-site guard) get the port really
// bound. Gives false when a port cannot be bound, after writing the one error line to
// standard error.
//
// On SIGINT or SIGTERM the listeners close, the requests already received whole are answered
// (for at most the webhook answer limit and the write limit), and it gives true; the caller
// then ends the runtime (dropping connections that were idle or still sending) and the
// engine, whose store writes what is queued and the search count.
//
// A connection whose request was for /mcp (on the dashboard listener) is read again after
// its answer, unless the request said "Connection: close"; each further request must arrive
// whole within the same time limit as the first, or the connection is closed unanswered, so
// an idle agent connection holds its place for at most that long. Sessions and
// VANTORELL_MCP_TOKEN: see ui/mcp_http.h.
//
// What the network can make it hold is bounded, for each listener on its own, so that one
// port flooded with connections leaves the other serving. Buffers grow only by bytes
// received, never by what a header promises. At most options.max_connections are open at
// once; one more is answered "503 Service Unavailable" and closed (up to 64 such answers in
// progress; past that it is closed unanswered). Under pressure (three quarters of the places
// taken) a connection without a whole head after options.header_time_limit is dropped.
// Beyond the first 8 KiB of each request, all partly received requests together hold at
// most options.max_pending_bytes; a request that needs more is answered 503, which a store's
// webhook retries, so small requests such as the page's own keep being served.
//
// With `webhook_port`, a second loopback listener serves the webhook routes alone, and only
// to signed deliveries (see HudSurface::webhooks_only): the one port to expose through a
// tunnel, so that the dashboard's pages and API (customer names and phones) never are. Both
// listeners share the engine and the delivery log; each has its own limits.
asio::awaitable<bool> serve_hud(std::shared_ptr<SuiteEngine> engine, std::uint16_t port,
                                std::optional<std::uint16_t> webhook_port = std::nullopt,
                                HudServerOptions options = {});

}  // namespace vantorell

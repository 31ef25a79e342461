#include "ui/hud_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/stdout.h"
#include "base/terminal_style.h"
#include "ui/hud_request.h"
#include "ui/hud_routes.h"
#include "ui/hud_state.h"
#include "ui/mcp_http.h"

namespace vantorell {
namespace {

using asio::ip::tcp;

HudResponse service_unavailable_response() {
  return plain_text_response("503 Service Unavailable");
}
using Clock = std::chrono::steady_clock;

// A connection must deliver its whole request within this time, or it is closed unanswered.
constexpr auto kRequestTimeLimit = std::chrono::seconds(10);
// A bare request line (as typed into netcat) is answered once the peer has been quiet this
// long, since it may never send the blank line.
constexpr auto kQuietMoment = std::chrono::seconds(1);
// Separate allowance for writing the answer to a peer that does not read.
constexpr auto kWriteTimeLimit = std::chrono::seconds(10);
// How long a refused request's unread remainder is drained before closing.
constexpr auto kLingerLimit = std::chrono::seconds(2);
// Accept errors such as running out of descriptors repeat at once; pausing keeps the loop
// from spinning a core while they last.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(50);
// Reads take what is waiting, up to this much: a buffer grows only by bytes that arrived.
constexpr std::size_t kReadChunk = 64 * 1024;
// All partly received requests together may hold this many bytes beyond the first
// kMaxHeadBytes of each; a request that would go past it is refused with 503 (a store
// retries it later).
constexpr std::size_t kMaxPendingBytes = 32 * 1024 * 1024;
// Open connections at most, and fewer when the descriptor limit is low: a share of the
// descriptors stays free for refusals, files and the process's own needs.
constexpr std::size_t kMaxConnections = 4096;
// Refusals still being written and drained at most; past it a connection is closed at once.
constexpr std::size_t kMaxRefusing = 64;

// Bytes held by partly received requests, across all connections.
std::atomic<std::size_t> pending_bytes{0};

// One connection's share of pending_bytes: taken as bytes arrive, given back when the
// connection ends.
class PendingBytes {
 public:
  PendingBytes() = default;
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;
  ~PendingBytes() { release(held_); }

  bool reserve(std::size_t n) {
    std::size_t total = pending_bytes.load(std::memory_order_relaxed);
    do {
      if (n > kMaxPendingBytes - total) return false;
    } while (!pending_bytes.compare_exchange_weak(total, total + n, std::memory_order_relaxed));
    held_ += n;
    return true;
  }

  void release(std::size_t n) {
    pending_bytes.fetch_sub(n, std::memory_order_relaxed);
    held_ -= n;
  }

 private:
  std::size_t held_ = 0;
};

// A place in a bounded count (open connections, refusals in progress), given back on
// destruction.
class Slot {
 public:
  explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

  // A place when fewer than `limit` are taken.
  static std::optional<Slot> take(const std::shared_ptr<std::atomic<std::size_t>>& count,
                                  std::size_t limit) {
    std::size_t taken = count->load(std::memory_order_relaxed);
    do {
      if (taken >= limit) return std::nullopt;
    } while (!count->compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
    return Slot(count);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

std::size_t connection_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t keep_free = std::max<std::size_t>(16, descriptors / 16);
  return descriptors > keep_free ? std::min(kMaxConnections, descriptors - keep_free) : 1;
}

// The bind-failure line: one write, and nothing more to do if standard error is gone.
void write_error_line(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The outcome of an operation raced against the connection's timer.
struct Raced {
  asio::error_code error;
  std::size_t bytes = 0;
  bool timed_out = false;
};

// Runs `operation` (a deferred read or write on the socket) until it completes or the timer
// reaches `deadline`, whichever comes first; the other is cancelled. Both are awaited, so
// bytes that arrived count even when the timer went off in the same moment.
template <typename Operation>
asio::awaitable<Raced> with_deadline(asio::steady_timer& timer, Clock::time_point deadline,
                                     Operation operation) {
  timer.expires_at(deadline);
  auto [order, error, bytes, timer_error] =
      co_await asio::experimental::make_parallel_group(
          std::move(operation), timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return Raced{error, bytes, order[0] == 1};
}

// Waits until the socket has bytes (or its end) to read, or the timer reaches `deadline`.
// Nothing is read, so a waiting connection holds no buffer.
asio::awaitable<Raced> readable_by(tcp::socket& socket, asio::steady_timer& timer,
                                   Clock::time_point deadline) {
  timer.expires_at(deadline);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          socket.async_wait(tcp::socket::wait_read, asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return Raced{error, 0, order[0] == 1};
}

struct Received {
  // need_more: nothing to answer (the peer gave up or ran out of time); busy: the pending
  // bytes are used up; any other: as the framer decided.
  FrameState state = FrameState::need_more;
  bool busy = false;
  RequestFrame frame;
};

// Reads until `received` holds a whole request, a limit is exceeded, or the peer gives up
// or runs out of time. The bytes stay in `received`, each counted in `pending`; what they
// amount to is the framer's call.
asio::awaitable<Received> receive_request(tcp::socket& socket, asio::steady_timer& timer,
                                          std::string& received, PendingBytes& pending) {
  const Clock::time_point deadline = Clock::now() + kRequestTimeLimit;
  InputEnd input = InputEnd::open;
  RequestFrame frame;
  bool reframe = true;
  for (;;) {
    if (reframe) frame = frame_hud_request(received, input, frame.chunks);
    reframe = false;
    switch (frame.state) {
      case FrameState::need_more:
        break;
      case FrameState::cut_short:
        co_return Received{};
      default:
        co_return Received{frame.state, false, frame};
    }
    if (Clock::now() >= deadline) co_return Received{};

    asio::error_code error;
    std::size_t waiting = socket.available(error);
    if (error) co_return Received{};
    // Most requests are already waiting in the socket: take them without arming a timer.
    if (waiting == 0) {
      const Clock::time_point wait_until =
          frame.complete_when_quiet ? std::min(deadline, Clock::now() + kQuietMoment) : deadline;
      const Raced wait = co_await readable_by(socket, timer, wait_until);
      // Bytes that arrived as the timer went off still count.
      waiting = socket.available(error);
      if (error) co_return Received{};
      if (wait.timed_out && waiting == 0) {
        input = InputEnd::quiet;
        reframe = true;
        continue;
      }
      if (!wait.timed_out && wait.error) co_return Received{};
    }

    // Readable with nothing waiting is the peer's end (or an error): a one-byte read says.
    // The first kMaxHeadBytes are every connection's own, so small requests are served
    // however many bodies are pending; bytes past them count against the shared limit.
    const std::size_t have = received.size();
    std::size_t grow = std::clamp<std::size_t>(waiting, 1, kReadChunk);
    const bool counted = have >= kMaxHeadBytes;
    if (!counted) {
      grow = std::min(grow, kMaxHeadBytes - have);
    } else if (!pending.reserve(grow)) {
      co_return Received{FrameState::need_more, true, frame};
    }
    received.resize(have + grow);
    const std::size_t got = socket.read_some(asio::buffer(received.data() + have, grow), error);
    received.resize(have + got);
    if (counted) pending.release(grow - got);
    if (got > 0) {
      reframe = true;
    } else if (error == asio::error::eof) {
      input = InputEnd::closed;
      reframe = true;
    } else if (error != asio::error::would_block) {
      co_return Received{};
    }
  }
}

// Head and body in one gather write, head first. Write failures are dropped.
asio::awaitable<void> write_hud_response(tcp::socket& socket, asio::steady_timer& timer,
                                         const HudResponse& response) {
  const std::string head = hud_response_head(response);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
  asio::error_code error;
  const std::size_t sent = socket.write_some(buffers, error);
  if (error && error != asio::error::would_block) co_return;
  const std::size_t total = head.size() + response.body.size();
  if (sent == total) co_return;

  // The rest waits for the peer to read; bounded so a peer that never reads cannot keep us.
  asio::const_buffer rest_head = asio::buffer(head) + std::min(sent, head.size());
  asio::const_buffer rest_body =
      asio::buffer(response.body) + (sent > head.size() ? sent - head.size() : 0);
  buffers = {rest_head, rest_body};
  co_await with_deadline(timer, Clock::now() + kWriteTimeLimit,
                         asio::async_write(socket, buffers, asio::experimental::deferred));
}

// After refusing a request whose rest is still on its way: closing with unread bytes would
// reset the connection and could destroy the answer before the peer reads it, so the rest
// is read and dropped until the peer closes (or a short limit passes).
asio::awaitable<void> linger_before_close(tcp::socket& socket, asio::steady_timer& timer) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  const Clock::time_point deadline = Clock::now() + kLingerLimit;
  std::array<char, 4096> sink;
  for (;;) {
    const Raced read = co_await with_deadline(
        timer, deadline, socket.async_read_some(asio::buffer(sink), asio::experimental::deferred));
    if (read.timed_out || read.error) co_return;
  }
}

// The refusal for a frame the framer would not take.
HudResponse refusal_for(FrameState state) {
  switch (state) {
    case FrameState::head_too_large:
      return header_fields_too_large_response();
    case FrameState::body_too_large:
      return payload_too_large_response();
    case FrameState::length_required:
      return plain_text_response("411 Length Required");
    case FrameState::not_implemented:
      return plain_text_response("501 Not Implemented");
    default:
      return plain_text_response("400 Bad Request");
  }
}

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames it inlines here (the
// frame's own operator new and delete are paired by Asio).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Whether the client said it will send nothing more on this connection.
bool asks_to_close(const HudRequest& request) {
  const std::optional<std::string_view> connection = header_value(request.headers, "Connection");
  return connection && connection->size() == 5 &&
         (*connection == "close" || *connection == "Close" || *connection == "CLOSE");
}

// The requests of one connection. Runs on the connection's strand; owns the socket, its
// engine reference and its place among the open connections, and closes the connection by
// letting the socket go out of scope. Every route answers once and closes, except the MCP
// endpoint, whose agents send many requests on one connection: after its answer the next
// request is read, under the same time limit as the first.
asio::awaitable<void> handle_hud_connection(tcp::socket socket, std::shared_ptr<SuiteEngine> engine,
                                            std::shared_ptr<HudState> state,
                                            std::shared_ptr<McpHttpState> mcp, std::uint16_t port,
                                            HudSurface surface, [[maybe_unused]] Slot slot) {
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string received;
  for (;;) {
    // Each request's share of the pending bytes is given back once it is answered.
    PendingBytes pending;
    const Received got = co_await receive_request(socket, timer, received, pending);

    HudResponse response;
    bool keep_open = false;
    if (got.busy) {
      response = service_unavailable_response();
    } else if (got.state == FrameState::need_more) {
      co_return;
    } else if (got.state != FrameState::complete) {
      response = refusal_for(got.state);
    } else {
      std::string dechunked;
      std::string_view text = std::string_view(received).substr(0, got.frame.request_bytes);
      if (got.frame.chunked) {
        dechunked = dechunk_request(received, got.frame);
        text = dechunked;
      }
      std::string repaired;
      const HudRequest request = parse_received_request(text, repaired);
      if (surface == HudSurface::dashboard && is_mcp_path(request.path)) {
        response = co_await answer_mcp_http(engine, *mcp, request, port);
        keep_open = response.keep_alive && !asks_to_close(request);
      } else {
        response = co_await route_hud_request(*engine, *state, request, port, surface);
      }
    }
    response.keep_alive = keep_open;
    co_await write_hud_response(socket, timer, response);
    if (got.state != FrameState::complete) co_await linger_before_close(socket, timer);
    if (!keep_open) co_return;
    // A pipelined request that came with this one is kept for the next round.
    received.erase(0, got.frame.request_bytes);
  }
}

#pragma GCC diagnostic pop

// A connection past the limit on open ones: answered 503 and drained like other refusals.
asio::awaitable<void> refuse_hud_connection(tcp::socket socket, [[maybe_unused]] Slot slot) {
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  co_await write_hud_response(socket, timer, service_unavailable_response());
  co_await linger_before_close(socket, timer);
}

// Binds 127.0.0.1:port (any free port for 0), or writes the error line and gives nothing.
std::optional<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor,
                                           std::uint16_t port) {
  // Address reuse lets a restarted dashboard bind while the previous run's closed
  // connections linger in TIME_WAIT; on Linux it never lets two listeners share the port.
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(128, error);
  if (error) {
    write_error_line(paint("[ERROR]", kBoldRed) + " Failed to bind Shopify HUD on 127.0.0.1:" +
                     std::to_string(port) + ": " + error.message() + "\n");
    return std::nullopt;
  }
  return acceptor;
}

// The places open to connections, shared by every listener of the process.
struct ConnectionLimits {
  std::size_t max_connections = connection_limit();
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> refusing =
      std::make_shared<std::atomic<std::size_t>>(0);
};

asio::awaitable<void> accept_connections(tcp::acceptor acceptor,
                                         std::shared_ptr<SuiteEngine> engine,
                                         std::shared_ptr<HudState> state,
                                         std::shared_ptr<McpHttpState> mcp, HudSurface surface,
                                         ConnectionLimits limits) {
  const auto executor = acceptor.get_executor();
  asio::error_code ignored;
  const std::uint16_t port = acceptor.local_endpoint(ignored).port();
  asio::steady_timer back_off(executor);
  for (;;) {
    // Each connection gets a strand of its own: its socket operations and its timer race
    // each other, and must not run on two worker threads at once.
    auto [accept_error, socket] =
        co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(executor)),
                                       asio::experimental::as_tuple(asio::use_awaitable));
    if (accept_error) {
      back_off.expires_after(kAcceptBackOff);
      co_await back_off.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    const auto strand = socket.get_executor();
    if (std::optional<Slot> slot = Slot::take(limits.open, limits.max_connections)) {
      asio::co_spawn(strand,
                     handle_hud_connection(std::move(socket), engine, state, mcp, port, surface,
                                           std::move(*slot)),
                     asio::detached);
    } else if (std::optional<Slot> refusal = Slot::take(limits.refusing, kMaxRefusing)) {
      asio::co_spawn(strand, refuse_hud_connection(std::move(socket), std::move(*refusal)),
                     asio::detached);
    }
    // Otherwise the socket closes here, unanswered.
  }
}

}  // namespace

asio::awaitable<void> serve_hud(std::shared_ptr<SuiteEngine> engine, std::uint16_t port,
                                std::optional<std::uint16_t> webhook_port) {
  const auto executor = co_await asio::this_coro::executor;
  // Read once; shared with the connection tasks, which nothing waits for.
  const auto state = std::make_shared<HudState>(webhook_secret_from_environment());
  const auto mcp = std::make_shared<McpHttpState>(mcp_token_from_environment());

  std::optional<tcp::acceptor> dashboard = bind_loopback(executor, port);
  if (!dashboard) co_return;
  std::optional<tcp::acceptor> webhooks;
  if (webhook_port) {
    webhooks = bind_loopback(executor, *webhook_port);
    if (!webhooks) co_return;
  }
  // Port 0 asks for any free port: what is printed and served is the port bound.
  asio::error_code ignored;
  const std::string tag = paint("[SHOPIFY HUD]", kBoldGreen);
  print_text(tag + " Zero-Electron Commerce HUD & Webhook Gateway online at: " +
             paint("http://127.0.0.1:" + std::to_string(dashboard->local_endpoint(ignored).port()),
                   kBoldCyan) +
             "\n");
  const ConnectionLimits limits;
  if (webhooks) {
    // The route a store's webhooks are subscribed to (the older cart route is served too).
    print_text(
        tag + " Webhook receiver (signed deliveries only) at: " +
        paint("http://127.0.0.1:" + std::to_string(webhooks->local_endpoint(ignored).port()) +
                  "/api/webhooks/shopify",
              kBoldCyan) +
        "\n");
    asio::co_spawn(executor,
                   accept_connections(std::move(*webhooks), engine, state, mcp,
                                      HudSurface::webhooks_only, limits),
                   asio::detached);
  }
  co_await accept_connections(std::move(*dashboard), engine, state, mcp, HudSurface::dashboard,
                              limits);
}

}  // namespace vantorell

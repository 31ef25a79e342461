#include "ui/hud_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
#include "ui/hud_request.h"
#include "ui/hud_routes.h"
#include "ui/hud_state.h"

namespace vantorell {
namespace {

using asio::ip::tcp;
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
constexpr std::size_t kReadChunk = 8192;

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

enum class ReceiveEnd { request, head_too_large, body_too_large, dropped };

struct Received {
  ReceiveEnd end = ReceiveEnd::dropped;
  std::size_t request_bytes = 0;
};

// Reads until `received` holds a whole request, a limit is exceeded, or the peer gives up
// or runs out of time. The bytes stay in `received`; what they amount to is the framer's
// call.
asio::awaitable<Received> receive_request(tcp::socket& socket, asio::steady_timer& timer,
                                          std::string& received) {
  const Clock::time_point deadline = Clock::now() + kRequestTimeLimit;
  InputEnd input = InputEnd::open;
  for (;;) {
    const RequestFrame frame = frame_hud_request(received, input);
    switch (frame.state) {
      case FrameState::complete:
        co_return Received{ReceiveEnd::request, frame.request_bytes};
      case FrameState::head_too_large:
        co_return Received{ReceiveEnd::head_too_large, 0};
      case FrameState::body_too_large:
        co_return Received{ReceiveEnd::body_too_large, 0};
      case FrameState::cut_short:
        co_return Received{};
      case FrameState::need_more:
        break;
    }
    if (Clock::now() >= deadline) co_return Received{};

    const std::size_t have = received.size();
    const std::size_t want = frame.request_bytes > have ? frame.request_bytes - have : kReadChunk;
    received.resize(have + want);
    const asio::mutable_buffer into = asio::buffer(received.data() + have, want);

    // Most requests are already waiting in the socket: take them without arming a timer.
    Raced read;
    read.bytes = socket.read_some(into, read.error);
    if (read.error == asio::error::would_block) {
      const Clock::time_point wait_until =
          frame.complete_when_quiet ? std::min(deadline, Clock::now() + kQuietMoment) : deadline;
      read = co_await with_deadline(timer, wait_until,
                                    socket.async_read_some(into, asio::experimental::deferred));
    }
    received.resize(have + read.bytes);
    if (read.bytes > 0) continue;
    if (read.timed_out) {
      input = InputEnd::quiet;
    } else if (read.error == asio::error::eof) {
      input = InputEnd::closed;
    } else {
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

// One request on one connection. Runs on the connection's strand; owns the socket and its
// engine reference, and closes the connection by letting the socket go out of scope.
asio::awaitable<void> handle_hud_connection(tcp::socket socket, std::shared_ptr<SuiteEngine> engine,
                                            std::shared_ptr<HudState> state, std::uint16_t port) {
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string received;
  const Received got = co_await receive_request(socket, timer, received);

  HudResponse response;
  switch (got.end) {
    case ReceiveEnd::dropped:
      co_return;
    case ReceiveEnd::head_too_large:
      response = header_fields_too_large_response();
      break;
    case ReceiveEnd::body_too_large:
      response = payload_too_large_response();
      break;
    case ReceiveEnd::request: {
      received.resize(got.request_bytes);
      std::string repaired;
      const HudRequest request = parse_received_request(received, repaired);
      response = co_await route_hud_request(*engine, *state, request, port);
      break;
    }
  }
  co_await write_hud_response(socket, timer, response);
  if (got.end != ReceiveEnd::request) co_await linger_before_close(socket, timer);
}

}  // namespace

asio::awaitable<void> serve_hud(std::shared_ptr<SuiteEngine> engine, std::uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const auto executor = co_await asio::this_coro::executor;
  // Read once; shared with the connection tasks, which nothing waits for.
  const auto state = std::make_shared<HudState>(webhook_secret_from_environment());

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
    write_error_line("\x1b[1;31m[ERROR]\x1b[0m Failed to bind Shopify HUD on " + address + ": " +
                     error.message() + "\n");
    co_return;
  }
  print_text(
      "\x1b[1;32m[SHOPIFY HUD]\x1b[0m Zero-Electron Commerce HUD & Webhook Gateway online at: "
      "\x1b[1;36mhttp://" +
      address + "\x1b[0m\n");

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
    asio::co_spawn(strand, handle_hud_connection(std::move(socket), engine, state, port),
                   asio::detached);
  }
}

}  // namespace vantorell

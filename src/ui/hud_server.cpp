#include "ui/hud_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/stdout.h"
#include "base/terminal_style.h"
#include "base/unique_fd.h"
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
// Open connections at most on one listener, and fewer when the descriptor limit is low: a
// share of the descriptors stays free for refusals, files and the process's own needs.
constexpr std::size_t kMaxConnections = 4096;
// Refusals still being written and drained at most; past it a connection is closed at once.
constexpr std::size_t kMaxRefusing = 64;
// Past this share (in quarters) of a listener's connections, its connections that have not
// sent a whole head within the header time limit are dropped.
constexpr std::size_t kPressureQuarters = 3;
// How often a stopping server looks whether the answers in progress are written.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// What one listener may hold, and what it holds now. Each listener has its own, so that
// connections piling up on one port leave the other's places and bytes alone.
struct ListenerBudget {
  std::size_t max_connections = kMaxConnections;
  std::size_t max_pending_bytes = kDefaultPendingBytes;
  Clock::duration header_time_limit = std::chrono::seconds(3);
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> refusing =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Requests received whole and not yet answered: what a stopping server waits for.
  std::shared_ptr<std::atomic<std::size_t>> answering =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Bytes held by partly received requests beyond the first kMaxHeadBytes of each.
  std::shared_ptr<std::atomic<std::size_t>> pending_bytes =
      std::make_shared<std::atomic<std::size_t>>(0);

  bool under_pressure() const {
    return open->load(std::memory_order_relaxed) * 4 >= max_connections * kPressureQuarters;
  }
};

// One connection's share of its listener's pending bytes: taken as bytes arrive, given back
// when the request is answered.
class PendingBytes {
 public:
  explicit PendingBytes(const ListenerBudget& budget)
      : total_(*budget.pending_bytes), limit_(budget.max_pending_bytes) {}
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;
  ~PendingBytes() { release(held_); }

  std::size_t held() const { return held_; }

  bool reserve(std::size_t n) {
    std::size_t total = total_.load(std::memory_order_relaxed);
    do {
      if (total > limit_ || n > limit_ - total) return false;
    } while (!total_.compare_exchange_weak(total, total + n, std::memory_order_relaxed));
    held_ += n;
    return true;
  }

  void release(std::size_t n) {
    total_.fetch_sub(n, std::memory_order_relaxed);
    held_ -= n;
  }

 private:
  std::atomic<std::size_t>& total_;
  const std::size_t limit_;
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

// Each listener's share of the descriptors: `listeners` of them split what is left once a
// share stays free.
std::size_t connection_limit(std::size_t listeners) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t keep_free = std::max<std::size_t>(16, descriptors / 16);
  return descriptors > keep_free
             ? std::max<std::size_t>(
                   1, std::min(kMaxConnections, (descriptors - keep_free) / listeners))
             : 1;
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
//
// A connection that has not sent a whole head within the budget's header time limit is
// dropped once its listener is under pressure (most of its places taken): idle connections
// must not keep others out.
asio::awaitable<Received> receive_request(tcp::socket& socket, asio::steady_timer& timer,
                                          std::string& received, PendingBytes& pending,
                                          const ListenerBudget& budget) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + kRequestTimeLimit;
  const Clock::time_point head_by = started + budget.header_time_limit;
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
      const Clock::time_point now = Clock::now();
      const Clock::time_point quiet_at =
          frame.complete_when_quiet ? now + kQuietMoment : Clock::time_point::max();
      Clock::time_point wait_until = std::min(deadline, quiet_at);
      // Without a whole head, wake now and then to see whether the listener is pressed.
      const bool watch_head = !frame.head_complete;
      if (watch_head) {
        wait_until = std::min(wait_until, std::max(head_by, now + budget.header_time_limit));
      }
      const Raced wait = co_await readable_by(socket, timer, wait_until);
      // Bytes that arrived as the timer went off still count.
      waiting = socket.available(error);
      if (error) co_return Received{};
      if (wait.timed_out && waiting == 0) {
        const Clock::time_point woke = Clock::now();
        if (watch_head && woke >= head_by && budget.under_pressure()) co_return Received{};
        if (woke >= quiet_at) {
          input = InputEnd::quiet;
          reframe = true;
        }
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
                                            HudSurface surface, ListenerBudget budget,
                                            [[maybe_unused]] Slot slot) {
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string received;
  for (;;) {
    // Each request's share of the pending bytes is given back once it is answered.
    PendingBytes pending(budget);
    const Received got = co_await receive_request(socket, timer, received, pending, budget);
    // Counted until written: a stopping server waits for it.
    [[maybe_unused]] const Slot answering(budget.answering);
    budget.answering->fetch_add(1, std::memory_order_relaxed);

    HudResponse response;
    bool keep_open = false;
    if (got.busy) {
      // Given back, and the bytes let go, before the refusal is written and drained:
      // connections served in parallel reach the limit together, and a refused one holding its
      // share through the drain would turn the others away too.
      received = std::string();
      pending.release(pending.held());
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

void write_bind_failure(std::uint16_t port, const std::string& reason) {
  write_error_line(paint("[ERROR]", kBoldRed) + " Failed to bind Shopify HUD on 127.0.0.1:" +
                   std::to_string(port) + ": " + reason + "\n");
}

// Whether the listening sockets of one port are one per event loop (SO_REUSEPORT: the kernel
// spreads the connections over them, so each loop accepts and serves its own with no hand-over
// between threads), or one for the whole port.
enum class PortSharing { one_socket, one_per_loop };

// Binds 127.0.0.1:port (any free port for 0), or writes the error line and gives nothing.
std::shared_ptr<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor,
                                             std::uint16_t port, PortSharing sharing) {
  // Address reuse lets a restarted dashboard bind while the previous run's closed
  // connections linger in TIME_WAIT; on Linux it never lets two listeners share the port.
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::error_code error;
  acceptor->open(endpoint.protocol(), error);
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error && sharing == PortSharing::one_per_loop) {
    acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
                         error);
  }
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(128, error);
  if (error) {
    write_bind_failure(port, error.message());
    return nullptr;
  }
  return acceptor;
}

// A port's listening sockets shared among the loops would let any other process of the same
// user that asks for sharing join them and take a part of the connections. This name in the
// abstract socket namespace, held while the port is served, keeps a second dashboard off it:
// it fails to bind, as it would on a port that is not shared.
UniqueFd claim_port(std::uint16_t port) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "vantorell-shopify-hud:127.0.0.1:" + std::to_string(port);
  // sun_path[0] stays '\0': an abstract name, gone with the process, never a file.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return {};
  return fd;
}

// The listening sockets of one port: one for the whole port, or one per loop, the first
// bound (with port 0, on the port the kernel picks) and the others on its port. The claim is
// held as long as the sockets are.
struct PortListeners {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;  // acceptors[i] on loops[i]'s strand
  UniqueFd claim;

  std::uint16_t port() const {
    asio::error_code ignored;
    return acceptors.front()->local_endpoint(ignored).port();
  }
};

std::optional<PortListeners> bind_port(const std::vector<asio::any_io_executor>& loops,
                                       std::uint16_t port) {
  PortListeners listeners;
  if (loops.size() == 1) {
    std::shared_ptr<tcp::acceptor> acceptor =
        bind_loopback(asio::make_strand(loops.front()), port, PortSharing::one_socket);
    if (!acceptor) return std::nullopt;
    listeners.acceptors.push_back(std::move(acceptor));
    return listeners;
  }
  if (port != 0) {
    listeners.claim = claim_port(port);
    if (!listeners.claim) {
      write_bind_failure(port, std::strerror(errno));
      return std::nullopt;
    }
  }
  for (const asio::any_io_executor& loop : loops) {
    const std::uint16_t wanted = listeners.acceptors.empty() ? port : listeners.port();
    std::shared_ptr<tcp::acceptor> acceptor =
        bind_loopback(asio::make_strand(loop), wanted, PortSharing::one_per_loop);
    if (!acceptor) return std::nullopt;
    listeners.acceptors.push_back(std::move(acceptor));
    if (port == 0 && listeners.acceptors.size() == 1) {
      // A port nobody else had a moment ago; claimed before the others join it.
      listeners.claim = claim_port(listeners.port());
      if (!listeners.claim) {
        write_bind_failure(listeners.port(), std::strerror(errno));
        return std::nullopt;
      }
    }
  }
  return listeners;
}

// Runs on the acceptor's own strand, which is also where it is closed; ends once it is. Each
// connection's strand is made from the next of `loops` in turn (the workers' event loops),
// not from the acceptor's strand: a strand made from a strand runs on it, and would put every
// connection of the port behind the one before.
asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::vector<asio::any_io_executor> loops,
                                         std::shared_ptr<SuiteEngine> engine,
                                         std::shared_ptr<HudState> state,
                                         std::shared_ptr<McpHttpState> mcp, HudSurface surface,
                                         ListenerBudget budget) {
  const auto executor = acceptor->get_executor();
  asio::error_code ignored;
  const std::uint16_t port = acceptor->local_endpoint(ignored).port();
  asio::steady_timer back_off(executor);
  std::size_t next_loop = 0;
  for (;;) {
    // Each connection gets a strand of its own: its socket operations and its timer race
    // each other, and must not run on two worker threads at once.
    auto [accept_error, socket] =
        co_await acceptor->async_accept(asio::any_io_executor(asio::make_strand(loops[next_loop])),
                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (!acceptor->is_open()) co_return;
    next_loop = (next_loop + 1) % loops.size();
    if (accept_error) {
      back_off.expires_after(kAcceptBackOff);
      co_await back_off.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    // Posted, not spawned here: co_spawn dispatches, and would run the connection inside this
    // loop up to its first wait (a whole request already waiting is answered in full, a
    // training included), keeping the next accept behind it.
    const auto strand = socket.get_executor();
    if (std::optional<Slot> slot = Slot::take(budget.open, budget.max_connections)) {
      asio::post(strand, [strand, connection = handle_hud_connection(
                                      std::move(socket), engine, state, mcp, port, surface, budget,
                                      std::move(*slot))]() mutable {
        asio::co_spawn(strand, std::move(connection), asio::detached);
      });
    } else if (std::optional<Slot> refusal = Slot::take(budget.refusing, kMaxRefusing)) {
      asio::post(strand, [strand, connection = refuse_hud_connection(
                                      std::move(socket), std::move(*refusal))]() mutable {
        asio::co_spawn(strand, std::move(connection), asio::detached);
      });
    }
    // Otherwise the socket closes here, unanswered.
  }
}

// One accept loop per listening socket of the port: with one socket for the port, its loop
// hands the connections to all the loops in turn; with one per loop, each serves its own.
void accept_on(const PortListeners& listeners, const std::vector<asio::any_io_executor>& loops,
               const std::shared_ptr<SuiteEngine>& engine, const std::shared_ptr<HudState>& state,
               const std::shared_ptr<McpHttpState>& mcp, HudSurface surface,
               const ListenerBudget& budget) {
  for (std::size_t i = 0; i < listeners.acceptors.size(); ++i) {
    const std::shared_ptr<tcp::acceptor>& acceptor = listeners.acceptors[i];
    std::vector<asio::any_io_executor> serving =
        listeners.acceptors.size() == 1 ? loops : std::vector<asio::any_io_executor>{loops[i]};
    asio::co_spawn(
        acceptor->get_executor(),
        accept_connections(acceptor, std::move(serving), engine, state, mcp, surface, budget),
        asio::detached);
  }
}

// A positive whole number from the environment, else `otherwise`.
std::size_t environment_number(const char* name, std::size_t otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value == 0 || text[0] == '-') return otherwise;
  return static_cast<std::size_t>(value);
}

}  // namespace

HudServerOptions hud_server_options_from_environment() {
  HudServerOptions options;
  options.webhook_answer_limit = std::chrono::milliseconds(environment_number(
      "VANTORELL_WEBHOOK_ANSWER_MS", static_cast<std::size_t>(kWebhookAnswerLimit.count())));
  options.max_connections = environment_number("VANTORELL_LISTENER_CONNECTIONS", 0);
  options.max_pending_bytes =
      environment_number("VANTORELL_LISTENER_PENDING_BYTES", kDefaultPendingBytes);
  options.header_time_limit = std::chrono::milliseconds(environment_number(
      "VANTORELL_HEADER_TIMEOUT_MS", static_cast<std::size_t>(options.header_time_limit.count())));
  return options;
}

// The same false -Wmismatched-new-delete as for the connection's frames (see there).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> serve_hud(std::shared_ptr<SuiteEngine> engine, std::uint16_t port,
                                std::optional<std::uint16_t> webhook_port,
                                HudServerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const std::vector<asio::any_io_executor> loops =
      options.connection_loops.empty() ? std::vector<asio::any_io_executor>{executor}
                                       : options.connection_loops;
  // A loop makes its reactor (descriptors of its own) when first used: made now, so that
  // accepting onto a loop later cannot fail once the descriptors run out.
  for (const asio::any_io_executor& loop : loops) {
    const asio::steady_timer timer(loop);
    const tcp::socket socket(asio::any_io_executor(asio::make_strand(loop)));
  }
  // Read once; shared with the connection tasks, which nothing waits for.
  const auto state =
      std::make_shared<HudState>(webhook_secret_from_environment(), options.webhook_answer_limit,
                                 options.keeps_demo, whatsapp_secrets_from_environment());
  const auto mcp = std::make_shared<McpHttpState>(mcp_token_from_environment());

  std::optional<PortListeners> dashboard = bind_port(loops, port);
  if (!dashboard) co_return false;
  std::optional<PortListeners> webhooks;
  if (webhook_port) {
    webhooks = bind_port(loops, *webhook_port);
    if (!webhooks) co_return false;
  }
  // The budgets too: the descriptor limit is read as it was at the start, whatever is done
  // to the process once it says it is online.
  const std::size_t listeners = webhooks ? 2 : 1;
  const auto budget_of_listener = [&] {
    ListenerBudget budget;
    budget.max_connections =
        options.max_connections > 0 ? options.max_connections : connection_limit(listeners);
    budget.max_pending_bytes = options.max_pending_bytes;
    budget.header_time_limit = options.header_time_limit;
    return budget;
  };
  const ListenerBudget dashboard_budget = budget_of_listener();
  std::optional<ListenerBudget> webhook_budget;
  if (webhooks) webhook_budget = budget_of_listener();
  // Before the online line: whoever saw it may stop us the moment it is out.
  asio::signal_set stop_signals(executor, SIGINT, SIGTERM);
  // Port 0 asks for any free port: what is printed and served is the port bound.
  const std::string tag = paint("[SHOPIFY HUD]", kBoldGreen);
  print_text(tag + " Zero-Electron Commerce HUD & Webhook Gateway online at: " +
             paint("http://127.0.0.1:" + std::to_string(dashboard->port()), kBoldCyan) + "\n");
  if (webhooks) {
    // The route a store's webhooks are subscribed to (the older cart route is served too).
    print_text(
        tag + " Webhook receiver (signed deliveries only) at: " +
        paint("http://127.0.0.1:" + std::to_string(webhooks->port()) + "/api/webhooks/shopify",
              kBoldCyan) +
        "\n");
    accept_on(*webhooks, loops, engine, state, mcp, HudSurface::webhooks_only, *webhook_budget);
  }
  accept_on(*dashboard, loops, engine, state, mcp, HudSurface::dashboard, dashboard_budget);

  co_await stop_signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Stopping: no new connection; the requests already whole get their answers (a webhook's
  // within its answer limit); then the caller ends the runtime and the engine, whose store
  // writes what is queued and the search count.
  for (const std::optional<PortListeners>* listeners : {&dashboard, &webhooks}) {
    if (!*listeners) continue;
    for (const std::shared_ptr<tcp::acceptor>& acceptor : (*listeners)->acceptors) {
      asio::post(acceptor->get_executor(), [acceptor] {
        asio::error_code closing;
        acceptor->close(closing);
      });
    }
  }
  const auto answering = [&] {
    return dashboard_budget.answering->load() +
           (webhook_budget ? webhook_budget->answering->load() : 0);
  };
  const Clock::time_point give_up = Clock::now() + options.webhook_answer_limit + kWriteTimeLimit;
  asio::steady_timer poll(executor);
  while (answering() > 0 && Clock::now() < give_up) {
    poll.expires_after(kStopPoll);
    co_await poll.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // A training or snapshot still running hands its answer to a live runtime before it ends.
  state->long_work().stop();
  state->gate()->stop();
  co_return true;
}
#pragma GCC diagnostic pop

}  // namespace vantorell

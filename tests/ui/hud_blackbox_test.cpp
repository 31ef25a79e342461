// Runs the built program's HUD on a free loopback port and talks to it over raw TCP, as a
// browser, a store's webhook or a netcat user would. Every server started here is stopped
// by its process id when its test ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "visible.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"

namespace vantorell {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcessResult;

const std::vector<std::string> kEnv = {"NO_COLOR=1"};
constexpr std::size_t kMebibyte = 1024 * 1024;

using testing::visible;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A socket bound to 127.0.0.1; closed when the object goes.
class LoopbackSocket {
 public:
  LoopbackSocket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A port no one listens on right now: the kernel picks it, we let it go.
std::uint16_t free_port() {
  LoopbackSocket s;
  sockaddr_in addr = loopback(0);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The lines as printed without colour (NO_COLOR, or not a terminal), else with it.
std::string online_line(std::uint16_t port, bool colour = false) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  return colour ? "\x1b[1;32m[SHOPIFY HUD]\x1b[0m Zero-Electron Commerce HUD & Webhook Gateway "
                  "online at: \x1b[1;36m" +
                      url + "\x1b[0m\n"
                : "[SHOPIFY HUD] Zero-Electron Commerce HUD & Webhook Gateway online at: " + url +
                      "\n";
}

std::string bind_error_line(std::uint16_t port, bool colour = false) {
  return (colour ? "\x1b[1;31m[ERROR]\x1b[0m" : "[ERROR]") +
         std::string(" Failed to bind Shopify HUD on 127.0.0.1:") + std::to_string(port) + ": " +
         std::strerror(EADDRINUSE) + "\n";
}

// The port a start line names right after `marker` ("online at: http://127.0.0.1:" for the
// dashboard, "only) at: http://127.0.0.1:" for the webhook listener); 0 when none does.
std::uint16_t port_after(const std::string& lines, const std::string& marker) {
  const std::size_t at = lines.find(marker);
  return at == std::string::npos
             ? std::uint16_t{0}
             : static_cast<std::uint16_t>(std::atoi(lines.c_str() + at + marker.size()));
}

// `vantorell-shopify ui --port P` on a free port, ready once its online line is out.
class Hud {
 public:
  explicit Hud(const std::vector<std::string>& env = kEnv) {
    // Another program may take the free port before the server binds it: try a few.
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = free_port();
      child_.emplace(VANTORELL_BINARY,
                     std::vector<std::string>{"ui", "--port", std::to_string(port_)}, env);
      if (child_->read_stdout_lines(1, 10s) == online_line(port_)) break;
      child_->stop();
      child_.reset();
    }
    if (!child_) throw std::runtime_error("the HUD did not come online");
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  ProcessResult stop() { return child_->stop(); }

 private:
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> child_;
};

// A client connection with receive and send limits, so a broken server fails the test
// instead of hanging it.
class Client {
 public:
  // `receive_buffer`, when not 0, shrinks the socket's receive buffer: a slow reader.
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    if (receive_buffer > 0) {
      setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    const timeval limit{20, 0};
    setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in addr = loopback(port);
    if (connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Whether an answer (or the server's end) is waiting to be read.
  bool has_bytes() {
    pollfd p{socket_.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  // Tells the server that nothing more will come.
  void finish_sending() { shutdown(socket_.fd(), SHUT_WR); }

  // Everything the server sends until it closes the connection.
  std::string read_to_end() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(socket_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  LoopbackSocket socket_;
};

struct Chunk {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
};

std::string talk(std::uint16_t port, const std::vector<Chunk>& chunks) {
  Client client(port);
  for (const Chunk& chunk : chunks) {
    std::this_thread::sleep_for(chunk.pause_before);
    client.send(chunk.bytes);
  }
  return client.read_to_end();
}

std::string talk(std::uint16_t port, const std::string& request) {
  return talk(port, std::vector<Chunk>{{request}});
}

struct Answer {
  std::string head;  // up to and including the blank line
  std::string body;
};

Answer split(const std::string& raw) {
  const std::size_t blank = raw.find("\r\n\r\n");
  if (blank == std::string::npos) return {raw, ""};
  return {raw.substr(0, blank + 4), raw.substr(blank + 4)};
}

// The Access-Control lines come with answers, never with refusals.
std::string expected_head(std::string_view status, std::string_view content_type,
                          std::size_t body_bytes) {
  const std::string access_control =
      status.starts_with('2') ? "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: "
                                "GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: "
                                "Content-Type\r\n"
                              : "";
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n" + access_control +
         "Connection: close\r\n\r\n";
}

std::string post(std::string_view path, std::string_view body, std::string_view headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

const std::string kStatusRequest = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

Json status_of(std::uint16_t port) {
  const Answer answer = split(talk(port, kStatusRequest));
  return Json::parse(answer.body);
}

// The tokens of the checkouts the server keeps, newest change first.
std::vector<std::string> checkout_tokens(std::uint16_t port) {
  const Answer answer = split(talk(port, "GET /api/checkouts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const Json listed = Json::parse(answer.body);
  std::vector<std::string> tokens;
  for (const Json& row : listed["items"]) tokens.push_back(row["token"]);
  return tokens;
}

std::string cart_payload(std::string_view checkout_id, std::string_view customer_name) {
  return Json{
      {"checkout_id", checkout_id},
      {"customer_name", customer_name},
      {"phone", "+919876543210"},
      {"email", "shopper@example.com"},
      {"shipping_pincode", "400001"},
      {"shipping_city", "Mumbai"},
      {"items",
       Json::array(
           {Json{{"product_id", "p9"}, {"title", "Kettle"}, {"price", 1200.0}, {"quantity", 1}}})},
      {"total_price", 1200.0},
      {"payment_gateway", "cod"},
      {"abandoned_epoch", 1700000000}}
      .dump();
}

// Counts UTF-8 characters: every byte that does not continue a sequence starts one.
std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(HudConsole, UiPrintsOnlyTheOnlineLine) {
  Hud hud;
  const Answer answer = split(talk(hud.port(), kStatusRequest));
  EXPECT_EQ(answer.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  const ProcessResult result = hud.stop();
  EXPECT_EQ(visible(result.out), visible(online_line(hud.port())));
  EXPECT_EQ(result.err, "");
}

TEST(HudConsole, RunPrintsTheStatusReportTheStartLineThenTheOnlineLine) {
  const ProcessResult status = testing::run_process(VANTORELL_BINARY, {"status"}, kEnv);
  ASSERT_EQ(status.exit_status, 0);
  const std::uint16_t port = free_port();
  const std::string expected =
      status.out +
      "\n\u25b6 Starting Vantorell Shopify Commerce Gateway on 127.0.0.1:" + std::to_string(port) +
      "...\n" + online_line(port);
  ChildProcess child(VANTORELL_BINARY, {"run", "--port", std::to_string(port)}, kEnv);
  const std::size_t lines =
      static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
  EXPECT_EQ(visible(child.read_stdout_lines(lines, 10s)), visible(expected));
  const ProcessResult result = child.stop();
  EXPECT_EQ(result.err, "");
}

TEST(HudConsole, RestartOnTheSamePortRightAfterServingSucceeds) {
  std::uint16_t port = 0;
  {
    Hud first;
    port = first.port();
    // The server closes first, so these connections linger on its side in TIME_WAIT.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(talk(port, kStatusRequest).empty());
    first.stop();
  }
  ChildProcess second(VANTORELL_BINARY, {"ui", "--port", std::to_string(port)}, kEnv);
  EXPECT_EQ(visible(second.read_stdout_lines(1, 10s)), visible(online_line(port)));
  const ProcessResult result = second.stop();
  EXPECT_EQ(result.err, "");
}

// A port that cannot be bound is a failed start: a supervisor must see it.
TEST(HudConsole, TakenPortGivesTheErrorLineAndExitStatusOne) {
  LoopbackSocket taken;
  sockaddr_in addr = loopback(0);
  ASSERT_EQ(bind(taken.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken.fd(), 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  const ProcessResult status = testing::run_process(VANTORELL_BINARY, {"status"}, kEnv);
  const std::string start_line =
      "\n\u25b6 Starting Vantorell Shopify Commerce Gateway on 127.0.0.1:" + std::to_string(port) +
      "...\n";
  struct Row {
    std::string command;
    std::string out;
  };
  for (const Row& row : {Row{"ui", ""}, Row{"run", status.out + start_line}}) {
    SCOPED_TRACE(row.command);
    ChildProcess child(VANTORELL_BINARY, {row.command, "--port", std::to_string(port)}, kEnv);
    ProcessResult result;
    ASSERT_TRUE(child.wait_for_exit(10s, result)) << "still running";
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(visible(result.out), visible(row.out));
    EXPECT_EQ(visible(result.err), visible(bind_error_line(port)));
  }
}

// Each worker has a listening socket of its own on the port, shared by the kernel among
// them; a second dashboard of the same user must still be refused the port, not given a
// part of its connections. Both ports, with the first dashboard on a fixed port and on one
// the kernel picked.
TEST(HudConsole, ASecondDashboardOnAServedPortIsRefused) {
  const std::vector<std::string> env = {"NO_COLOR=1", "SHOPIFY_WEBHOOK_SECRET=refusal-test"};
  ChildProcess first(VANTORELL_BINARY, {"ui", "--port", "0", "--webhook-port", "0"}, env);
  const std::string lines = first.read_stdout_lines(2, 10s);
  const std::uint16_t dashboard = port_after(lines, "online at: http://127.0.0.1:");
  const std::uint16_t webhooks = port_after(lines, "only) at: http://127.0.0.1:");
  ASSERT_GT(dashboard, 0) << visible(lines);
  ASSERT_GT(webhooks, 0) << visible(lines);
  struct Row {
    std::vector<std::string> args;
    std::uint16_t refused;
  };
  const std::string free_one = std::to_string(free_port());
  for (const Row& row :
       {Row{{"ui", "--port", std::to_string(dashboard)}, dashboard},
        Row{{"ui", "--port", free_one, "--webhook-port", std::to_string(webhooks)}, webhooks}}) {
    SCOPED_TRACE(row.refused);
    ChildProcess second(VANTORELL_BINARY, row.args, env);
    ProcessResult result;
    ASSERT_TRUE(second.wait_for_exit(10s, result)) << "still running: it shares the port";
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(visible(result.err), visible(bind_error_line(row.refused)));
  }
  // The first one still answers on both.
  for (const std::uint16_t port : {dashboard, webhooks}) {
    Client client(port);
    client.send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(client.read_to_end().starts_with("HTTP/1.1 404")) << port;
  }
  EXPECT_EQ(first.stop().err, "");
}

// The start and error lines take the colour decision every report takes: colour only on a
// terminal (here: forced), never under NO_COLOR.
TEST(HudConsole, StartAndErrorLinesFollowTheColourDecision) {
  LoopbackSocket taken;
  sockaddr_in addr = loopback(0);
  ASSERT_EQ(bind(taken.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken.fd(), 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t taken_port = ntohs(addr.sin_port);
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "CLICOLOR_FORCE=1" : "NO_COLOR=1");
    const std::vector<std::string> env = {colour ? "CLICOLOR_FORCE=1" : "NO_COLOR=1"};
    const std::uint16_t port = free_port();
    {
      ChildProcess child(VANTORELL_BINARY, {"ui", "--port", std::to_string(port)}, env);
      EXPECT_EQ(visible(child.read_stdout_lines(1, 10s)), visible(online_line(port, colour)));
    }
    ChildProcess refused(VANTORELL_BINARY, {"ui", "--port", std::to_string(taken_port)}, env);
    ProcessResult result;
    ASSERT_TRUE(refused.wait_for_exit(10s, result)) << "still running";
    EXPECT_EQ(visible(result.err), visible(bind_error_line(taken_port, colour)));
  }
}

TEST(HudWire, WholeAnswersBehindTheFixedHead) {
  Hud hud;
  // Connections opened and closed without a byte get nothing and change nothing.
  for (int i = 0; i < 3; ++i) {
    Client client(hud.port());
    client.finish_sending();
    EXPECT_EQ(client.read_to_end(), "");
  }

  const std::string fresh_status =
      R"({"high_risk_cod_blocked":0,"recent_assessments":[],"store_snapshots_count":0,)"
      R"("total_abandoned_carts_intercepted":0,"total_products_indexed":3,)"
      R"("total_searches_executed":0})";
  struct Row {
    std::string request;
    std::string status;
    std::string content_type;
    std::optional<std::string> body;  // checked exactly when given
  };
  const std::string json = "application/json";
  const std::vector<Row> rows = {
      {kStatusRequest, "200 OK", json, fresh_status},
      {"GET /nowhere HTTP/1.1\r\n\r\n", "404 NOT FOUND", "text/plain", "404 Not Found"},
      {"GET /dashboard?x HTTP/1.1\r\n\r\n", "404 NOT FOUND", "text/plain", "404 Not Found"},
      {"OPTIONS /api/webhooks/cart-abandoned HTTP/1.1\r\n\r\n", "404 NOT FOUND", "text/plain",
       "404 Not Found"},
      {"GET /api/webhooks/cart-abandoned HTTP/1.1\r\n\r\n", "404 NOT FOUND", "text/plain",
       "404 Not Found"},
      {"POST /api/search?q=bottle HTTP/1.1\r\n\r\n", "404 NOT FOUND", "text/plain",
       "404 Not Found"},
      {"GET /api/search HTTP/1.1\r\n\r\n", "200 OK", json, "[]"},
      {"GET /api/search?q=bottle HTTP/1.1\r\n\r\n", "200 OK", json, std::nullopt},
      {post("/api/backup-store", R"({"domain":"a.b.c"})"), "200 OK", json, std::nullopt},
      {post("/api/webhooks/cart-abandoned", ""), "200 OK", json, std::nullopt},
      {post("/api/webhooks/cart-abandoned", "{oops"), "400 Bad Request", json, std::nullopt},
      {"GET / HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", std::nullopt},
      {"POST /dashboard HTTP/1.1\r\n\r\n", "200 OK", "text/html; charset=utf-8", std::nullopt},
      // A request line alone, ended by a bare LF LF.
      {"GET /api/status\n\n", "200 OK", json, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request: " + visible(row.request));
    const Answer answer = split(talk(hud.port(), row.request));
    EXPECT_EQ(visible(answer.head),
              visible(expected_head(row.status, row.content_type, answer.body.size())));
    if (row.body) {
      EXPECT_EQ(answer.body, *row.body);
    }
  }

  const Answer page = split(talk(hud.port(), "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.body.find("Port: " + std::to_string(hud.port()) + "<"), std::string::npos);
  // Emoji and the em dash: the length in bytes is larger than in characters.
  EXPECT_GT(page.body.size(), characters(page.body));

  const Json status = status_of(hud.port());
  EXPECT_EQ(status["total_searches_executed"], 2);
  EXPECT_EQ(status["total_abandoned_carts_intercepted"], 1);
  EXPECT_EQ(status["store_snapshots_count"], 1);
}

TEST(HudWire, RequestArrivingInPiecesIsReadWhole) {
  Hud hud;
  const std::string small = cart_payload("chk_split", "Slow Sender");
  const std::string big = cart_payload("chk_big", std::string(20000, 'n'));
  const std::string small_post = post("/api/webhooks/cart-abandoned", small);
  const std::size_t head_end = small_post.find("\r\n\r\n") + 4;
  struct Row {
    std::string what;
    std::vector<Chunk> chunks;
    std::string checkout_id;
  };
  const std::vector<Row> rows = {
      {"head, then the body in two slow pieces",
       {{small_post.substr(0, head_end)}, {small.substr(0, 10), 300ms}, {small.substr(10), 300ms}},
       "chk_split"},
      {"head in two pieces, then the body",
       {{small_post.substr(0, 20)}, {small_post.substr(20, head_end - 20), 200ms}, {small, 200ms}},
       "chk_split"},
      {"a body of 20 KB", {{post("/api/webhooks/cart-abandoned", big)}}, "chk_big"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Answer answer = split(talk(hud.port(), row.chunks));
    EXPECT_EQ(answer.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(Json::parse(answer.body)["checkout_id"], row.checkout_id) << answer.body;
  }
}

TEST(HudWire, BareRequestLineIsAnsweredAfterAQuietMoment) {
  Hud hud;
  for (const std::string line : {"GET /api/status\r\n", "GET /api/status", "\r\n"}) {
    SCOPED_TRACE("sent: " + visible(line));
    Client client(hud.port());
    const Clock::time_point sent = Clock::now();
    client.send(line);
    const Answer answer = split(client.read_to_end());
    const auto waited = Clock::now() - sent;
    EXPECT_EQ(answer.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_LT(waited, 3s);
  }
}

// The one test that waits out the time limit: a silent connection and one that stalls in
// the middle of its body, both held open together, while other requests are served.
TEST(HudWire, SilentAndStalledConnectionsCloseUnansweredAfterTheTimeLimit) {
  Hud hud;
  const Clock::time_point opened = Clock::now();
  std::string silent_answer = "(not read)", stalled_answer = "(not read)";
  Clock::duration silent_after{}, stalled_after{};
  std::thread silent([&] {
    Client client(hud.port());
    silent_answer = client.read_to_end();
    silent_after = Clock::now() - opened;
  });
  std::thread stalled([&] {
    Client client(hud.port());
    client.send(
        post("/api/webhooks/cart-abandoned", cart_payload("chk_stalled", "S")).substr(0, 150));
    stalled_answer = client.read_to_end();
    stalled_after = Clock::now() - opened;
  });
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point asked = Clock::now();
    const Answer answer = split(talk(hud.port(), kStatusRequest));
    EXPECT_EQ(answer.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_LT(Clock::now() - asked, 2s);
  }
  silent.join();
  stalled.join();
  EXPECT_EQ(silent_answer, "");
  EXPECT_EQ(stalled_answer, "");
  for (const Clock::duration after : {silent_after, stalled_after}) {
    EXPECT_GE(after, 9s);
    EXPECT_LT(after, 14s);
  }
  EXPECT_EQ(status_of(hud.port())["total_abandoned_carts_intercepted"], 0);
}

TEST(HudWire, FiftyParallelRequestsAreAllAnsweredAndCounted) {
  Hud hud;
  constexpr int kSearches = 20, kStatuses = 15, kWebhooks = 15;
  std::vector<std::string> requests;
  for (int i = 0; i < kSearches; ++i)
    requests.push_back("GET /api/search?q=wireles HTTP/1.1\r\n\r\n");
  for (int i = 0; i < kStatuses; ++i) requests.push_back(kStatusRequest);
  for (int i = 0; i < kWebhooks; ++i) requests.push_back(post("/api/webhooks/cart-abandoned", ""));

  std::vector<std::string> answers(requests.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = talk(hud.port(), requests[i]);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("request: " + visible(requests[i]));
    const Answer answer = split(answers[i]);
    EXPECT_EQ(answer.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(Json::accept(answer.body)) << answer.body;
  }
  const Json status = status_of(hud.port());
  EXPECT_EQ(status["total_searches_executed"], kSearches);
  EXPECT_EQ(status["total_abandoned_carts_intercepted"], kWebhooks);
  EXPECT_EQ(status["high_risk_cod_blocked"], kWebhooks);
  EXPECT_EQ(status["recent_assessments"].size(), static_cast<std::size_t>(kWebhooks));
}

// An assessment repeats the shopper's name, so a name of almost a megabyte makes an answer
// larger than the kernel takes in one write: the rest must follow as the reader reads.
TEST(HudWire, LargeAnswerToASlowReaderArrivesWhole) {
  Hud hud;
  const std::string name(1000000, 'n');
  Client reader(hud.port(), 2048);
  reader.send(post("/api/webhooks/cart-abandoned", cart_payload("chk_large", name)));
  std::this_thread::sleep_for(300ms);
  const Answer answer = split(reader.read_to_end());
  EXPECT_EQ(visible(answer.head),
            visible(expected_head("200 OK", "application/json", answer.body.size())));
  ASSERT_TRUE(Json::accept(answer.body));
  const Json assessment = Json::parse(answer.body);
  EXPECT_EQ(assessment["checkout_id"], "chk_large");
  EXPECT_NE(assessment["whatsapp_recovery_message"].get<std::string>().find(name),
            std::string::npos);
}

// Names and ids are cut for display, so the page and the status route stay small whatever
// senders put in their checkouts; the answers keep them whole.
TEST(HudWire, PageAndStatusStaySmallWhateverTheNames) {
  Hud hud;
  constexpr int kCarts = 5;
  for (int i = 0; i < kCarts; ++i) {
    const std::string id = "chk_large_" + std::to_string(i) + std::string(200000, 'i');
    const Answer answer = split(talk(hud.port(), post("/api/webhooks/cart-abandoned",
                                                      cart_payload(id, std::string(700000, 'n')))));
    ASSERT_EQ(answer.head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << i;
    EXPECT_GT(answer.body.size(), 1000000u);
  }
  const Answer page = split(talk(hud.port(), "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_LT(page.body.size(), 64u * 1024);
  for (int i = 0; i < kCarts; ++i) {
    EXPECT_NE(page.body.find("\"checkout_id\":\"chk_large_" + std::to_string(i)),
              std::string::npos);
  }
  EXPECT_EQ(page.body.substr(page.body.size() - 8), "</html>\n");
  const Answer status = split(talk(hud.port(), std::string(kStatusRequest)));
  EXPECT_LT(status.body.size(), 64u * 1024);
  EXPECT_EQ(Json::parse(status.body)["recent_assessments"].size(),
            static_cast<std::size_t>(kCarts));
}

TEST(HudWire, BodyAndHeadLimits) {
  Hud hud;
  const std::string payload = cart_payload("chk_one_mebibyte", "Padded");
  // White space after the value is allowed: pad the body to exactly the limit.
  const std::string at_limit = payload + std::string(1024 * 1024 - payload.size(), ' ');
  const std::string over_head =
      "POST /api/webhooks/cart-abandoned HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n";
  struct Row {
    std::string what;
    std::string request;
    std::string status;
    std::string body;  // empty: not compared
  };
  const std::vector<Row> rows = {
      {"declared body over 1 MiB", over_head + std::string(4096, ' '), "413 Payload Too Large",
       "413 Payload Too Large"},
      {"head over 8192 bytes",
       "GET /api/status HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"no blank line within 8192 bytes", "GET /api/status HTTP/1.1\r\n" + std::string(9000, 'p'),
       "431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"body of exactly 1 MiB", post("/api/webhooks/cart-abandoned", at_limit), "200 OK", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Answer answer = split(talk(hud.port(), row.request));
    if (row.body.empty()) {
      EXPECT_EQ(answer.head.substr(0, 9 + row.status.size()), "HTTP/1.1 " + row.status);
      EXPECT_EQ(Json::parse(answer.body)["checkout_id"], "chk_one_mebibyte");
    } else {
      EXPECT_EQ(visible(answer.head),
                visible(expected_head(row.status, "text/plain", row.body.size())));
      EXPECT_EQ(answer.body, row.body);
    }
  }
  // Only the request within the limits was scored.
  EXPECT_EQ(status_of(hud.port())["total_abandoned_carts_intercepted"], 1);
}

TEST(HudWire, RequestsFromOtherSitesAreRefused) {
  Hud hud;
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(hud.port());
  const std::string cart = cart_payload("chk_forged", "Mallory");
  struct Row {
    std::string request;
    std::string status;
  };
  const std::vector<Row> rows = {
      {post("/api/webhooks/cart-abandoned", cart, "Origin: http://evil.example\r\n"),
       "403 Forbidden"},
      {"GET /api/status HTTP/1.1\r\nHost: rebound.example:" + std::to_string(hud.port()) +
           "\r\n\r\n",
       "403 Forbidden"},
      {"GET /api/search?q=bottle HTTP/1.1\r\nOrigin: null\r\n\r\n", "403 Forbidden"},
      {post("/api/webhooks/cart-abandoned", cart, "Origin: " + own_origin + "\r\n"), "200 OK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request: " + visible(row.request));
    const Answer answer = split(talk(hud.port(), row.request));
    EXPECT_EQ(answer.head.substr(0, 9 + row.status.size()), "HTTP/1.1 " + row.status);
    if (row.status == "403 Forbidden") {
      EXPECT_EQ(visible(answer.head), visible(expected_head(row.status, "text/plain", 13)));
      EXPECT_EQ(answer.body, "403 Forbidden");
    }
  }
  const Json status = status_of(hud.port());
  EXPECT_EQ(status["total_abandoned_carts_intercepted"], 1);
  EXPECT_EQ(status["total_searches_executed"], 0);
}

// How the body's length is read: a head ended by LF LF keeps its body, chunks are decoded,
// and a body whose length the head does not give is refused rather than scored as empty.
TEST(HudWire, BodyFraming) {
  Hud hud;
  const std::string cart = cart_payload("chk_framed", "Framed");
  const std::string cut = "POST /api/webhooks/cart-abandoned HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked = cut + "Transfer-Encoding: chunked\r\n\r\n" + "10;x=y\r\n" +
                              cart.substr(0, 16) + "\r\n" +
                              (std::stringstream() << std::hex << cart.size() - 16).str() + "\r\n" +
                              cart.substr(16) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
  struct Row {
    std::string what;
    std::vector<Chunk> chunks;
    std::string status;
    bool scored;
  };
  const std::vector<Row> rows = {
      {"head ended by LF LF",
       {{"POST /api/webhooks/cart-abandoned HTTP/1.1\nContent-Length: " +
         std::to_string(cart.size()) + "\n\n" + cart}},
       "200 OK",
       true},
      {"chunked, in pieces",
       {{chunked.substr(0, 90)}, {chunked.substr(90), 200ms}},
       "200 OK",
       true},
      {"no Content-Length, body bytes", {{cut + "\r\n" + cart}}, "411 Length Required", false},
      {"no Content-Length, body in a later segment",
       {{cut + "\r\n"}, {cart, 200ms}},
       "411 Length Required",
       false},
      {"Content-Length and Transfer-Encoding",
       {{cut + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}},
       "400 Bad Request",
       false},
      {"gzip",
       {{cut + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"}},
       "501 Not Implemented",
       false},
      {"broken chunk size",
       {{cut + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"}},
       "400 Bad Request",
       false},
  };
  int scored = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Answer answer = split(talk(hud.port(), row.chunks));
    if (row.scored) {
      ++scored;
      EXPECT_EQ(answer.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
      EXPECT_EQ(Json::parse(answer.body)["checkout_id"], "chk_framed") << answer.body;
    } else {
      EXPECT_EQ(visible(answer.head),
                visible(expected_head(row.status, "text/plain", row.status.size())));
      EXPECT_EQ(answer.body, row.status);
    }
  }
  EXPECT_EQ(status_of(hud.port())["total_abandoned_carts_intercepted"], scored);
}

// Heads that promise a mebibyte each and send nothing more hold no memory for it: with 200
// of them open, the dashboard answers at once.
TEST(HudWire, PromisedBodiesDoNotStopTheDashboard) {
  Hud hud;
  std::vector<std::unique_ptr<Client>> promising;
  for (int i = 0; i < 200; ++i) {
    promising.push_back(std::make_unique<Client>(hud.port()));
    promising.back()->send("POST /api/webhooks/cart-abandoned HTTP/1.1\r\nContent-Length: " +
                           std::to_string(kMebibyte) + "\r\n\r\n{");
  }
  const Answer answer = split(talk(hud.port(), kStatusRequest));
  EXPECT_EQ(answer.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(Json::parse(answer.body)["total_abandoned_carts_intercepted"], 0);
}

// Bodies that do arrive but never finish: past the shared allowance the next is refused
// with 503 (a store retries), while small requests are still served.
TEST(HudWire, PendingBodiesBeyondTheAllowanceAre503) {
  Hud hud;
  const std::string head =
      "POST /api/webhooks/cart-abandoned HTTP/1.1\r\nContent-Length: " + std::to_string(kMebibyte) +
      "\r\n\r\n";
  const std::string almost(kMebibyte - 1, ' ');
  std::vector<std::unique_ptr<Client>> senders;
  for (int i = 0; i < 40; ++i) {
    senders.push_back(std::make_unique<Client>(hud.port()));
    senders.back()->send(head + almost);
  }
  EXPECT_EQ(split(talk(hud.port(), kStatusRequest)).head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  std::this_thread::sleep_for(300ms);
  int refused = 0;
  for (const std::unique_ptr<Client>& sender : senders) {
    if (!sender->has_bytes()) continue;
    const Answer answer = split(sender->read_to_end());
    EXPECT_EQ(visible(answer.head),
              visible(expected_head("503 Service Unavailable", "text/plain", 23)));
    EXPECT_EQ(answer.body, "503 Service Unavailable");
    ++refused;
  }
  // 32 MiB hold 32 such bodies past their first 8 KiB: about eight are refused.
  EXPECT_GE(refused, 5);
  EXPECT_LE(refused, 10);
  senders.clear();
  EXPECT_EQ(status_of(hud.port())["total_abandoned_carts_intercepted"], 0);
}

// `ui --port 0` takes a free port and tells the real one: in its online line, on the page,
// and to the same-site guard, so the page's own POST passes.
TEST(HudConsole, PortZeroServesAndShowsThePortBound) {
  ChildProcess child(VANTORELL_BINARY, {"ui", "--port", "0"}, kEnv);
  const std::string line = child.read_stdout_lines(1, 10s);
  const std::string prefix = online_line(0).substr(0, online_line(0).find(":0\n"));
  ASSERT_EQ(line.rfind(prefix + ":", 0), 0u) << visible(line);
  const int port = std::atoi(line.c_str() + prefix.size() + 1);
  ASSERT_GT(port, 0);
  const auto hud_port = static_cast<std::uint16_t>(port);
  EXPECT_EQ(visible(line), visible(online_line(hud_port)));

  const Answer page = split(talk(hud_port, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_NE(page.body.find("Port: " + std::to_string(port) + "<"), std::string::npos);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const Answer own = split(
      talk(hud_port, post("/api/webhooks/cart-abandoned", cart_payload("chk_port0", "P"), origin)));
  EXPECT_EQ(own.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(Json::parse(own.body)["checkout_id"], "chk_port0");
  const ProcessResult result = child.stop();
  EXPECT_EQ(result.err, "");
}

// The runtime has one worker per CPU the process may use, as taskset (or a container's
// cpuset) sets them, whatever the machine has: allowed one more CPU, the server has one more
// thread, and serves on either.
TEST(HudConsole, WorkersFollowTheAllowedCpus) {
  const std::string taskset = "/usr/bin/taskset";
  if (access(taskset.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << taskset;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "fewer than two CPUs allowed";

  const auto threads_on = [&](const std::string& cpu_list) {
    const std::uint16_t port = free_port();
    ChildProcess child(
        taskset, {"-c", cpu_list, VANTORELL_BINARY, "ui", "--port", std::to_string(port)}, kEnv);
    EXPECT_EQ(child.read_stdout_lines(1, 10s), online_line(port)) << cpu_list;
    EXPECT_EQ(split(talk(port, kStatusRequest)).head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    int threads = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) threads = std::atoi(line.c_str() + 8);
    }
    EXPECT_EQ(child.stop().exit_status, 0) << cpu_list;
    return threads;
  };
  const int one = threads_on(std::to_string(cpus[0]));
  const int two = threads_on(std::to_string(cpus[0]) + "," + std::to_string(cpus[1]));
  EXPECT_GT(one, 0);
  EXPECT_EQ(two, one + 1);
}

// Clock ticks of processor time the process has used so far (user and system).
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ")"; utime and stime are the
  // 12th and 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return ticks;
}

// The number the process's next descriptor would get: the lowest one not open.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::vector<bool> open;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::size_t fd = std::stoul(entry->d_name);
    if (fd >= open.size()) open.resize(fd + 1);
    open[fd] = true;
  }
  closedir(dir);
  return static_cast<rlim_t>(std::find(open.begin(), open.end(), false) - open.begin());
}

// Out of descriptors, accepting fails at once for as long as connections wait: the loop
// must pause between attempts rather than spin, and serve the waiting connections once
// descriptors are available again.
TEST(HudWire, AcceptFailuresBackOffAndRecover) {
  Hud hud;
  rlimit original{};
  ASSERT_EQ(prlimit(hud.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  // No new descriptor can be numbered below this limit.
  const rlimit exhausted{lowest_free_descriptor(hud.pid()), original.rlim_max};
  ASSERT_EQ(prlimit(hud.pid(), RLIMIT_NOFILE, &exhausted, nullptr), 0);

  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<Client>(hud.port()));
    waiting.back()->send(kStatusRequest);
  }
  std::this_thread::sleep_for(200ms);
  const long before = cpu_ticks(hud.pid());
  std::this_thread::sleep_for(1s);
  const long used = cpu_ticks(hud.pid()) - before;
  // A spinning loop would use the whole second (100 ticks); pausing uses next to nothing.
  EXPECT_LT(used, 30) << "clock ticks used in one second";

  ASSERT_EQ(prlimit(hud.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  for (std::unique_ptr<Client>& client : waiting) {
    EXPECT_EQ(split(client->read_to_end()).head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
}

// Shopify's webhooks, with a secret in the server's environment. The key is a test key and
// never appears in a failure message.
const std::string kSecret = "hush-test-key-5f2c";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VANTORELL_SHOPIFY_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// base64(HMAC-SHA256(secret, body)), computed here with OpenSSL directly.
std::string sign(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size);
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      digest, static_cast<int>(size))));
  return out;
}

// The answer as JSON; one that is not JSON (a refusal) reads as an empty object, so the row's
// checks fail with its trace instead of an exception.
Json answer_json(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json::object() : parsed;
}

// A delivery as Shopify makes it, reaching the HUD through a tunnel under the tunnel's Host.
std::string shopify_delivery(std::string_view body, std::string_view signature,
                             std::string_view webhook_id) {
  std::string request =
      "POST /api/webhooks/cart-abandoned HTTP/1.1\r\nHost: shop-hud.tunnel.example\r\n"
      "Content-Type: application/json\r\nX-Shopify-Topic: checkouts/update\r\n"
      "X-Shopify-Shop-Domain: demo-store.myshopify.com\r\nX-Shopify-API-Version: 2024-10\r\n";
  if (!signature.empty()) request += "X-Shopify-Hmac-Sha256: " + std::string(signature) + "\r\n";
  if (!webhook_id.empty()) request += "x-shopify-webhook-id: " + std::string(webhook_id) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

// The request cut into a head segment and three body segments, each sent after a pause.
std::vector<Chunk> in_segments(const std::string& request) {
  const std::size_t head_end = request.find("\r\n\r\n") + 4;
  const std::size_t third = (request.size() - head_end) / 3;
  return {{request.substr(0, head_end)},
          {request.substr(head_end, third), 100ms},
          {request.substr(head_end + third, third), 100ms},
          {request.substr(head_end + 2 * third), 100ms}};
}

TEST(HudShopifyWebhook, SignedCheckoutsAreScoredOnceAndOthersRefused) {
  Hud hud({"NO_COLOR=1", "SHOPIFY_WEBHOOK_SECRET=" + kSecret});
  const std::string cod = fixture("checkout_cod.json");
  const std::string null_gateway = fixture("checkout_null_gateway.json");
  const std::string guest = fixture("checkout_guest.json");
  const std::string ten = fixture("checkout_ten_items.json");
  ASSERT_GT(ten.size(), 16000u);
  // A byte that is not UTF-8 inside a title: the server repairs it for reading, while the
  // signature covers the bytes as sent.
  std::string latin1 = cod;
  latin1.replace(latin1.find("Headphones"), 10, "Headphon\xe9s");

  struct Row {
    std::string what;
    std::vector<Chunk> chunks;
    std::string status;
    std::string checkout_id;  // for 200
    double score;
    std::string category;
  };
  const std::vector<Row> rows = {
      // COD above 3500 with a 12-digit phone: 75.
      {"COD cart",
       {{shopify_delivery(cod, sign(kSecret, cod), "7d0f3c6e-0001")}},
       "200 OK",
       "b1946ac92492d2347c6235b4d2611184",
       75.0,
       "HIGH_RISK_FRAUD"},
      // Not COD (no gateway yet), valid phone, two units: 15.
      {"null gateway",
       {{shopify_delivery(null_gateway, sign(kSecret, null_gateway), "7d0f3c6e-0002")}},
       "200 OK",
       "35171835740286",
       15.0,
       "LOW_RISK_SAFE"},
      // COD of 1000 with no phone typed yet: 40 (a phone not there is not a wrong one).
      {"guest, empty shipping address",
       {{shopify_delivery(guest, sign(kSecret, guest), "7d0f3c6e-0003")}},
       "200 OK",
       "guest0c0ffee0token",
       40.0,
       "MEDIUM_RISK"},
      // Prepaid with a line of 6 units: 15 + 20. Over 16 KiB, in four segments.
      {"ten lines in segments",
       in_segments(shopify_delivery(ten, sign(kSecret, ten), "7d0f3c6e-0004")), "200 OK",
       "tenlines5e6f7a8b9c0d1e2f3a4b5c6d", 35.0, "LOW_RISK_SAFE"},
      {"retry of the COD cart, in segments",
       in_segments(shopify_delivery(cod, sign(kSecret, cod), "7d0f3c6e-0001")), "200 OK",
       "b1946ac92492d2347c6235b4d2611184", 75.0, "HIGH_RISK_FRAUD"},
      {"raw bytes signed",
       {{shopify_delivery(latin1, sign(kSecret, latin1), "7d0f3c6e-0005")}},
       "200 OK",
       "b1946ac92492d2347c6235b4d2611184",
       75.0,
       "HIGH_RISK_FRAUD"},
      {"no signature",
       {{shopify_delivery(cod, "", "7d0f3c6e-0006")}},
       "401 Unauthorized",
       "",
       0,
       ""},
      {"signed with another key",
       {{shopify_delivery(cod, sign(kSecret + "!", cod), "7d0f3c6e-0007")}},
       "401 Unauthorized",
       "",
       0,
       ""},
      {"signature of another body, in segments",
       in_segments(shopify_delivery(ten, sign(kSecret, null_gateway), "7d0f3c6e-0008")),
       "401 Unauthorized", "", 0, ""},
      {"forged retry of a scored delivery",
       {{shopify_delivery(guest, sign("guess", guest), "7d0f3c6e-0003")}},
       "401 Unauthorized",
       "",
       0,
       ""},
  };
  std::string first_cod_answer;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Answer answer = split(talk(hud.port(), row.chunks));
    if (row.status != "200 OK") {
      EXPECT_EQ(visible(answer.head), visible(expected_head(row.status, "text/plain", 16)));
      EXPECT_EQ(answer.body, row.status);
      continue;
    }
    EXPECT_EQ(visible(answer.head),
              visible(expected_head("200 OK", "application/json", answer.body.size())));
    Json assessment = answer_json(answer.body);
    EXPECT_EQ(assessment["checkout_id"], row.checkout_id);
    EXPECT_EQ(assessment["risk_score_pct"], row.score);
    EXPECT_EQ(assessment["risk_category"], row.category);
    if (row.what == "COD cart") first_cod_answer = answer.body;
    if (row.what.starts_with("retry")) {
      EXPECT_EQ(answer.body, first_cod_answer);
    }
  }

  // Four checkouts kept, one row each (the retries and the refusals add none); none is
  // counted before it is abandoned.
  EXPECT_EQ(checkout_tokens(hud.port()),
            (std::vector<std::string>{"b1946ac92492d2347c6235b4d2611184",
                                      "tenlines5e6f7a8b9c0d1e2f3a4b5c6d", "guest0c0ffee0token",
                                      "35171835740286"}));
  EXPECT_EQ(status_of(hud.port())["total_abandoned_carts_intercepted"], 0);

  const ProcessResult result = hud.stop();
  EXPECT_TRUE(result.out.find(kSecret) == std::string::npos) << "the key was printed";
  EXPECT_TRUE(result.err.find(kSecret) == std::string::npos) << "the key was printed";
  EXPECT_EQ(result.err, "");
}

// With a secret, the page's own tester still works: it sends back the token written into the
// page. An Origin header alone, which any client can write, gets nothing scored.
TEST(HudShopifyWebhook, OwnPageStaysTrustedWithASecret) {
  Hud hud({"NO_COLOR=1", "SHOPIFY_WEBHOOK_SECRET=" + kSecret});
  const std::string port = std::to_string(hud.port());
  const std::string cart = cart_payload("chk_from_page", "Page Tester");
  const std::string page = split(talk(hud.port(), "GET / HTTP/1.1\r\n\r\n")).body;
  const std::string marker = "const pageToken = \"";
  const std::size_t at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string token = page.substr(at + marker.size(), 32);
  const std::string with_token = "X-Vantorell-Page-Token: " + token + "\r\n";
  struct Row {
    std::string request;
    std::string status;
  };
  const std::vector<Row> rows = {
      {post("/api/webhooks/cart-abandoned", cart,
            "Origin: http://127.0.0.1:" + port + "\r\n" + with_token),
       "200 OK"},
      {post("/api/webhooks/cart-abandoned", "",
            "Origin: http://localhost:" + port + "\r\n" + with_token),
       "200 OK"},
      {post("/api/webhooks/cart-abandoned", cart, "Origin: http://127.0.0.1:" + port + "\r\n"),
       "401 Unauthorized"},
      {post("/api/webhooks/cart-abandoned", cart,
            "Host: localhost:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n"),
       "401 Unauthorized"},
      {post("/api/webhooks/cart-abandoned", cart), "401 Unauthorized"},
      {post("/api/webhooks/cart-abandoned", cart, "Origin: http://127.0.0.1:1\r\n" + with_token),
       "401 Unauthorized"},
      {kStatusRequest, "200 OK"},
      {"GET /api/search?q=bottle HTTP/1.1\r\nHost: shop-hud.tunnel.example\r\n\r\n",
       "403 Forbidden"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request: " + visible(row.request));
    const Answer answer = split(talk(hud.port(), row.request));
    EXPECT_EQ(answer.head.substr(0, 9 + row.status.size()), "HTTP/1.1 " + row.status);
  }
  EXPECT_EQ(status_of(hud.port())["total_abandoned_carts_intercepted"], 2);
}

// An empty setting is no secret: the webhook behaves as without one.
// The listener meant for a tunnel serves signed webhooks and nothing else: no page, no API,
// no page token, whatever Host or Origin a request names.
TEST(HudShopifyWebhook, WebhookPortServesSignedDeliveriesAlone) {
  ChildProcess child(VANTORELL_BINARY, {"ui", "--port", "0", "--webhook-port", "0"},
                     {"NO_COLOR=1", "SHOPIFY_WEBHOOK_SECRET=" + kSecret});
  const std::string lines = child.read_stdout_lines(2, 10s);
  const std::uint16_t dashboard = port_after(lines, "online at: http://127.0.0.1:");
  ASSERT_GT(dashboard, 0) << visible(lines);
  ASSERT_NE(lines.find("(signed deliveries only)"), std::string::npos) << visible(lines);
  const std::uint16_t public_port = port_after(lines, "only) at: http://127.0.0.1:");
  ASSERT_GT(public_port, 0) << visible(lines);
  // The line names the route a store's webhooks are subscribed to.
  EXPECT_TRUE(lines.ends_with(std::to_string(public_port) + "/api/webhooks/shopify\n"))
      << visible(lines);
  ASSERT_NE(public_port, dashboard);

  const std::string page = split(talk(dashboard, "GET / HTTP/1.1\r\n\r\n")).body;
  const std::string marker = "const pageToken = \"";
  const std::string token = page.substr(page.find(marker) + marker.size(), 32);
  const std::string guest = fixture("checkout_guest.json");
  const std::string own = "http://127.0.0.1:" + std::to_string(public_port);
  struct Row {
    std::string what;
    std::string request;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"signed delivery", shopify_delivery(guest, sign(kSecret, guest), "wp-1"), "200 OK"},
      {"unsigned delivery", shopify_delivery(guest, "", "wp-2"), "401 Unauthorized"},
      {"forged signature", shopify_delivery(guest, sign("guess", guest), "wp-3"),
       "401 Unauthorized"},
      {"the page's tester, token and all",
       post("/api/webhooks/cart-abandoned", cart_payload("chk_page", "P"),
            "Host: 127.0.0.1:" + std::to_string(public_port) + "\r\nOrigin: " + own +
                "\r\nX-Vantorell-Page-Token: " + token + "\r\n"),
       "401 Unauthorized"},
      {"the page", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "404 NOT FOUND"},
      {"the status API", kStatusRequest, "404 NOT FOUND"},
      {"a search", "GET /api/search?q=bottle HTTP/1.1\r\n\r\n", "404 NOT FOUND"},
      {"a backup", post("/api/backup-store", R"({"domain":"x.myshopify.com"})"), "404 NOT FOUND"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Answer answer = split(talk(public_port, row.request));
    EXPECT_EQ(answer.head.substr(0, 9 + row.status.size()), "HTTP/1.1 " + row.status);
  }
  // The signed delivery is kept once, in the one engine the dashboard shows.
  EXPECT_EQ(checkout_tokens(dashboard).size(), 1u);
  EXPECT_EQ(status_of(dashboard)["store_snapshots_count"], 0);
  child.stop();
}

TEST(HudShopifyWebhook, WebhookPortNeedsASecret) {
  for (const std::string& secret_setting :
       {std::string("SHOPIFY_WEBHOOK_SECRET="), std::string("NO_SECRET=1")}) {
    SCOPED_TRACE(secret_setting);
    ChildProcess child(VANTORELL_BINARY, {"run", "--port", "0", "--webhook-port", "0"},
                       {"NO_COLOR=1", secret_setting});
    ProcessResult result;
    ASSERT_TRUE(child.wait_for_exit(10s, result));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "error: --webhook-port needs SHOPIFY_WEBHOOK_SECRET: the webhook listener accepts "
              "signed deliveries only\n");
  }
}

TEST(HudShopifyWebhook, EmptySecretLeavesTheWebhookAsItWas) {
  Hud hud({"NO_COLOR=1", "SHOPIFY_WEBHOOK_SECRET="});
  const std::string guest = fixture("checkout_guest.json");
  struct Row {
    std::string what;
    std::string request;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"unsigned from loopback", post("/api/webhooks/cart-abandoned", guest), "200 OK"},
      {"retry with an id",
       post("/api/webhooks/cart-abandoned", guest, "X-Shopify-Webhook-Id: once\r\n"), "200 OK"},
      {"retry with an id again",
       post("/api/webhooks/cart-abandoned", guest, "X-Shopify-Webhook-Id: once\r\n"), "200 OK"},
      {"signed, through a tunnel", shopify_delivery(guest, sign("", guest), ""), "403 Forbidden"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Answer answer = split(talk(hud.port(), row.request));
    EXPECT_EQ(answer.head.substr(0, 9 + row.status.size()), "HTTP/1.1 " + row.status);
    if (row.status == "200 OK") {
      EXPECT_EQ(answer_json(answer.body)["checkout_id"], "guest0c0ffee0token");
    }
  }
  EXPECT_EQ(checkout_tokens(hud.port()), std::vector<std::string>{"guest0c0ffee0token"});
}

}  // namespace
}  // namespace vantorell

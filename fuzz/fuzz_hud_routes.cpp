// The dashboard's whole route table on arbitrary received bytes, engine included. The first
// input byte chooses whether a webhook secret is set; the rest is the request as received,
// repaired and parsed by the connection task's own routine. Each request is served twice on
// one fresh engine, so that retried webhook deliveries are reached too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "engine/engine.h"
#include "fuzz_check.h"
#include "shopify/webhook.h"
#include "ui/hud_request.h"
#include "ui/hud_routes.h"
#include "ui/hud_state.h"

namespace {

using namespace vantorell;

constexpr std::uint16_t kPort = 8181;

HudResponse serve(SuiteEngine& engine, HudState& state, const HudRequest& request) {
  asio::io_context io;
  HudResponse response;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, route_hud_request(engine, state, request, kPort),
                 [&](std::exception_ptr e, HudResponse answer) {
                   failure = e;
                   response = std::move(answer);
                   finished = true;
                 });
  io.run();
  FUZZ_CHECK(finished);
  if (failure) std::rethrow_exception(failure);  // uncaught: libFuzzer reports it
  return response;
}

bool known_status(std::string_view status) {
  for (const std::string_view known :
       {"200 OK", "400 Bad Request", "401 Unauthorized", "403 Forbidden", "404 NOT FOUND"}) {
    if (status == known) return true;
  }
  return false;
}

void check_response(const HudResponse& response) {
  FUZZ_CHECK(known_status(response.status));
  FUZZ_CHECK(is_valid_utf8(response.body));
  if (response.content_type == "application/json") {
    FUZZ_CHECK(nlohmann::json::accept(response.body));
  }
  // The head is fixed text around the status, type and length: never broken by a body.
  const std::string head = hud_response_head(response);
  FUZZ_CHECK(head.ends_with("\r\n\r\n"));
  FUZZ_CHECK(head.find("\r\n\r\n") == head.size() - 4);
  // Another site's script is never told why it was refused.
  FUZZ_CHECK((head.find("Access-Control-Allow-Origin") != std::string::npos) ==
             response.status.starts_with('2'));
}

std::uint64_t carts_counted(SuiteEngine& engine) {
  return engine.checkouts().interceptor_stats().total_abandoned_carts_intercepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool with_secret = (data[0] & 1) != 0;
  const std::string_view received(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string repaired;
  const HudRequest request = parse_received_request(received, repaired);

  const auto engine = create_engine();
  HudState state(with_secret ? std::optional<std::string>("fuzz-secret") : std::nullopt);

  const std::uint64_t before = carts_counted(*engine);
  const HudResponse first = serve(*engine, state, request);
  check_response(first);
  const std::uint64_t after_first = carts_counted(*engine);
  // The suite's own cart is counted when it arrives; Shopify's checkouts only once abandoned,
  // which no single request does.
  const JsonResult<WebhookBody> body = read_webhook_body(request.body);
  const bool own_cart = body && std::holds_alternative<ShopifyAbandonedCartPayload>(body.value());
  const bool webhook =
      request.path == "/api/webhooks/cart-abandoned" && request.method == "POST" && own_cart;
  // Only a scored webhook delivery counts a cart; every other answer changes nothing.
  FUZZ_CHECK(after_first - before == (webhook && first.status == "200 OK" ? 1u : 0u));

  const HudResponse second = serve(*engine, state, request);
  check_response(second);
  const auto delivery = header_value(request.headers, "X-Shopify-Webhook-Id");
  if (webhook && first.status == "200 OK" && delivery && !delivery->empty()) {
    // A retried delivery gets the first answer again and is not counted a second time.
    FUZZ_CHECK(second.body == first.body);
    FUZZ_CHECK(carts_counted(*engine) == after_first);
  }
  return 0;
}

#include "ui/hud_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "json/json_writer.h"
#include "base/placeholders.h"
#include "search/inverted_index.h"
#include "ui/dashboard.h"
#include "ui/shopify_checkout.h"
#include "ui/webhook_signature.h"
#include "vault/snapshot_vault.h"

namespace vantorell {
namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlainText = "text/plain";
constexpr std::string_view kSnapshotPayloadPrefix = "SHOPIFY_STORE_PRODUCT_AND_THEME_SNAPSHOT_FOR_";

HudResponse json_answer(std::string body) { return {kOk, kJson, std::move(body)}; }

HudResponse plain_text_answer(std::string_view status) {
  return {status, kPlainText, std::string(status)};
}

// Only the four characters the JSON reader itself skips count: such a body carries no
// value at all, which is the demo trigger; anything else is a real (if broken) payload.
bool is_blank_json_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string recent_assessments_json(const std::vector<RiskAssessment>& assessments) {
  JsonWriter out(JsonLayout::compact);
  out.begin_array();
  for (const RiskAssessment& assessment : assessments) write_assessment(out, assessment);
  out.end_array();
  return out.take();
}

asio::awaitable<HudResponse> dashboard_page(const SuiteEngine& engine, std::uint16_t port) {
  // Read before the index lock: no awaitable lock is held while the interceptor works.
  const InterceptorStats stats = engine.cart_interceptor->interceptor_stats();
  auto index = co_await engine.search_index->lock();
  const std::string evals = recent_assessments_json(stats.recent_assessments);
  std::string page = render_dashboard({.port = port,
                                       .product_count = index->product_count(),
                                       .carts_intercepted = stats.total_abandoned_carts_intercepted,
                                       .cod_blocked = stats.high_risk_cod_blocked,
                                       .recent_assessments_json = evals});
  co_return HudResponse{kOk, kHtml, std::move(page)};
}

asio::awaitable<HudResponse> status_object(const SuiteEngine& engine) {
  const InterceptorStats stats = engine.cart_interceptor->interceptor_stats();
  auto index = co_await engine.search_index->lock();
  std::uint64_t searches = 0;
  {
    // Index lock first, then the counter lock: the order every route keeps.
    auto counter = co_await engine.total_searches_executed->lock();
    searches = *counter;
  }
  const std::uint64_t snapshots = engine.vault->snapshot_count();

  // Written straight out, members sorted by name like every generic object.
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.member("high_risk_cod_blocked", stats.high_risk_cod_blocked);
  out.key("recent_assessments");
  out.begin_array();
  for (const RiskAssessment& assessment : stats.recent_assessments) {
    write_assessment_sorted(out, assessment);
  }
  out.end_array();
  out.member("store_snapshots_count", snapshots);
  out.member("total_abandoned_carts_intercepted", stats.total_abandoned_carts_intercepted);
  out.member("total_products_indexed", static_cast<std::uint64_t>(index->product_count()));
  out.member("total_searches_executed", searches);
  out.end_object();
  co_return json_answer(out.take());
}

asio::awaitable<HudResponse> product_search(const SuiteEngine& engine, std::string_view path) {
  const std::string query = search_query_param(path).value_or(std::string());
  {
    // Given up before the index lock is taken, so a search never waits for the index
    // while holding the counter.
    auto counter = co_await engine.total_searches_executed->lock();
    ++*counter;
  }
  std::vector<SearchHit> hits;
  {
    auto index = co_await engine.search_index->lock();
    hits = index->search(query, 10);
  }
  co_return json_answer(write_search_hits(hits, JsonLayout::compact));
}

HudResponse store_snapshot(const SuiteEngine& engine, std::string_view body) {
  const std::string_view domain =
      json_string_field(body, "domain").value_or(placeholders::kDefaultStoreDomain);
  std::string payload(kSnapshotPayloadPrefix);
  payload += domain;
  const StoreSnapshot snapshot = engine.vault->create_snapshot(domain, payload);
  JsonWriter out(JsonLayout::compact);
  write_snapshot(out, snapshot);
  return json_answer(out.take());
}

// The cart a webhook body describes: this suite's own payload, else Shopify's checkout
// object. A body that is neither keeps the suite reader's message, unless it is plainly a
// checkout, whose mapping message then says which piece was refused.
JsonResult<ShopifyAbandonedCartPayload> read_webhook_cart(std::string_view body) {
  if (is_blank_json_text(body)) return sample_cart_payload();
  JsonResult<ShopifyAbandonedCartPayload> own = read_cart_payload(body);
  if (own) return own;
  const JsonResult<Json> generic = read_json(body);
  if (generic && is_shopify_checkout(generic.value())) {
    return map_shopify_checkout(generic.value());
  }
  return JsonError{own.error().message_with_position()};
}

enum class WebhookAccess { allowed, forbidden, unauthorized };

WebhookAccess webhook_access(const HudState& state, const HudRequest& request, std::uint16_t port) {
  const std::optional<std::string>& secret = state.webhook_secret();
  if (!secret) {
    return passes_same_site_guard(request.headers, port) ? WebhookAccess::allowed
                                                              : WebhookAccess::forbidden;
  }
  if (const auto signature = header_value(request.headers, "X-Shopify-Hmac-Sha256")) {
    // A signature that is present is always checked, whoever sends it.
    if (!webhook_signature_matches(*secret, request.raw_body, *signature)) {
      return WebhookAccess::unauthorized;
    }
    return passes_origin_guard(request.headers, port) ? WebhookAccess::allowed
                                                           : WebhookAccess::forbidden;
  }
  return comes_from_own_page(request.headers, port) ? WebhookAccess::allowed
                                                         : WebhookAccess::unauthorized;
}

HudResponse cart_webhook(const SuiteEngine& engine, HudState& state, const HudRequest& request,
                         std::uint16_t port) {
  switch (webhook_access(state, request, port)) {
    case WebhookAccess::allowed:
      break;
    case WebhookAccess::forbidden:
      return forbidden_response();
    case WebhookAccess::unauthorized:
      return unauthorized_response();
  }
  JsonResult<ShopifyAbandonedCartPayload> read = read_webhook_cart(request.body);
  if (!read) {
    // A broken webhook must not pass for a scored (and counted) cart.
    const Json error{{"error", read.error().message}};
    return {"400 Bad Request", kJson, write_json(error, JsonLayout::compact)};
  }
  const std::string_view delivery_id =
      header_value(request.headers, "X-Shopify-Webhook-Id").value_or(std::string_view{});
  std::string answer = state.deliveries().answer_once(delivery_id, [&] {
    return write_assessment_compact(engine.cart_interceptor->evaluate_cart(read.value()));
  });
  return json_answer(std::move(answer));
}

}  // namespace

asio::awaitable<HudResponse> route_hud_request(const SuiteEngine& engine, HudState& state,
                                               const HudRequest& request, std::uint16_t port) {
  const std::string_view path = request.path;
  const std::string_view method = request.method;
  // The webhook applies the guard itself: a signed delivery arrives under a foreign Host.
  if (path == "/api/webhooks/cart-abandoned" && method == "POST") {
    co_return cart_webhook(engine, state, request, port);
  }
  if (!passes_same_site_guard(request.headers, port)) co_return forbidden_response();

  if (path == "/" || path == "/dashboard") co_return co_await dashboard_page(engine, port);
  if (path == "/api/status") co_return co_await status_object(engine);
  if (path.starts_with("/api/search") && method == "GET") {
    co_return co_await product_search(engine, path);
  }
  if (path == "/api/backup-store" && method == "POST") {
    co_return store_snapshot(engine, request.body);
  }
  co_return not_found_response();
}

ShopifyAbandonedCartPayload sample_cart_payload() {
  ShopifyAbandonedCartPayload payload;
  payload.checkout_id = "chk_sample_demo";
  payload.customer_name = "Demo Shopper";
  payload.phone = "+919876543210";
  payload.email = std::string(placeholders::kShopperEmail);
  payload.shipping_pincode = "110001";
  payload.shipping_city = "New Delhi";
  payload.items = {{"prod_101", "Wireless Noise-Cancelling Headphones", 4999.0, 1}};
  payload.total_price = 4999.0;
  payload.payment_gateway = "cod";
  payload.abandoned_epoch = static_cast<std::uint64_t>(unix_seconds_now());
  return payload;
}

HudResponse not_found_response() { return {"404 NOT FOUND", kPlainText, "404 Not Found"}; }
HudResponse forbidden_response() { return plain_text_answer("403 Forbidden"); }
HudResponse unauthorized_response() { return plain_text_answer("401 Unauthorized"); }
HudResponse payload_too_large_response() { return plain_text_answer("413 Payload Too Large"); }
HudResponse header_fields_too_large_response() {
  return plain_text_answer("431 Request Header Fields Too Large");
}

}  // namespace vantorell

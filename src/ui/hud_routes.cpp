#include "ui/hud_routes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/placeholders.h"
#include "catalog/catalogue_file.h"
#include "json/json_writer.h"
#include "shopify/webhook.h"
#include "shopify/webhook_signature.h"
#include "ui/dashboard.h"

namespace vantorell {
namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlainText = "text/plain";
constexpr std::string_view kSnapshotPayloadPrefix = "SHOPIFY_STORE_PRODUCT_AND_THEME_SNAPSHOT_FOR_";
constexpr std::uint64_t kDefaultPageLimit = 50;
constexpr std::uint64_t kMaxPageLimit = 500;

HudResponse json_answer(std::string body) { return {kOk, kJson, std::move(body)}; }

HudResponse plain_text_answer(std::string_view status) {
  return {status, kPlainText, std::string(status)};
}

HudResponse json_error(std::string_view status, std::string_view message) {
  const Json error{{"error", message}};
  return {status, kJson, write_json(error, JsonLayout::compact)};
}

// Nothing was kept: 503 tells a store to deliver again later.
HudResponse not_stored(const StoreFailure& failure) {
  return json_error("503 Service Unavailable", "not stored, try again later: " + failure.reason);
}

struct RouteCall {
  const HudRequest& request;
  HudState& state;
  std::uint16_t port;
  HudSurface surface;
};

std::string recent_assessments_json(const std::vector<RiskAssessment>& assessments) {
  JsonWriter out(JsonLayout::compact);
  out.begin_array();
  for (const RiskAssessment& assessment : assessments) write_assessment(out, assessment);
  out.end_array();
  return out.take();
}

// The page's own section of abandoned checkouts: as many as a default page of the list.
constexpr std::size_t kDashboardCheckouts = kDefaultPageLimit;

asio::awaitable<HudResponse> dashboard_page(SuiteEngine& engine, const RouteCall& call) {
  const SuiteFigures figures = engine.figures(WithRecent::yes);
  const std::string evals = recent_assessments_json(figures.recent_assessments);
  // A store that cannot be read leaves its section saying so; the rest of the page stands.
  const StoreResult<std::string> abandoned =
      engine.checkouts_json(CheckoutState::abandoned, kDashboardCheckouts);
  const StoreResult<std::string> recovery = engine.recovery_analytics_json();
  const auto json_or_null = [](const StoreResult<std::string>& read) {
    return read ? std::string_view(read.value()) : std::string_view("null");
  };
  co_return HudResponse{
      kOk, kHtml,
      render_dashboard({.port = call.port,
                        .product_count = figures.total_products_indexed,
                        .carts_intercepted = figures.total_abandoned_carts_intercepted,
                        .cod_blocked = figures.high_risk_cod_blocked,
                        .recent_assessments_json = evals,
                        .abandoned_checkouts_json = json_or_null(abandoned),
                        .recovery_figures_json = json_or_null(recovery),
                        .page_token = call.state.page_token()})};
}

asio::awaitable<HudResponse> status_object(SuiteEngine& engine, const RouteCall&) {
  const SuiteFigures figures = engine.figures(WithRecent::yes);
  // Written straight out, members sorted by name like every generic object.
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.member("high_risk_cod_blocked", figures.high_risk_cod_blocked);
  out.key("recent_assessments");
  out.begin_array();
  for (const RiskAssessment& assessment : figures.recent_assessments) {
    write_assessment_sorted(out, assessment);
  }
  out.end_array();
  out.member("store_snapshots_count", figures.store_snapshots_count);
  out.member("total_abandoned_carts_intercepted", figures.total_abandoned_carts_intercepted);
  out.member("total_products_indexed", figures.total_products_indexed);
  out.member("total_searches_executed", figures.total_searches_executed);
  out.end_object();
  co_return json_answer(out.take());
}

constexpr std::uint64_t kMaxSearchLimit = 100;
constexpr std::uint64_t kMaxSearchOffset = 10'000;

// ?q= alone answers the bare array of the first 10 hits, as it always has; with limit or
// offset the answer is {"total":N,"hits":[...]}. prefix=1 matches the last word as typed.
asio::awaitable<HudResponse> product_search(SuiteEngine& engine, const RouteCall& call) {
  const std::string_view path = call.request.path;
  const std::optional<std::string_view> limit_text = query_param(path, "limit");
  const std::optional<std::string_view> offset_text = query_param(path, "offset");
  const std::optional<std::string_view> prefix_text = query_param(path, "prefix");
  SearchRequest request{.limit = 10, .offset = 0, .prefix = false};
  if (limit_text) {
    const std::optional<std::uint64_t> limit = whole_number(*limit_text);
    if (!limit || *limit < 1 || *limit > kMaxSearchLimit) {
      co_return json_error("400 Bad Request", "limit must be a whole number from 1 to 100");
    }
    request.limit = static_cast<std::size_t>(*limit);
  }
  if (offset_text) {
    const std::optional<std::uint64_t> offset = whole_number(*offset_text);
    if (!offset || *offset > kMaxSearchOffset) {
      co_return json_error("400 Bad Request", "offset must be a whole number from 0 to 10000");
    }
    request.offset = static_cast<std::size_t>(*offset);
  }
  if (prefix_text) {
    if (*prefix_text != "0" && *prefix_text != "1") {
      co_return json_error("400 Bad Request", "prefix must be 0 or 1");
    }
    request.prefix = *prefix_text == "1";
  }
  const std::string query = search_query_param(path).value_or(std::string());
  const SearchPage page = engine.search_page(query, request, SearchCounting::counted);
  if (!limit_text && !offset_text) {
    co_return json_answer(write_search_hits(page.hits, JsonLayout::compact));
  }
  co_return json_answer(write_search_page(page.total, page.hits, JsonLayout::compact));
}

asio::awaitable<HudResponse> store_snapshot(SuiteEngine& engine, const RouteCall& call) {
  const std::string_view domain =
      json_string_field(call.request.body, "domain").value_or(placeholders::kDefaultStoreDomain);
  std::string payload(kSnapshotPayloadPrefix);
  payload += domain;
  const StoreResult<StoreSnapshot> stored = engine.create_snapshot(domain, payload);
  if (!stored) co_return not_stored(stored.failure());
  JsonWriter out(JsonLayout::compact);
  write_snapshot(out, stored.value());
  co_return json_answer(out.take());
}

// The query's limit: 1 to 500, 50 when absent; nothing when malformed.
std::optional<std::uint64_t> page_limit(const HudRequest& request) {
  const std::optional<std::string_view> text = query_param(request.path, "limit");
  if (!text) return kDefaultPageLimit;
  const std::optional<std::uint64_t> parsed = whole_number(*text);
  if (!parsed || *parsed < 1 || *parsed > kMaxPageLimit) return std::nullopt;
  return parsed;
}

constexpr std::string_view kLimitError = "limit must be a whole number from 1 to 500";

// The query's limit (1 to 500, 50 when absent) and cursor (a whole number from 1).
asio::awaitable<HudResponse> assessment_page(SuiteEngine& engine, const RouteCall& call) {
  const std::optional<std::uint64_t> limit = page_limit(call.request);
  if (!limit) co_return json_error("400 Bad Request", kLimitError);
  const std::optional<std::string_view> before_text = query_param(call.request.path, "before");
  std::optional<std::uint64_t> before;
  if (before_text) {
    before = whole_number(*before_text);
    if (!before || *before < 1) {
      co_return json_error("400 Bad Request",
                           "before must be the cursor a previous page gave as next");
    }
  }
  const StoreResult<AssessmentPage> page = engine.assessments(*limit, before);
  if (!page) co_return json_error("503 Service Unavailable", page.failure().reason);
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const RiskAssessment& assessment : page.value().items) write_assessment(out, assessment);
  out.end_array();
  out.key("next");
  if (page.value().next_before) {
    out.string(std::to_string(*page.value().next_before));
  } else {
    out.null();
  }
  out.end_object();
  co_return json_answer(out.take());
}

asio::awaitable<HudResponse> checkout_list(SuiteEngine& engine, const RouteCall& call) {
  const std::optional<std::uint64_t> limit = page_limit(call.request);
  if (!limit) co_return json_error("400 Bad Request", kLimitError);
  std::optional<CheckoutState> state;
  if (const auto name = query_param(call.request.path, "state")) {
    state = checkout_state_named(*name);
    if (!state) {
      co_return json_error("400 Bad Request",
                           "state must be one of open, abandoned, converted, recovered, closed");
    }
  }
  StoreResult<std::string> listed = engine.checkouts_json(state, *limit);
  if (!listed) co_return json_error("503 Service Unavailable", listed.failure().reason);
  co_return json_answer(std::move(listed.value()));
}

asio::awaitable<HudResponse> recovery_figures(SuiteEngine& engine, const RouteCall&) {
  StoreResult<std::string> figures = engine.recovery_analytics_json();
  if (!figures) co_return json_error("503 Service Unavailable", figures.failure().reason);
  co_return json_answer(std::move(figures.value()));
}

// Acknowledges what this route does not act on, so that the store does not retry it.
HudResponse acknowledged() { return json_answer(R"({"status":"ok"})"); }

// Runs an engine change that completes on the ledger's writer thread; resumes on the
// connection's own executor.
template <typename Start>
asio::awaitable<StoreResult<std::string>> once_stored(Start start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(StoreResult<std::string>)>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](StoreResult<std::string> result) {
          const auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            std::move (*shared)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

enum class WebhookAccess { allowed, forbidden, unauthorized };

WebhookAccess webhook_access(const HudState& state, const HudRequest& request, std::uint16_t port,
                             HudSurface surface) {
  const std::optional<std::string>& secret = state.webhook_secret();
  const auto signature = header_value(request.headers, "X-Shopify-Hmac-Sha256");
  const bool signed_by_store =
      secret && signature && webhook_signature_matches(*secret, request.raw_body, *signature);
  // What a tunnel reaches: a signature is the only proof.
  if (surface == HudSurface::webhooks_only) {
    return signed_by_store ? WebhookAccess::allowed : WebhookAccess::unauthorized;
  }
  if (!secret) {
    return passes_same_site_guard(request.headers, port) ? WebhookAccess::allowed
                                                         : WebhookAccess::forbidden;
  }
  if (signature) {
    // A signature that is present is always checked, whoever sends it.
    if (!signed_by_store) return WebhookAccess::unauthorized;
    return passes_origin_guard(request.headers, port) ? WebhookAccess::allowed
                                                      : WebhookAccess::forbidden;
  }
  // An Origin header is no proof (any client can write one); the page token is.
  const std::optional<std::string_view> token = header_value(request.headers, kPageTokenHeader);
  return token && state.is_page_token(*token) && comes_from_own_page(request.headers, port)
             ? WebhookAccess::allowed
             : WebhookAccess::unauthorized;
}

// The id a checkout event is applied once under: the event's own id, which every delivery
// of it (a retry, another subscription) carries, else the delivery's.
std::string checkout_delivery_id(const HudRequest& request) {
  for (const std::string_view name : {"X-Shopify-Event-Id", "X-Shopify-Webhook-Id"}) {
    if (const auto id = header_value(request.headers, name); id && !id->empty()) {
      return std::string(*id);
    }
  }
  return {};
}

asio::awaitable<HudResponse> checkout_event(SuiteEngine& engine, const HudRequest& request,
                                            CheckoutTopic topic, const Json& body) {
  JsonResult<CheckoutEvent> event = map_checkout_event(topic, body);
  if (!event) co_return json_error("400 Bad Request", event.error().message);
  StoreResult<std::string> answer = co_await once_stored([&](Ledger::AnswerDone done) {
    engine.receive_checkout_event(std::move(event.value()), checkout_delivery_id(request),
                                  std::move(done));
  });
  if (!answer) co_return not_stored(answer.failure());
  co_return json_answer(std::move(answer.value()));
}

std::string_view topic_of(const HudRequest& request) {
  return header_value(request.headers, "X-Shopify-Topic").value_or(std::string_view{});
}

asio::awaitable<HudResponse> cart_webhook(SuiteEngine& engine, const RouteCall& call) {
  const HudRequest& request = call.request;
  switch (webhook_access(call.state, request, call.port, call.surface)) {
    case WebhookAccess::allowed:
      break;
    case WebhookAccess::forbidden:
      co_return forbidden_response();
    case WebhookAccess::unauthorized:
      co_return unauthorized_response();
  }
  JsonResult<WebhookBody> read = read_webhook_body(request.body);
  if (!read) {
    // A broken webhook must not pass for a scored (and counted) cart.
    co_return json_error("400 Bad Request", read.error().message);
  }
  if (const Json* shopify_object = std::get_if<Json>(&read.value())) {
    // Shopify's own checkouts follow their lifecycle here too; this route was subscribed to
    // checkout topics, so a delivery without one is an update.
    const CheckoutTopic topic = checkout_topic(topic_of(request)).value_or(CheckoutTopic::checkout);
    co_return co_await checkout_event(engine, request, topic, *shopify_object);
  }
  const std::string_view delivery_id =
      header_value(request.headers, "X-Shopify-Webhook-Id").value_or(std::string_view{});
  StoreResult<std::string> answer = co_await once_stored([&](Ledger::AnswerDone done) {
    engine.answer_delivery(std::get<ShopifyAbandonedCartPayload>(read.value()),
                           std::string(delivery_id), std::move(done));
  });
  if (!answer) co_return not_stored(answer.failure());
  co_return json_answer(std::move(answer.value()));
}

// A products/* delivery: the catalogue's change, or the message naming what was refused.
std::variant<ProductChange, std::string> product_change_of(std::string_view topic,
                                                           std::string_view body) {
  if (topic == "products/delete") {
    std::optional<std::string> id = read_deleted_product_id(body);
    if (!id) return std::string("a products/delete body names the product's id");
    ProductChange change;
    change.inactive_id = std::move(*id);
    return change;
  }
  std::variant<ProductChange, CatalogueError> read = read_product_webhook(body);
  if (const CatalogueError* error = std::get_if<CatalogueError>(&read)) {
    return format_catalogue_error("product", *error);
  }
  return std::move(std::get<ProductChange>(read));
}

asio::awaitable<HudResponse> product_delivery(SuiteEngine& engine, std::string_view topic,
                                              std::string_view body) {
  std::variant<ProductChange, std::string> change = product_change_of(topic, body);
  if (const std::string* error = std::get_if<std::string>(&change)) {
    co_return json_error("400 Bad Request", *error);
  }
  StoreResult<std::string> stored = co_await once_stored([&](Ledger::AnswerDone done) {
    engine.change_product(std::move(std::get<ProductChange>(change)), std::move(done));
  });
  if (!stored) co_return not_stored(stored.failure());
  co_return acknowledged();
}

asio::awaitable<HudResponse> checkout_delivery(SuiteEngine& engine, const HudRequest& request,
                                               CheckoutTopic topic) {
  const JsonResult<Json> body = read_json(request.body);
  if (!body) co_return json_error("400 Bad Request", body.error().message_with_position());
  co_return co_await checkout_event(engine, request, topic, body.value());
}

// Shopify's own topics, by X-Shopify-Topic: the checkout and order topics follow the
// store's checkouts, the product topics keep the catalogue current; any other topic is
// acknowledged and left alone.
asio::awaitable<HudResponse> shopify_webhook(SuiteEngine& engine, const RouteCall& call) {
  const HudRequest& request = call.request;
  switch (webhook_access(call.state, request, call.port, call.surface)) {
    case WebhookAccess::allowed:
      break;
    case WebhookAccess::forbidden:
      co_return forbidden_response();
    case WebhookAccess::unauthorized:
      co_return unauthorized_response();
  }
  const std::string_view topic = topic_of(request);
  if (const std::optional<CheckoutTopic> checkout = checkout_topic(topic)) {
    co_return co_await checkout_delivery(engine, request, *checkout);
  }
  if (topic == "products/create" || topic == "products/update" || topic == "products/delete") {
    co_return co_await product_delivery(engine, topic, request.body);
  }
  co_return acknowledged();
}

enum class PathMatch {
  exact,       // the whole target, query included
  exact_path,  // the path before any query
  prefix,
};
enum class Guard {
  same_site,  // the same-site guard runs before the handler
  own,        // the handler checks who sent the request itself
};

struct Route {
  std::string_view path;
  PathMatch match;
  std::string_view method;  // empty: any method
  Guard guard;
  asio::awaitable<HudResponse> (*handle)(SuiteEngine&, const RouteCall&);
};

// First match wins. The webhook applies its guard itself: a signed delivery arrives under a
// tunnel's Host.
constexpr std::array kRoutes{
    Route{"/api/webhooks/cart-abandoned", PathMatch::exact, "POST", Guard::own, cart_webhook},
    Route{"/api/webhooks/shopify", PathMatch::exact, "POST", Guard::own, shopify_webhook},
    Route{"/", PathMatch::exact, "", Guard::same_site, dashboard_page},
    Route{"/dashboard", PathMatch::exact, "", Guard::same_site, dashboard_page},
    Route{"/api/status", PathMatch::exact, "", Guard::same_site, status_object},
    Route{"/api/search", PathMatch::prefix, "GET", Guard::same_site, product_search},
    Route{"/api/assessments", PathMatch::exact_path, "GET", Guard::same_site, assessment_page},
    Route{"/api/checkouts", PathMatch::exact_path, "GET", Guard::same_site, checkout_list},
    Route{"/api/analytics", PathMatch::exact_path, "GET", Guard::same_site, recovery_figures},
    Route{"/api/backup-store", PathMatch::exact, "POST", Guard::same_site, store_snapshot},
};

bool matches(const Route& route, const HudRequest& request) {
  const std::string_view target = request.path;
  bool path_matches = false;
  switch (route.match) {
    case PathMatch::exact:
      path_matches = target == route.path;
      break;
    case PathMatch::exact_path:
      path_matches = target.substr(0, target.find('?')) == route.path;
      break;
    case PathMatch::prefix:
      path_matches = target.starts_with(route.path);
      break;
  }
  return path_matches && (route.method.empty() || request.method == route.method);
}

}  // namespace

asio::awaitable<HudResponse> route_hud_request(SuiteEngine& engine, HudState& state,
                                               const HudRequest& request, std::uint16_t port,
                                               HudSurface surface) {
  const RouteCall call{request, state, port, surface};
  const auto route = std::find_if(kRoutes.begin(), kRoutes.end(),
                                  [&](const Route& r) { return matches(r, request); });
  if (surface == HudSurface::webhooks_only) {
    if (route != kRoutes.end() && route->guard == Guard::own)
      co_return co_await route->handle(engine, call);
    co_return not_found_response();
  }
  if (route != kRoutes.end() && route->guard == Guard::own)
    co_return co_await route->handle(engine, call);
  // Refused before anything else, so a foreign page learns nothing, not even which paths exist.
  if (!passes_same_site_guard(request.headers, port)) co_return forbidden_response();
  if (route == kRoutes.end()) co_return not_found_response();
  co_return co_await route->handle(engine, call);
}

HudResponse not_found_response() { return {"404 NOT FOUND", kPlainText, "404 Not Found"}; }
HudResponse forbidden_response() { return plain_text_answer("403 Forbidden"); }
HudResponse unauthorized_response() { return plain_text_answer("401 Unauthorized"); }
HudResponse payload_too_large_response() { return plain_text_answer("413 Payload Too Large"); }
HudResponse header_fields_too_large_response() {
  return plain_text_answer("431 Request Header Fields Too Large");
}

}  // namespace vantorell

/*
 * Answers the HTTP requests of the dashboard, its JSON API and the webhooks. route_hud_request
 * looks the target and method up in kRoutes, applies the same-site guard unless the route checks
 * its sender itself, and runs the handler with a RouteCall that lives until the handler has
 * finished. Read handlers check the query, ask the engine and turn its result into JSON, with 400
 * for bad input and 503 when the store fails. Webhook handlers prove the sender first, then wait
 * in once_received for the receiver's answer or the time limit, whichever comes first. Training
 * and snapshots go through off_the_runtime, so their handlers suspend while the work is done.
 */
#include "ui/hud_routes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/placeholders.h"
#include "json/json_writer.h"
#include "receiver/delivery_receiver.h"
#include "shopify/webhook_signature.h"
#include "ui/dashboard.h"
#include "ui/long_work.h"
#include "whatsapp/hub_signature.h"

namespace vantorell {
namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlainText = "text/plain";
// The stored payload is this text followed directly by the domain; store_snapshot builds it.
constexpr std::string_view kSnapshotPayloadPrefix = "SHOPIFY_STORE_PRODUCT_AND_THEME_SNAPSHOT_FOR_";
// Used by page_limit when the query has no limit, and also as the length of the dashboard's
// abandoned checkouts section, so changing it changes both.
constexpr std::uint64_t kDefaultPageLimit = 50;
// kLimitError spells this bound out in its text, so the two have to change together.
constexpr std::uint64_t kMaxPageLimit = 500;

HudResponse json_answer(std::string body) { return {kOk, kJson, std::move(body)}; }

// The status line doubles as the body: "403 Forbidden" is sent both as the status and as the text.
HudResponse plain_text_answer(std::string_view status) {
  return {status, kPlainText, std::string(status)};
}

HudResponse json_error(std::string_view status, std::string_view message) {
  // The message goes through the JSON writer rather than being pasted into a string, because some
  // messages carry the caller's own text (such as an order name) and a quote in it would otherwise
  // break the body.
  const Json error{{"error", message}};
  return {status, kJson, write_json(error, JsonLayout::compact)};
}

// Nothing was kept: 503 tells a store to deliver again later.
HudResponse not_stored(std::string_view reason) {
  return json_error("503 Service Unavailable",
                    "not stored, try again later: " + std::string(reason));
}

// The long-work threads have as many jobs as they take: nothing was started.
HudResponse too_much_long_work() {
  return json_error("503 Service Unavailable",
                    "too many trainings and snapshots in progress, try again later");
}

// What a handler needs to know of one request. It holds references only, so the request and the
// state must outlive the handler; route_hud_request keeps the RouteCall in its own coroutine frame
// and awaits the handler, which keeps the reference handed to the handler valid across every
// suspension.
struct RouteCall {
  const HudRequest& request;
  HudState& state;
  std::uint16_t port;
  HudSurface surface;
};

// A bare JSON array, in the order the engine gave the assessments; an empty list gives [].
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
  // One copy of the figures feeds both the counters and the recent assessments, so the page does
  // not read them twice.
  const SuiteFigures figures = engine.figures(WithRecent::yes);
  const std::string evals = recent_assessments_json(figures.recent_assessments);
  // A store that cannot be read leaves its section saying so; the rest of the page stands.
  const StoreResult<std::string> abandoned =
      engine.checkouts().list_json(CheckoutState::abandoned, kDashboardCheckouts);
  // Kept in a named variable, like the other results here, because json_or_null hands out views
  // into them that have to stay valid until render_dashboard has returned.
  const StoreResult<std::string> recovery = engine.checkouts().analytics_json();
  // The newest high-band COD orders: the ones worth a call before they ship.
  OrderQuery at_risk;
  // Both filters apply together: high band and cash on delivery. The limit below is this section's
  // own number, not tied to kDefaultPageLimit.
  at_risk.band = "high";
  at_risk.cod = true;
  at_risk.limit = 50;
  const StoreResult<std::string> risky = engine.orders().list_json(at_risk);
  const std::string model = engine.orders().model_json();
  // A failed read becomes the JSON literal null, which differs from an empty list, so the page can
  // tell "could not be read" from "nothing there". The view points into the result passed in, so
  // never pass a temporary that ends before the view is used.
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
                        .risky_orders_json = json_or_null(risky),
                        .rto_model_json = model,
                        .page_token = call.state.page_token()})};
}

// Unlike the dashboard, this writes each assessment with write_assessment_sorted, to keep the
// sorted member order inside the array as well.
asio::awaitable<HudResponse> status_object(SuiteEngine& engine, const RouteCall&) {
  const SuiteFigures figures = engine.figures(WithRecent::yes);
  // Written straight out, members sorted by name like every generic object.
  JsonWriter out(JsonLayout::compact);
  // The writer emits members in the order of these calls and the sorting is done by hand, so a new
  // member has to be put at its alphabetical place: "store_snapshots_count" comes after
  // "recent_assessments" and before the "total_" names.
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

// The error text in product_search repeats this number; change both together.
constexpr std::uint64_t kMaxSearchLimit = 100;
// Bounds how far into the hits a caller can page. It is also repeated in an error text in
// product_search.
constexpr std::uint64_t kMaxSearchOffset = 10'000;

// ?q= alone answers the bare array of the first 10 hits, as it always has; with limit or
// offset the answer is {"total":N,"hits":[...]}. prefix=1 matches the last word as typed.
asio::awaitable<HudResponse> product_search(SuiteEngine& engine, const RouteCall& call) {
  const std::string_view path = call.request.path;
  const std::optional<std::string_view> limit_text = query_param(path, "limit");
  const std::optional<std::string_view> offset_text = query_param(path, "offset");
  const std::optional<std::string_view> prefix_text = query_param(path, "prefix");
  // These defaults apply to whatever the query leaves out. The texts above are kept as well,
  // because their presence, not the resulting values, decides the shape of the answer.
  SearchRequest request{.limit = 10, .offset = 0, .prefix = false};
  if (limit_text) {
    const std::optional<std::uint64_t> limit = whole_number(*limit_text);
    // whole_number gives nothing for text it does not accept, so malformed and out-of-range limits
    // share one answer: 0 and 101 are refused, 1 and 100 pass. The check comes before the cast to
    // size_t.
    if (!limit || *limit < 1 || *limit > kMaxSearchLimit) {
      co_return json_error("400 Bad Request", "limit must be a whole number from 1 to 100");
    }
    request.limit = static_cast<std::size_t>(*limit);
  }
  if (offset_text) {
    const std::optional<std::uint64_t> offset = whole_number(*offset_text);
    // Zero is allowed here, unlike for the limit, since it means starting at the first hit.
    if (!offset || *offset > kMaxSearchOffset) {
      co_return json_error("400 Bad Request", "offset must be a whole number from 0 to 10000");
    }
    request.offset = static_cast<std::size_t>(*offset);
  }
  if (prefix_text) {
    // Only these two exact texts are taken; "true" or an empty value is refused rather than read
    // as off.
    if (*prefix_text != "0" && *prefix_text != "1") {
      co_return json_error("400 Bad Request", "prefix must be 0 or 1");
    }
    request.prefix = *prefix_text == "1";
  }
  // A large stored catalogue is still being indexed: nothing it holds would be found yet.
  if (const std::optional<std::string> unready = engine.catalogue().unready()) {
    // This comes after the parameter checks, so a malformed query gets its 400 even while the
    // index is being built, and a 503 means the same request may work later.
    co_return json_error("503 Service Unavailable", *unready);
  }
  // A request without a query text is searched as an empty one, not refused.
  const std::string query = search_query_param(path).value_or(std::string());
  const SearchPage page = engine.catalogue().search_page(query, request, SearchCounting::counted);
  // q=x gives the bare array, while q=x&limit=10 gives the object with the total, although both
  // ask for the same ten hits. prefix on its own does not change the shape.
  if (!limit_text && !offset_text) {
    co_return json_answer(write_search_hits(page.hits, JsonLayout::compact));
  }
  co_return json_answer(write_search_page(page.total, page.hits, JsonLayout::compact));
}

// The snapshot's domain: the body's "domain", else (no body, or no such member) the default.
// A body that is not a JSON object, a domain that is not a text or not a store domain: why.
std::variant<std::string, std::string> snapshot_domain(std::string_view body) {
  using Answer = std::variant<std::string, std::string>;
  // A body of nothing but blanks, tabs and line ends counts as no body.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    // Both alternatives are std::string, so the type cannot tell them apart: index 0 is the
    // domain, index 1 the reason for refusing. Each return names its index, and callers have to
    // test index() rather than the type.
    return Answer(std::in_place_index<0>, placeholders::kDefaultStoreDomain);
  }
  // With exceptions off, text that does not parse gives a discarded value, which is not an object,
  // so broken JSON and a valid array such as [1] both end at the next check.
  const Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return Answer(std::in_place_index<1>, "the body is not a JSON object");
  const auto domain = json.find("domain");
  if (domain == json.end())
    return Answer(std::in_place_index<0>, placeholders::kDefaultStoreDomain);
  if (!domain->is_string()) return Answer(std::in_place_index<1>, "domain must be a string");
  std::string text = domain->get<std::string>();
  // store_domain_problem returns a reason when the text is not acceptable and nothing when it is,
  // so a value here means refusal.
  if (std::optional<std::string> problem = store_domain_problem(text)) {
    return Answer(std::in_place_index<1>, std::move(*problem));
  }
  return Answer(std::in_place_index<0>, std::move(text));
}

// The result has three layers: no value when the long-work threads did not take the job, a failure
// when the job ran but the snapshot was not stored, and otherwise the snapshot. The first two both
// answer 503, with different texts.
asio::awaitable<HudResponse> store_snapshot(SuiteEngine& engine, const RouteCall& call) {
  const auto domain = snapshot_domain(call.request.body);
  if (domain.index() == 1) co_return json_error("400 Bad Request", std::get<1>(domain));
  std::string payload(kSnapshotPayloadPrefix);
  payload += std::get<0>(domain);
  // Named, not a temporary of the co_await: see off_the_runtime.
  auto snapshot = [&engine, name = std::get<0>(domain), payload = std::move(payload)] {
    // The job owns copies of the name and the payload, so it does not depend on this function's
    // local strings; the engine is held by reference and has to outlive the job.
    return engine.snapshots().create(name, payload);
  };
  const std::optional<StoreResult<StoreSnapshot>> stored =
      co_await off_the_runtime(call.state.long_work(), std::move(snapshot));
  if (!stored) co_return too_much_long_work();
  // The outer value has to be checked first: *stored is only valid once the job is known to have
  // run.
  if (!*stored) co_return not_stored(stored->failure().reason);
  JsonWriter out(JsonLayout::compact);
  write_snapshot(out, stored->value());
  co_return json_answer(out.take());
}

// The vault's snapshots, newest first: {"vault":true,"items":[...]}; without a vault (no
// store file), {"vault":false,"items":[]}.
asio::awaitable<HudResponse> snapshot_list(SuiteEngine& engine, const RouteCall&) {
  const auto listed = engine.snapshots().in_vault();
  // Nothing in listed means there is no vault, which is a normal answer; a value that holds an
  // error means the vault could not be read, which is a 503. Only the second case leaves here.
  if (listed && !*listed) co_return json_error("503 Service Unavailable", listed->error());
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.member("vault", listed.has_value());
  out.key("items");
  out.begin_array();
  if (listed) {
    for (const StoreSnapshot& snapshot : listed->value()) write_snapshot(out, snapshot);
  }
  out.end_array();
  out.end_object();
  co_return json_answer(out.take());
}

// The query's limit: 1 to 500, 50 when absent; nothing when malformed.
std::optional<std::uint64_t> page_limit(const HudRequest& request) {
  const std::optional<std::string_view> text = query_param(request.path, "limit");
  // A missing limit and a malformed one must stay apart: the first gives 50, while the second,
  // such as 0 or 501, gives nothing, which the callers turn into a 400.
  if (!text) return kDefaultPageLimit;
  const std::optional<std::uint64_t> parsed = whole_number(*text);
  if (!parsed || *parsed < 1 || *parsed > kMaxPageLimit) return std::nullopt;
  return parsed;
}

// Shared by the handlers that use page_limit; the numbers have to agree with kMaxPageLimit.
constexpr std::string_view kLimitError = "limit must be a whole number from 1 to 500";

// The query's limit (1 to 500, 50 when absent) and cursor (a whole number from 1).
asio::awaitable<HudResponse> assessment_page(SuiteEngine& engine, const RouteCall& call) {
  const std::optional<std::uint64_t> limit = page_limit(call.request);
  if (!limit) co_return json_error("400 Bad Request", kLimitError);
  const std::optional<std::string_view> before_text = query_param(call.request.path, "before");
  // Stays empty when the query has no cursor, and is passed on that way.
  std::optional<std::uint64_t> before;
  if (before_text) {
    before = whole_number(*before_text);
    // A cursor that did not parse has to be refused here. Passed on as empty, it would look like a
    // request without a cursor and the caller would silently get the wrong page.
    if (!before || *before < 1) {
      co_return json_error("400 Bad Request",
                           "before must be the cursor a previous page gave as next");
    }
  }
  const StoreResult<AssessmentPage> page = engine.checkouts().assessments(*limit, before);
  if (!page) co_return json_error("503 Service Unavailable", page.failure().reason);
  JsonWriter out(JsonLayout::compact);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const RiskAssessment& assessment : page.value().items) write_assessment(out, assessment);
  out.end_array();
  // The cursor for the following page, which the caller sends back as before; null when the store
  // gave none.
  out.key("next");
  if (page.value().next_before) {
    // Written as a JSON string, "1234" rather than 1234, since a 64-bit number above 2^53 would
    // lose digits in a JavaScript reader.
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
    // An unknown name has to stop here, because an empty state passed to list_json is the same as
    // having asked for no state at all.
    if (!state) {
      co_return json_error("400 Bad Request",
                           "state must be one of open, abandoned, converted, recovered, closed");
    }
  }
  // Not const, so that the finished JSON text can be moved into the answer instead of copied.
  StoreResult<std::string> listed = engine.checkouts().list_json(state, *limit);
  if (!listed) co_return json_error("503 Service Unavailable", listed.failure().reason);
  co_return json_answer(std::move(listed.value()));
}

asio::awaitable<HudResponse> recovery_figures(SuiteEngine& engine, const RouteCall&) {
  StoreResult<std::string> figures = engine.checkouts().analytics_json();
  if (!figures) co_return json_error("503 Service Unavailable", figures.failure().reason);
  co_return json_answer(std::move(figures.value()));
}

// Runs a receiver call, which completes on the store's writer thread or at once; resumes on
// the connection's own executor with its answer, or with not_stored once `limit` has passed.
// A commit that completes later still happens: the store retries the delivery under the same
// event id, and the stored answer is what the retry gets.
asio::awaitable<DeliveryAnswer> once_received(void (*receive)(SuiteEngine&, const Delivery&,
                                                              DeliveryDone),
                                              SuiteEngine& engine, const Delivery& delivery,
                                              const HudState& state) {
  const std::chrono::milliseconds limit = state.webhook_answer_limit();
  // The receiver's callback takes its own share of the gate, because it can run after the time
  // limit has passed and this coroutine has already ended.
  const std::shared_ptr<ServingGate> gate = state.gate();
  // async_initiate turns the callback style of receive into something to co_await: the lambda is
  // given a handler, and calling that handler resumes this coroutine with the answer.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(DeliveryAnswer)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        // Both ends (the answer and the timer) run on the connection's executor, so the
        // first one to get there answers and the other finds `answered` set.
        struct Waiting {
          // Shared by the timer's callback and the receiver's, and freed when the last of them is
          // gone. That is why it lives on the heap and not in the coroutine frame, which may end
          // before the slower callback runs.
          Waiting(Handler h, const asio::any_io_executor& executor)
              : handler(std::move(h)), timer(executor) {}
          Handler handler;
          asio::steady_timer timer;
          // A plain bool is enough, because finish is called only on the connection's executor.
          // Calling it from the store's thread would be a data race.
          bool answered = false;
          // The handler may be called only once, so the flag is set before anything else and a
          // second caller returns without effect. Cancelling the timer makes its pending wait
          // complete, which releases that callback's share of this object. The handler is called
          // last, since it resumes the coroutine.
          void finish(DeliveryAnswer answer) {
            if (answered) return;
            answered = true;
            timer.cancel();
            std::move(handler)(std::move(answer));
          }
        };
        // Has to be read before the next line moves the handler away.
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto waiting = std::make_shared<Waiting>(std::move(handler), executor);
        // The timer is started before receive is called, so the limit also covers the time receive
        // itself takes, and the timer is already armed if receive completes at once.
        waiting->timer.expires_after(limit);
        waiting->timer.async_wait([waiting](asio::error_code error) {
          // An error here means the wait was cancelled, normally by finish after the answer came
          // first. If the timer had already expired when it was cancelled, no error may be
          // reported, and the flag in finish stops the second answer.
          if (error) return;
          waiting->finish({.outcome = DeliveryAnswer::Outcome::not_stored,
                           .body = "the store did not commit it in time"});
        });
        receive(engine, delivery, [waiting, gate, executor](DeliveryAnswer answer) {
          gate->while_serving([&] {
            // post never runs its function inline, so even a receiver that completes at once does
            // not resume the coroutine from inside its own call, and an answer from the writer
            // thread moves over to the connection's executor before it touches waiting.
            asio::post(executor, [waiting, answer = std::move(answer)]() mutable {
              waiting->finish(std::move(answer));
            });
          });
        });
      },
      asio::use_awaitable);
}

// forbidden is answered with 403 and unauthorized with 401, in delivered.
enum class WebhookAccess { allowed, forbidden, unauthorized };

WebhookAccess webhook_access(const HudState& state, const HudRequest& request, std::uint16_t port,
                             HudSurface surface) {
  const std::optional<std::string>& secret = state.webhook_secret();
  const auto signature = header_value(request.headers, "X-Shopify-Hmac-Sha256");
  // False when there is no secret, no signature, or no match. The signature is checked against
  // raw_body, while the delivery handed on carries body; a signature covers the exact bytes sent,
  // so the two must not be swapped here.
  const bool signed_by_store =
      secret && signature && webhook_signature_matches(*secret, request.raw_body, *signature);
  // What a tunnel reaches: a signature is the only proof.
  if (surface == HudSurface::webhooks_only) {
    // With no secret configured signed_by_store is false, so this listener then refuses every
    // delivery.
    return signed_by_store ? WebhookAccess::allowed : WebhookAccess::unauthorized;
  }
  if (!secret) {
    // Without a secret a signature cannot be checked, so a signature header is ignored and the
    // same-site guard alone decides.
    return passes_same_site_guard(request.method, request.headers, port) ? WebhookAccess::allowed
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
  // Reached only with a secret set and no signature sent. Both the page token and a request from
  // the page itself are needed; either one alone gives 401.
  return token && state.is_page_token(*token) &&
                 comes_from_own_page(request.method, request.headers, port)
             ? WebhookAccess::allowed
             : WebhookAccess::unauthorized;
}

// A missing header and an empty one look the same to the caller. A delivery without an event id is
// still handed on, with that field empty.
std::string_view header_or_empty(const HudRequest& request, std::string_view name) {
  return header_value(request.headers, name).value_or(std::string_view{});
}

// What a sender is told about its delivery: 200 once stored, 400 when it cannot be read
// (nothing kept), 503 when it could not be kept now (it retries).
HudResponse answer_of(DeliveryAnswer answer) {
  // Only stored leaves the switch and reaches the 200 below, with the receiver's body sent as the
  // JSON answer. The other two bodies are plain reasons and get wrapped in an error object.
  switch (answer.outcome) {
    case DeliveryAnswer::Outcome::stored:
      break;
    case DeliveryAnswer::Outcome::refused:
      return json_error("400 Bad Request", answer.body);
    case DeliveryAnswer::Outcome::not_stored:
      return not_stored(answer.body);
  }
  return json_answer(std::move(answer.body));
}

// A webhook route: checks who sent the delivery, hands it to the receiver as it came, and
// answers what became of it.
asio::awaitable<HudResponse> delivered(void (*receive)(SuiteEngine&, const Delivery&, DeliveryDone),
                                       SuiteEngine& engine, const RouteCall& call) {
  const HudRequest& request = call.request;
  // Decided before the body is read as a delivery, so a sender that is turned away causes no work
  // in the receiver.
  switch (webhook_access(call.state, request, call.port, call.surface)) {
    case WebhookAccess::allowed:
      break;
    case WebhookAccess::forbidden:
      co_return forbidden_response();
    case WebhookAccess::unauthorized:
      co_return unauthorized_response();
  }
  // A local of this coroutine, passed on by reference, so it stays in place while once_received is
  // awaited. The receipt time is this server's clock, not a value from the sender.
  const Delivery delivery{.topic = header_or_empty(request, "X-Shopify-Topic"),
                          .body = request.body,
                          .event_id = header_or_empty(request, "X-Shopify-Event-Id"),
                          .webhook_id = header_or_empty(request, "X-Shopify-Webhook-Id"),
                          .received_at = unix_seconds_now(),
                          .keeps_demo = call.state.keeps_demo()};
  co_return answer_of(co_await once_received(receive, engine, delivery, call.state));
}

asio::awaitable<HudResponse> cart_webhook(SuiteEngine& engine, const RouteCall& call) {
  // Not a coroutine itself: it returns the awaitable of delivered, which keeps only a reference to
  // call. That works because call belongs to route_hud_request, which awaits the result.
  return delivered(receive_cart_delivery, engine, call);
}

asio::awaitable<HudResponse> shopify_webhook(SuiteEngine& engine, const RouteCall& call) {
  return delivered(receive_store_delivery, engine, call);
}

// Meta's subscription check: the challenge echoed as plain text when the verify token is
// ours, else 403. The challenge is the caller's text: only a short run of letters and digits
// is echoed, and never sniffed as anything but text.
asio::awaitable<HudResponse> whatsapp_verification(SuiteEngine&, const RouteCall& call) {
  const std::optional<std::string>& token = call.state.whatsapp_verify_token();
  const std::string_view path = call.request.path;
  std::optional<std::string> challenge;
  // Without a configured token the challenge stays empty, so a missing token and a wrong one give
  // the same 403.
  if (token) {
    challenge = hub_challenge_answer({.mode = query_param(path, "hub.mode"),
                                      .verify_token = query_param(path, "hub.verify_token"),
                                      .challenge = query_param(path, "hub.challenge")},
                                     *token);
  }
  if (!challenge) co_return forbidden_response();
  // extra_headers holds complete header lines, so the closing line break is part of the text.
  co_return HudResponse{.status = kOk,
                        .content_type = kPlainText,
                        .body = std::move(*challenge),
                        .extra_headers = "X-Content-Type-Options: nosniff\r\n"};
}

// A delivery from Meta: only its signature with the app secret proves who sent it, on either
// listener; without a secret nothing is accepted.
asio::awaitable<HudResponse> whatsapp_webhook(SuiteEngine& engine, const RouteCall& call) {
  const HudRequest& request = call.request;
  const std::optional<std::string>& secret = call.state.whatsapp_app_secret();
  const std::optional<std::string_view> signature =
      header_value(request.headers, "X-Hub-Signature-256");
  // The secret and the signature are tested before they are dereferenced, and all three failures
  // give the same 401. As with the store's webhooks, the signature is checked against raw_body.
  if (!secret || !signature || !hub_signature_matches(*secret, request.raw_body, *signature)) {
    co_return unauthorized_response();
  }
  // The topic and the ids are read from X-Shopify headers for store deliveries and have no
  // counterpart taken from this request, so they are left empty.
  const Delivery delivery{.topic = {},
                          .body = request.body,
                          .event_id = {},
                          .webhook_id = {},
                          .received_at = unix_seconds_now(),
                          .keeps_demo = call.state.keeps_demo()};
  co_return answer_of(
      co_await once_received(receive_whatsapp_delivery, engine, delivery, call.state));
}

// GET /api/orders?outcome=&band=&cod=&limit=&before=
asio::awaitable<HudResponse> order_list(SuiteEngine& engine, const RouteCall& call) {
  const std::string_view path = call.request.path;
  OrderQuery query;
  const std::optional<std::uint64_t> limit = page_limit(call.request);
  if (!limit) co_return json_error("400 Bad Request", kLimitError);
  query.limit = *limit;
  if (const auto outcome = query_param(path, "outcome")) {
    query.outcome = outcome_named(*outcome);
    // outcome_named gives nothing for an unknown name, and an empty outcome in the query stands
    // for no filter, so without this check a misspelt outcome would list every outcome.
    if (!query.outcome) {
      co_return json_error("400 Bad Request",
                           "outcome must be one of open, delivered, rto, cancelled");
    }
  }
  if (const auto band = query_param(path, "band")) {
    if (*band != "high" && *band != "medium" && *band != "low") {
      co_return json_error("400 Bad Request", "band must be one of high, medium, low");
    }
    query.band = std::string(*band);
  }
  if (const auto cod = query_param(path, "cod")) {
    if (*cod != "true" && *cod != "false") {
      co_return json_error("400 Bad Request", "cod must be true or false");
    }
    // There are three cases: left out means no filter, "true" only COD orders, and "false" only
    // the others. The value is assigned only when the parameter is there, so that "false" is not
    // confused with absence.
    query.cod = *cod == "true";
  }
  if (const auto before = query_param(path, "before")) {
    // order_cursor is used here only to test the form; the text itself goes into the query
    // unchanged.
    if (!order_cursor(*before)) {
      co_return json_error("400 Bad Request",
                           "before must be the cursor a previous page gave as next");
    }
    query.before = std::string(*before);
  }
  StoreResult<std::string> listed = engine.orders().list_json(query);
  if (!listed) co_return json_error("503 Service Unavailable", listed.failure().reason);
  co_return json_answer(std::move(listed.value()));
}

// A path segment with its %XX escapes decoded ("%231001" is "#1001"); nothing when an
// escape is malformed.
std::optional<std::string> decoded_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the percent sign: "%4" has size 2, so 0 + 2 >= 2
    // refuses it, while "%41" has size 3 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    // Builds the byte from its two hex digits, upper or lower case. For "%23" the value goes from
    // 0 to 2 and then to 2 * 16 + 3 = 35, which is "#".
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      const char c = text[j];
      value *= 16;
      if (c >= '0' && c <= '9') {
        value += static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value += static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value += static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    out += static_cast<char>(value);
    // Together with the loop's own step this skips the whole escape, so a decoded percent sign is
    // not decoded again: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

// GET /api/orders/{id or name}
asio::awaitable<HudResponse> checkout_page(SuiteEngine& engine, const RouteCall& call) {
  constexpr std::string_view kPrefix = "/api/checkouts/";
  const std::string_view target = call.request.path;
  // The route has already matched the prefix, so the subtraction starts from a valid position.
  // "/api/checkouts/abc?x=1" has its question mark at 18, and 18 - 15 leaves the 3 characters
  // "abc". Without a query, find gives npos, and the still huge count makes substr take the rest.
  const std::string_view segment = target.substr(kPrefix.size(), target.find('?') - kPrefix.size());
  const std::optional<std::string> token = decoded_segment(segment);
  if (!token || token->empty())
    co_return json_error("400 Bad Request", "name the checkout by token");
  StoreResult<std::optional<std::string>> found = engine.checkouts().checkout_json(*token);
  if (!found) co_return json_error("503 Service Unavailable", found.failure().reason);
  // The outer result says whether the store could be read, the inner optional whether the checkout
  // exists, which keeps a failed read (503) apart from an unknown token (404).
  if (!found.value()) co_return json_error("404 NOT FOUND", "no checkout " + *token);
  co_return json_answer(std::move(*found.value()));
}

asio::awaitable<HudResponse> order_page(SuiteEngine& engine, const RouteCall& call) {
  constexpr std::string_view kPrefix = "/api/orders/";
  const std::string_view target = call.request.path;
  // The same cut as in checkout_page, with a prefix of 12 characters. A name that starts with "#"
  // has to arrive escaped: "/api/orders/%231001" gives the segment "%231001", decoded below to
  // "#1001".
  const std::string_view segment = target.substr(kPrefix.size(), target.find('?') - kPrefix.size());
  const std::optional<std::string> id = decoded_segment(segment);
  // An empty segment, as in "/api/orders/" or "/api/orders/?x=1", is refused here rather than
  // looked up.
  if (!id || id->empty()) co_return json_error("400 Bad Request", "name the order by id or name");
  StoreResult<std::optional<std::string>> found = engine.orders().find_json(*id);
  if (!found) co_return json_error("503 Service Unavailable", found.failure().reason);
  if (!found.value()) co_return json_error("404 NOT FOUND", "no order " + *id);
  co_return json_answer(std::move(*found.value()));
}

asio::awaitable<HudResponse> rto_model(SuiteEngine& engine, const RouteCall&) {
  co_return json_answer(engine.orders().model_json());
}

asio::awaitable<HudResponse> rto_pincodes(SuiteEngine& engine, const RouteCall& call) {
  const std::optional<std::uint64_t> limit = page_limit(call.request);
  if (!limit) co_return json_error("400 Bad Request", kLimitError);
  StoreResult<std::string> listed = engine.orders().pincodes_json(*limit);
  if (!listed) co_return json_error("503 Service Unavailable", listed.failure().reason);
  co_return json_answer(std::move(listed.value()));
}

// A what-if: the order body scored, stored nowhere.
asio::awaitable<HudResponse> rto_score(SuiteEngine& engine, const RouteCall& call) {
  DeliveryAnswer scored = score_order_body(engine, call.request.body);
  // score_order_body reports through the same type as the receivers; here the stored outcome only
  // means that the body could be scored, and any other outcome is answered as a 400 with its
  // reason.
  if (scored.outcome != DeliveryAnswer::Outcome::stored) {
    co_return json_error("400 Bad Request", scored.body);
  }
  co_return json_answer(std::move(scored.body));
}

// Layered like store_snapshot: no value means the job was not started, a failure means the
// training did not end in a stored model. Both are 503.
asio::awaitable<HudResponse> rto_train(SuiteEngine& engine, const RouteCall& call) {
  auto training = [&engine] { return engine.orders().train_model(); };
  const std::optional<StoreResult<ModelCard>> trained =
      co_await off_the_runtime(call.state.long_work(), std::move(training));
  if (!trained) co_return too_much_long_work();
  if (!*trained) co_return not_stored(trained->failure().reason);
  // The model card from the job serves only to tell success from failure; the answer is read from
  // the engine afterwards, the same body that rto_model gives.
  co_return json_answer(engine.orders().model_json());
}

// Reads the synonyms file again: {"groups":N}; 400 when the server was started without one,
// 500 when it cannot be read or parsed (the synonyms in use stay).
asio::awaitable<HudResponse> synonyms_reload(SuiteEngine& engine, const RouteCall&) {
  const CatalogueSearch::SynonymsReload reload = engine.catalogue().reload_synonyms();
  switch (reload.outcome) {
    case CatalogueSearch::SynonymsReload::Outcome::reloaded:
      break;
    case CatalogueSearch::SynonymsReload::Outcome::no_file:
      co_return json_error("400 Bad Request", "the server was started without --synonyms");
    case CatalogueSearch::SynonymsReload::Outcome::failed:
      co_return json_error("500 Internal Server Error", reload.error);
  }
  // Only a number is inserted, so no escaping is needed: 3 groups give {"groups":3}.
  co_return json_answer("{\"groups\":" + std::to_string(reload.groups) + "}");
}

enum class PathMatch {
  exact,       // the whole target, query included
  exact_path,  // the path before any query
  prefix,
};
// Also decides what the webhooks-only surface can reach: only routes marked own are served there.
// Marking a route own therefore exposes it on that surface and removes the same-site guard, so its
// handler must check the sender itself.
enum class Guard {
  same_site,  // the same-site guard runs before the handler
  own,        // the handler checks who sent the request itself
};

// One row of kRoutes. The path is compared as it was sent, without decoding escapes, and the
// handler is a plain function pointer, so whatever it needs has to come through the engine or the
// RouteCall.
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
    Route{"/api/webhooks/whatsapp", PathMatch::exact_path, "GET", Guard::own,
          whatsapp_verification},
    Route{"/api/webhooks/whatsapp", PathMatch::exact_path, "POST", Guard::own, whatsapp_webhook},
    Route{"/", PathMatch::exact, "", Guard::same_site, dashboard_page},
    Route{"/dashboard", PathMatch::exact, "", Guard::same_site, dashboard_page},
    Route{"/api/status", PathMatch::exact, "", Guard::same_site, status_object},
    Route{"/api/search", PathMatch::prefix, "GET", Guard::same_site, product_search},
    Route{"/api/assessments", PathMatch::exact_path, "GET", Guard::same_site, assessment_page},
    Route{"/api/checkouts", PathMatch::exact_path, "GET", Guard::same_site, checkout_list},
    Route{"/api/checkouts/", PathMatch::prefix, "GET", Guard::same_site, checkout_page},
    Route{"/api/analytics", PathMatch::exact_path, "GET", Guard::same_site, recovery_figures},
    Route{"/api/backup-store", PathMatch::exact, "POST", Guard::same_site, store_snapshot},
    Route{"/api/orders", PathMatch::exact_path, "GET", Guard::same_site, order_list},
    Route{"/api/orders/", PathMatch::prefix, "GET", Guard::same_site, order_page},
    Route{"/api/rto/model", PathMatch::exact_path, "GET", Guard::same_site, rto_model},
    Route{"/api/rto/pincodes", PathMatch::exact_path, "GET", Guard::same_site, rto_pincodes},
    Route{"/api/rto/score", PathMatch::exact, "POST", Guard::same_site, rto_score},
    Route{"/api/rto/train", PathMatch::exact, "POST", Guard::same_site, rto_train},
    Route{"/api/snapshots", PathMatch::exact_path, "GET", Guard::same_site, snapshot_list},
    Route{"/api/synonyms/reload", PathMatch::exact, "POST", Guard::same_site, synonyms_reload},
};

// The method is part of the match, so a known path with the wrong method counts as no route and
// ends as a 404, not a 405.
bool matches(const Route& route, const HudRequest& request) {
  const std::string_view target = request.path;
  bool path_matches = false;
  switch (route.match) {
    case PathMatch::exact:
      // The query takes part in this comparison, so "/dashboard?x=1" does not match "/dashboard".
      path_matches = target == route.path;
      break;
    case PathMatch::exact_path:
      // Without a question mark find gives npos and substr keeps the whole target.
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
  // Lives in this coroutine's frame, which is why the handlers below are awaited here instead of
  // having their awaitables returned.
  const RouteCall call{request, state, port, surface};
  const auto route = std::find_if(kRoutes.begin(), kRoutes.end(),
                                  [&](const Route& r) { return matches(r, request); });
  // On this surface a dashboard or API path gets the same 404 as a path that does not exist, so an
  // answer does not show which of them are there.
  if (surface == HudSurface::webhooks_only) {
    if (route != kRoutes.end() && route->guard == Guard::own)
      co_return co_await route->handle(engine, call);
    co_return not_found_response();
  }
  // These handlers run ahead of the same-site guard, since a signed delivery from outside would
  // not pass it.
  if (route != kRoutes.end() && route->guard == Guard::own)
    co_return co_await route->handle(engine, call);
  // Refused before anything else, so a foreign page learns nothing, not even which paths exist.
  if (!passes_same_site_guard(request.method, request.headers, port))
    co_return forbidden_response();
  // Comes after the guard and before the dereference below, which needs a real route.
  if (route == kRoutes.end()) co_return not_found_response();
  co_return co_await route->handle(engine, call);
}

// Not built by plain_text_answer, because the status and the body differ in their capitals here.
HudResponse not_found_response() { return {"404 NOT FOUND", kPlainText, "404 Not Found"}; }
HudResponse forbidden_response() { return plain_text_answer("403 Forbidden"); }
HudResponse unauthorized_response() { return plain_text_answer("401 Unauthorized"); }
HudResponse payload_too_large_response() { return plain_text_answer("413 Payload Too Large"); }
HudResponse header_fields_too_large_response() {
  return plain_text_answer("431 Request Header Fields Too Large");
}

}  // namespace vantorell

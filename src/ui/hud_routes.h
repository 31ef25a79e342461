// The HUD's route table: picks the route by path and method, does its work on the engine and
// gives the answer that the connection task writes behind the fixed head.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "ui/hud_request.h"
#include "ui/hud_state.h"

namespace vantorell {

// Routes one request; `port` is the port the server listens on (the same-site guard and the
// page's header use it). Never fails: an unmatched request gets not_found_response(), a
// request from another site forbidden_response(), and a webhook body that is not blank but
// reads neither as this suite's cart nor as a Shopify checkout "400 Bad Request" with
// {"error": the reader's message}; none of these changes anything.
//
// Webhook POSTs, when `state` holds a secret: a request with a correct X-Shopify-Hmac-Sha256
// passes whatever its Host (a tunnel names its own), still subject to the Origin check; one
// without the header passes only from the dashboard page itself (its page token, and the
// same-site guard with an Origin header); any other, a wrong
// signature included, gets unauthorized_response() and changes nothing. A delivery whose
// X-Shopify-Webhook-Id was already scored gets its first answer and is not counted again.
//
// A webhook whose store commit has not completed within state.webhook_answer_limit() is
// answered "503 Service Unavailable" with a JSON error, so that the store retries it before
// it gives up on the delivery. The commit itself is not withdrawn: when it completes later
// the delivery is stored, and the retry (same event id, else webhook id) gets the stored
// answer and changes nothing.
//
// The WhatsApp webhook, on both surfaces: GET /api/webhooks/whatsapp answers Meta's
// subscription check (the challenge as text/plain, else forbidden_response(), also when
// state holds no verify token); a POST is taken only with a correct X-Hub-Signature-256 of
// its raw body under the app secret, else (also when state holds no app secret)
// unauthorized_response() and nothing changes. It is answered as a store's delivery is:
// 200 once stored, 400 with {"error"} for a body not of Meta's shape, 503 when not stored in
// time.
//
// A training (POST /api/rto/train) and a snapshot (POST /api/backup-store) run on
// state.long_work(), and the request's coroutine awaits them without holding its thread;
// when it takes no more work, "503 Service Unavailable" with {"error"} and nothing starts.
//
// Every route works on the capabilities the engine hands out; the caller keeps `engine`,
// `state` and the request text alive until it resumes.
//
// On the webhooks-only surface (the listener meant for a tunnel) only the webhook routes
// exist, every other request gets not_found_response(), and a webhook is accepted only with
// a correct signature: no page is served there, so no page token either.
enum class HudSurface { dashboard, webhooks_only };

asio::awaitable<HudResponse> route_hud_request(SuiteEngine& engine, HudState& state,
                                               const HudRequest& request, std::uint16_t port,
                                               HudSurface surface = HudSurface::dashboard);

// Plain-text refusals, "text/plain" with the status text as the body.
HudResponse not_found_response();                // "404 NOT FOUND", body "404 Not Found"
HudResponse forbidden_response();                // "403 Forbidden"
HudResponse unauthorized_response();             // "401 Unauthorized"
HudResponse payload_too_large_response();        // "413 Payload Too Large"
HudResponse header_fields_too_large_response();  // "431 Request Header Fields Too Large"

}  // namespace vantorell

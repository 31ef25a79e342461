// What the HUD keeps beside the engine for as long as it serves: the store's webhook secret
// and its page's token.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ui/long_work.h"

namespace vantorell {

// Whether the server still serves: a store's writer finishing a commit after the server
// stopped (and its executors are gone) must not hand the answer to them.
class ServingGate {
 public:
  // Runs `deliver` unless the server has stopped; stop() waits for a running one.
  template <typename Deliver>
  void while_serving(Deliver&& deliver) {
    const std::scoped_lock lock(mutex_);
    if (serving_) deliver();
  }
  void stop() {
    const std::scoped_lock lock(mutex_);
    serving_ = false;
  }

 private:
  std::mutex mutex_;
  bool serving_ = true;
};

// How long a webhook waits for its store commit before it is answered 503: a store gives up
// on a delivery after 5 s and retries it later.
inline constexpr std::chrono::milliseconds kWebhookAnswerLimit{4000};

// What the WhatsApp webhook checks Meta by; each unset when empty.
struct WhatsAppSecrets {
  std::optional<std::string> app_secret;    // signs every delivery (X-Hub-Signature-256)
  std::optional<std::string> verify_token;  // echoed by Meta's subscription check
};

class HudState {
 public:
  // An empty secret counts as none: HMAC with an empty key would let anyone sign. The page
  // token is fresh and random for every state.
  explicit HudState(std::optional<std::string> webhook_secret = std::nullopt,
                    std::chrono::milliseconds webhook_answer_limit = kWebhookAnswerLimit,
                    bool keeps_demo = true, WhatsAppSecrets whatsapp = {});

  HudState(const HudState&) = delete;
  HudState& operator=(const HudState&) = delete;

  // Set: every webhook POST must be signed, or come from the dashboard page itself.
  const std::optional<std::string>& webhook_secret() const { return webhook_secret_; }
  // Unset: the WhatsApp webhook refuses every delivery (and every subscription check).
  const std::optional<std::string>& whatsapp_app_secret() const { return whatsapp_.app_secret; }
  const std::optional<std::string>& whatsapp_verify_token() const { return whatsapp_.verify_token; }
  // The proof that a request comes from this process's own page: written into the page,
  // which sends it back with its webhook tester (kPageTokenHeader). 32 hexadecimal digits.
  const std::string& page_token() const { return page_token_; }
  // Whether `sent` is the page token; takes the same time wherever the texts differ.
  bool is_page_token(std::string_view sent) const;

  // A webhook not stored within this long is answered 503 (see hud_routes.h).
  std::chrono::milliseconds webhook_answer_limit() const { return webhook_answer_limit_; }
  // False with a store file: the demo checkout of an empty webhook body is answered, not kept.
  bool keeps_demo() const { return keeps_demo_; }
  // Shared with the store's writer callbacks, which may outlive the server.
  const std::shared_ptr<ServingGate>& gate() const { return gate_; }
  // Where routes run their long work (see ui/long_work.h); stopped by the server before its
  // runtime ends.
  LongWork& long_work() const { return *long_work_; }

 private:
  const std::optional<std::string> webhook_secret_;
  const std::string page_token_;
  const std::chrono::milliseconds webhook_answer_limit_;
  const bool keeps_demo_;
  const WhatsAppSecrets whatsapp_;
  const std::shared_ptr<ServingGate> gate_ = std::make_shared<ServingGate>();
  // Two threads: trainings take turns in the engine anyway, and a snapshot may run beside
  // one. Eight jobs at most, past which a request is answered 503.
  const std::unique_ptr<LongWork> long_work_ = std::make_unique<LongWork>(2, 8);
};

// The header the dashboard page sends its token in.
inline constexpr std::string_view kPageTokenHeader = "X-Vantorell-Page-Token";

// SHOPIFY_WEBHOOK_SECRET, or nothing when it is not set or empty.
std::optional<std::string> webhook_secret_from_environment();
// VANTORELL_WHATSAPP_APP_SECRET and VANTORELL_WHATSAPP_VERIFY_TOKEN, each nothing when it is
// not set or empty.
WhatsAppSecrets whatsapp_secrets_from_environment();

}  // namespace vantorell

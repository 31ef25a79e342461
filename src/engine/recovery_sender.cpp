#include "engine/recovery_sender.h"

#include <chrono>

#include "base/clock.h"
#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

constexpr std::size_t kBatch = 20;

std::string rfc3339_at(std::int64_t seconds) {
  return format_rfc3339(SystemTime(std::chrono::seconds(seconds)));
}

std::int64_t seconds_after(std::int64_t now, std::int64_t ms) { return now + (ms + 999) / 1000; }

StepResult ended(StepState state, std::string why, std::int64_t now) {
  return StepResult{.state = state,
                    .message_id = {},
                    .code = {},
                    .error = std::move(why),
                    .at = now,
                    .retry_at = 0};
}

// The step's code: the checkout's own (made now with the Admin API when it has none yet), else
// the merchant's. Nothing when the step must wait (`postpone` set) or fail (`failure` set).
struct CodeChoice {
  std::string code;
  std::optional<std::string> failure;
  std::optional<std::string> postpone;
};

CodeChoice code_for(Ledger& ledger, const RecoverySenderSettings& settings, const DueStep& step,
                    const std::string& shared_code, std::int64_t now) {
  if (!step.discount) return {};
  if (!settings.admin) return {.code = shared_code, .failure = {}, .postpone = {}};
  if (!step.code.empty()) return {.code = step.code, .failure = {}, .postpone = {}};
  const std::string candidate = readable_discount_code();
  const ShopifyAdmin admin(*settings.admin);
  const ShopifyResult<std::string> made = admin.discount_code_basic_create(
      recovery_discount_input(candidate, settings.discount_percent, rfc3339_at(now),
                              rfc3339_at(now + settings.discount_valid_seconds)));
  if (!made) {
    // Shopify refused this code (userErrors): a link to it would lead nowhere. Anything else
    // (throttled, down, unreachable) is waited out.
    if (made.error().starts_with("discountCodeBasicCreate:")) {
      return {.code = {}, .failure = made.error(), .postpone = {}};
    }
    return {.code = {}, .failure = {}, .postpone = made.error()};
  }
  StoreResult<std::string> kept = ledger.keep_checkout_code(step.token, candidate, now);
  if (!kept) return {.code = {}, .failure = {}, .postpone = kept.failure().reason};
  return {.code = kept.value(), .failure = {}, .postpone = {}};
}

}  // namespace

SendRound send_due_steps(Ledger& ledger, const RecoverySenderSettings& settings,
                         const std::string& shared_code, std::int64_t now) {
  SendRound round;
  if (first_sending_time(now, settings.quiet_hours) != now) {
    round.quiet = true;
    return round;
  }
  StoreResult<std::vector<DueStep>> due = ledger.due_steps(now, kBatch);
  if (!due) return round;
  const WhatsAppCloud cloud(settings.whatsapp);
  for (const DueStep& step : due.value()) {
    if (step.checkout_state != CheckoutState::abandoned) {
      // Cancelled with the change itself; this is the rare step read just before it.
      ledger.finish_step(step.id, ended(StepState::cancelled,
                                        step.checkout_state == CheckoutState::closed
                                            ? "the store deleted the checkout"
                                            : "the checkout was completed",
                                        now));
      ++round.cancelled;
      continue;
    }
    if (step.opted_out) {
      ledger.finish_step(step.id, ended(StepState::cancelled, "the buyer opted out", now));
      ++round.cancelled;
      continue;
    }
    const CodeChoice code = code_for(ledger, settings, step, shared_code, now);
    if (code.failure) {
      ledger.finish_step(step.id, ended(StepState::failed, *code.failure, now));
      ++round.failed;
      continue;
    }
    if (code.postpone) {
      StepResult later = ended(StepState::pending, *code.postpone, now);
      later.retry_at =
          seconds_after(now, retry_delay_ms(step.attempts + 1, settings.retry_base_ms));
      ledger.finish_step(step.id, later);
      ++round.postponed;
      continue;
    }
    const std::string link = recovery_link(step.abandoned_checkout_url, code.code);
    if (link.empty()) {
      ledger.finish_step(step.id, ended(StepState::failed,
                                        "the checkout has no https recovery link to send", now));
      ++round.failed;
      continue;
    }
    // Asked again just before the mark: a STOP may have come while the code was made. A store
    // that cannot say ends the round with nothing sent.
    const StoreResult<bool> stopped = ledger.phone_opted_out(step.phone);
    if (!stopped) return round;
    if (stopped.value()) {
      ledger.finish_step(step.id, ended(StepState::cancelled, "the buyer opted out", now));
      ++round.cancelled;
      continue;
    }
    // The mark is stored before the request: a crash from here on leaves the step attempted,
    // and it is never sent again.
    const StoreResult<bool> claimed = ledger.claim_step(step.id, now);
    if (!claimed) return round;
    if (!claimed.value()) continue;
    const int attempts = step.attempts + 1;
    const WhatsAppSendResult sent = cloud.send(template_message_body(
        {.to = step.phone,
         .template_name = step.template_name,
         .language = settings.language,
         .first_name = greeting_name(step.customer_name),
         .link = link,
         .code = step.discount && !code.code.empty() ? std::optional<std::string>(code.code)
                                                     : std::nullopt}));
    StepResult result = ended(StepState::failed, sent.error, now);
    result.code = code.code;
    switch (sent.outcome) {
      case WhatsAppSendResult::Outcome::sent:
        result.state = StepState::sent;
        result.message_id = sent.message_id;
        ++round.sent;
        break;
      case WhatsAppSendResult::Outcome::retry:
        if (attempts >= kMaxSendAttempts) {
          result.error = "gave up after " + std::to_string(attempts) + " tries: " + sent.error;
          ++round.failed;
        } else {
          result.state = StepState::pending;
          result.retry_at = seconds_after(now, retry_delay_ms(attempts, settings.retry_base_ms));
          ++round.postponed;
        }
        break;
      case WhatsAppSendResult::Outcome::failed:
        ++round.failed;
        break;
    }
    ledger.finish_step(step.id, result);
  }
  return round;
}

}  // namespace vantorell

#include "engine/recovery_sender.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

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

// The kernel's id of this boot: a process id means nothing across a restart of the machine.
std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// When a process started (clock ticks since boot, /proc/PID/stat's 22nd field), and whether it
// has ended already (a zombie, or dead, not yet reaped).
struct ProcessStart {
  unsigned long long ticks = 0;
  bool gone = false;
};

std::optional<ProcessStart> process_start(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name, in parentheses, may hold spaces and parentheses itself: the fields follow the
  // last ')'. Then state (3rd field) ... starttime (22nd).
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  fields >> state;
  std::string skip;
  for (int field = 4; field < 22; ++field) fields >> skip;
  ProcessStart start;
  if (!(fields >> start.ticks)) return std::nullopt;
  start.gone = state == "Z" || state == "X";
  return start;
}

}  // namespace

SendRound send_due_steps(Ledger& ledger, const RecoverySenderSettings& settings,
                         const std::string& shared_code, const std::string& owner,
                         const std::function<std::int64_t()>& clock) {
  SendRound round;
  const auto quiet_at = [&settings](std::int64_t now) {
    return first_sending_time(now, settings.quiet_hours) != now;
  };
  const std::int64_t started = clock();
  if (quiet_at(started)) {
    round.quiet = true;
    return round;
  }
  StoreResult<std::vector<DueStep>> due = ledger.due_steps(started, kBatch);
  if (!due) return round;
  const WhatsAppCloud cloud(settings.whatsapp);
  for (const DueStep& step : due.value()) {
    // Each send takes its time: a batch begun a minute before the quiet hours must not run
    // into them.
    std::int64_t now = clock();
    if (quiet_at(now)) {
      round.quiet = true;
      break;
    }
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
    // Before the code: a step passed over never has a code made for it.
    const StoreResult<std::size_t> skipped = ledger.skip_earlier_steps(step.token, step.step);
    if (!skipped) return round;
    round.skipped += skipped.value();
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
    // Making the code took time too; the step (and its code, kept for the checkout) waits for
    // the morning.
    now = clock();
    if (quiet_at(now)) {
      round.quiet = true;
      break;
    }
    // The mark is stored before the request: a crash from here on leaves the step attempted,
    // and it is never sent again.
    const StoreResult<bool> claimed = ledger.claim_step(step.id, now, owner);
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

std::string sender_identity() {
  const std::optional<ProcessStart> self = process_start("self");
  return boot_id() + "/" + std::to_string(::getpid()) + "/" +
         (self ? std::to_string(self->ticks) : std::string("?"));
}

bool sender_alive(const std::string& identity) {
  // "BOOT/PID/START"
  const std::size_t first = identity.find('/');
  const std::size_t second = first == std::string::npos ? first : identity.find('/', first + 1);
  if (second == std::string::npos) return false;
  const std::string boot = identity.substr(0, first);
  if (boot.empty() || boot != boot_id()) return false;
  const std::string pid = identity.substr(first + 1, second - first - 1);
  if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const std::optional<ProcessStart> start = process_start(pid);
  return start && !start->gone && std::to_string(start->ticks) == identity.substr(second + 1);
}

}  // namespace vantorell

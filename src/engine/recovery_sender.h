// The sender of WhatsApp recovery steps: what one round of the engine's sender thread does.
// It reads the outbox's due steps (of a checkout, only the latest: the earlier ones are
// skipped before anything is made for them), makes a checkout's own discount code with
// Shopify's Admin API when a step needs one, marks each step attempted in the store before its
// request, sends it with the Cloud API and records the result. Blocking (the network): only
// the sender thread calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outside/shopify_admin.h"
#include "outside/whatsapp_cloud.h"
#include "store/ledger.h"
#include "whatsapp/recovery_sequence.h"

namespace vantorell {

struct RecoverySenderSettings {
  std::vector<SequenceStep> sequence;
  std::optional<QuietHours> quiet_hours = QuietHours{};
  WhatsAppCloudSettings whatsapp;
  std::string language = "en";
  // Without it (no Admin token), a discount step carries the merchant's --discount-code.
  std::optional<ShopifyAdminSettings> admin;
  int discount_percent = 10;
  std::int64_t discount_valid_seconds = 72 * 3600;
  // How often the sender looks at the outbox, and the first wait before a step is tried again.
  std::int64_t tick_ms = 1000;
  std::int64_t retry_base_ms = 30'000;
};

// What one round did.
struct SendRound {
  std::size_t sent = 0;
  std::size_t failed = 0;
  std::size_t cancelled = 0;
  std::size_t postponed = 0;
  std::size_t skipped = 0;
  bool quiet = false;  // the quiet hours began before the round or during it
};

// One round: the steps due when it starts, at most a batch of them. `clock` gives the time
// (Unix seconds) and is read again before each step: the quiet hours are checked, and the
// step's times taken, at its own send, so a round that reaches the quiet hours stops there.
// `owner` (sender_identity()) is recorded with each claim. `shared_code` is the merchant's own
// code (empty: none). A failure to read or write the store ends the round; the steps stay
// where they were.
SendRound send_due_steps(Ledger& ledger, const RecoverySenderSettings& settings,
                         const std::string& shared_code, const std::string& owner,
                         const std::function<std::int64_t()>& clock);

// This process as the owner of the steps it claims: the machine's boot, the process id and
// its start time (a process id used again later names someone else).
std::string sender_identity();
// Whether the owner `identity` (another process's sender_identity(), or this one's) still
// runs on this machine. False for another boot, a process gone (or a zombie), and a text not
// of that form, as a step claimed before owners were kept has.
bool sender_alive(const std::string& identity);

}  // namespace vantorell

#include "engine/whatsapp_messaging.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "cart_interceptor/recovery.h"

namespace vantorell {

WhatsAppMessaging::WhatsAppMessaging(Ledger& ledger, const EngineSettings& settings)
    : ledger_(ledger), settings_(settings) {}

SendRound WhatsAppMessaging::send_due() {
  const std::shared_ptr<const RecoverySenderSettings> sender = settings_.sender();
  if (!sender) return {};
  static const std::string owner = sender_identity();
  return send_due_steps(ledger_, *sender, settings_.checkout().discount_code, owner,
                        unix_seconds_now);
}

void WhatsAppMessaging::receive_updates(WhatsAppUpdates updates, Ledger::CountDone done) {
  // Most of what Meta sends is buyers' messages that change nothing: they need not wait for
  // the writer.
  if (updates.statuses.empty() && updates.opt_outs.empty()) return done(std::size_t{0});
  ledger_.apply_whatsapp_updates(std::move(updates), std::move(done));
}

bool WhatsAppMessaging::phone_opted_out(std::string_view phone) const {
  const std::optional<std::string> digits = opt_out_phone(phone);
  if (!digits) return false;
  const StoreResult<bool> opted_out = ledger_.phone_opted_out(*digits);
  return !opted_out || opted_out.value();
}

StoreResult<bool> WhatsAppMessaging::checkout_opted_out(const CheckoutRow& row) const {
  // Under the digits the outbox would send to, which is where a stop is kept.
  const std::optional<std::string> digits = whatsapp_digits(row.phone);
  if (!digits) return false;
  return ledger_.phone_opted_out(*digits);
}

}  // namespace vantorell

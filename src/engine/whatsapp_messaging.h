// WhatsApp sending and updates: the recovery steps sent from the outbox, the statuses Meta
// reports for them, and the buyers' stops (opt-outs), which every send and every checkout
// shown consults.
//
// Owned by the engine, over its ledger and settings, which outlive it. Thread-safe; it keeps
// no state of its own: the outbox, the statuses and the stops are all the ledger's. The
// engine's sender thread calls send_due(), which blocks on the network.
#pragma once

#include <cstddef>
#include <string_view>

#include "cart_interceptor/checkout_lifecycle.h"
#include "engine/engine_settings.h"
#include "engine/recovery_sender.h"
#include "store/ledger.h"
#include "whatsapp/webhook_events.h"

namespace vantorell {

class WhatsAppMessaging {
 public:
  WhatsAppMessaging(Ledger& ledger, const EngineSettings& settings);

  // One round of the sender on the wall clock (what the sender thread does each tick);
  // nothing before the engine starts sending.
  SendRound send_due();

  // What a WhatsApp delivery reported (message statuses, buyers stopping or resuming
  // marketing messages), kept by the ledger's rules (Ledger::apply_whatsapp_updates). `done`
  // gets how many rows changed once stored, or the failure; it may run on another thread, or
  // before this returns.
  void receive_updates(WhatsAppUpdates updates, Ledger::CountDone done);

  // Whether the buyer at `phone` asked to stop marketing messages and has not resumed them.
  // The phone is read as the outbox keeps it (opt_out_phone: "+91 98765-43210", "09876543210"
  // and "919876543210" are one phone); false for a text that is no phone. True also when the
  // store cannot be read: nothing is sent while unsure.
  bool phone_opted_out(std::string_view phone) const;
  // Whether the checkout's phone stopped marketing messages; false for a phone WhatsApp cannot
  // reach, the failure when the store cannot be read.
  StoreResult<bool> checkout_opted_out(const CheckoutRow& row) const;

 private:
  Ledger& ledger_;
  const EngineSettings& settings_;
};

}  // namespace vantorell

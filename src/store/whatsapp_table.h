// The two tables of what WhatsApp reported back, on one connection: each phone's choice about
// marketing messages and each sent message's status, for the store file and the memory
// ledger's in-memory database alike. Private to the store. Not thread-safe: its owner
// serialises its use with the connection's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "whatsapp/webhook_events.h"

namespace vantorell {

class WhatsAppTable {
 public:
  // Prepares its statements on `db`, which must hold both tables and outlive this.
  explicit WhatsAppTable(sqlite::Database& db);

  struct Applied {
    std::size_t changed = 0;
    // The phones whose kept choice became a stop: their pending steps end with it.
    std::vector<std::string> stopped;
  };
  // Keeps each update that replaces what is kept (status_replaces, opt_out_replaces), in
  // order. Expects the caller's transaction.
  Applied apply(const WhatsAppUpdates& updates);

  // Whether the phone's latest choice was to stop; false for a phone never heard from.
  bool opted_out(std::string_view phone);
  std::optional<WhatsAppOptOut> opt_out(std::string_view phone);
  // A row of a status this version does not know reads as none: any update replaces it.
  std::optional<WhatsAppStatusUpdate> status(std::string_view wamid);

 private:
  sqlite::Statement find_status_;
  sqlite::Statement put_status_;
  sqlite::Statement step_status_;
  sqlite::Statement find_opt_out_;
  sqlite::Statement put_opt_out_;
};

}  // namespace vantorell

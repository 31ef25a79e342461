/*
 * Stores what WhatsApp reports, a status per message and a marketing choice per phone, through
 * five statements prepared once on the caller's connection. A batch goes through row by row: the
 * kept row is read first, the matching replace rule decides, and only a winning update is written.
 * Because every read goes back to the tables, a later update in a batch is compared with what an
 * earlier one has just written. The statements are shared by all calls, so one lookup must finish
 * before the next begins.
 */
#include "store/whatsapp_table.h"

#include <string>

namespace vantorell {

// INDEXED BY makes preparing fail if that index is missing, rather than fall back to a table scan.
// The delivery <> ?2 test leaves steps already at that status untouched, so update triggers do not
// fire for them.
WhatsAppTable::WhatsAppTable(sqlite::Database& db)
    : find_status_(db.prepare("SELECT status, error, at FROM whatsapp_statuses WHERE wamid = ?1")),
      put_status_(db.prepare("INSERT OR REPLACE INTO whatsapp_statuses (wamid, status, error, at) "
                             "VALUES (?1, ?2, ?3, ?4)")),
      step_status_(db.prepare("UPDATE recovery_steps INDEXED BY recovery_steps_by_wamid "
                              "SET delivery = ?2 WHERE wamid = ?1 AND delivery <> ?2")),
      find_opt_out_(
          db.prepare("SELECT opted_out, changed_at FROM whatsapp_opt_outs WHERE phone = ?1")),
      put_opt_out_(db.prepare("INSERT OR REPLACE INTO whatsapp_opt_outs (phone, opted_out, "
                              "changed_at) VALUES (?1, ?2, ?3)")) {}

std::optional<WhatsAppStatusUpdate> WhatsAppTable::status(std::string_view wamid) {
  sqlite::Statement& found = find_status_.fresh().bind(1, wamid);
  if (!found.step()) return std::nullopt;
  const std::optional<WhatsAppStatus> kind = whatsapp_status_named(found.column_text(0));
  std::optional<WhatsAppStatusUpdate> kept;
  if (kind) {
    kept = WhatsAppStatusUpdate{
        .wamid = std::string(wamid),
        .status = *kind,
        .at = found.column_int(2),
        .error = found.column_is_null(1) ? std::string() : found.column_text(1)};
  }
  // A SELECT left on its row stays active and holds its read open. The columns are copied out
  // first, as they cannot be read after the reset.
  found.reset();
  return kept;
}

std::optional<WhatsAppOptOut> WhatsAppTable::opt_out(std::string_view phone) {
  sqlite::Statement& found = find_opt_out_.fresh().bind(1, phone);
  if (!found.step()) return std::nullopt;
  WhatsAppOptOut kept{.phone = std::string(phone),
                      .opted_out = found.column_int(0) != 0,
                      .at = found.column_int(1)};
  found.reset();
  return kept;
}

bool WhatsAppTable::opted_out(std::string_view phone) {
  const std::optional<WhatsAppOptOut> kept = opt_out(phone);
  return kept && kept->opted_out;
}

WhatsAppTable::Applied WhatsAppTable::apply(const WhatsAppUpdates& updates) {
  Applied applied;
  for (const WhatsAppStatusUpdate& update : updates.statuses) {
    const std::optional<WhatsAppStatusUpdate> kept = status(update.wamid);
    // A losing update is neither counted nor passed on to the recovery step.
    if (kept && !status_replaces(*kept, update)) continue;
    put_status_.fresh()
        .bind(1, update.wamid)
        .bind(2, whatsapp_status_name(update.status))
        .bind(4, update.at);
    // Only a failure has an error; the others leave it NULL.
    if (update.status == WhatsAppStatus::failed) put_status_.bind(3, update.error);
    put_status_.run();
    // The step that sent the message carries its status, for the figures' triggers.
    step_status_.fresh().bind(1, update.wamid).bind(2, whatsapp_status_name(update.status)).run();
    ++applied.changed;
  }
  for (const WhatsAppOptOut& update : updates.opt_outs) {
    const std::optional<WhatsAppOptOut> kept = opt_out(update.phone);
    if (kept && !opt_out_replaces(*kept, update)) continue;
    put_opt_out_.fresh()
        .bind(1, update.phone)
        .bind(2, std::int64_t{update.opted_out})
        .bind(3, update.at)
        .run();
    ++applied.changed;
    // Judged from the row read before the write. For an unknown phone, a stop followed by a newer
    // stop that replaces it gives changed 2 but lists the phone once.
    const bool was_stopped = kept && kept->opted_out;
    if (update.opted_out && !was_stopped) applied.stopped.push_back(update.phone);
  }
  return applied;
}

}  // namespace vantorell

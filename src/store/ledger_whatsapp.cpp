/*
 * Carries WhatsApp status updates, opt-outs and the steps of message sequences between callers and
 * the SQLite tables that hold them. Changes run as write jobs on the writer's tables, and
 * questions are answered from the reader's tables. Apart from the batch of updates, which reports
 * through a callback, the writing methods wait for their job and return its result. The recovery
 * figures are cached and read again when the data version moves.
 */
#include "store/internal/sqlite_ledger_impl.h"

namespace vantorell::ledger_internal {

void SqliteLedger::apply_whatsapp_updates(WhatsAppUpdates updates, CountDone done) {
  // A size estimate taken before the updates are moved away. One status with a 60-byte wamid and
  // no error, plus one opt-out with a 12-byte phone, gives 256 + 124 + 76 = 456.
  std::size_t bytes = 256;
  for (const WhatsAppStatusUpdate& status : updates.statuses) {
    bytes += 64 + status.wamid.size() + status.error.size();
  }
  for (const WhatsAppOptOut& opt_out : updates.opt_outs) bytes += 64 + opt_out.phone.size();
  struct Applied {
    WhatsAppUpdates updates;
    std::size_t changed = 0;
  };
  auto shared = std::make_shared<Applied>(Applied{.updates = std::move(updates), .changed = 0});
  enqueue(WriteJob{.apply =
                       [shared](WriterStatements& sql) {
                         const WhatsAppTable::Applied applied = sql.whatsapp.apply(shared->updates);
                         // Done in the same job as the opt-outs, so no other job runs between
                         // recording that a phone stopped and stopping its steps.
                         for (const std::string& phone : applied.stopped) {
                           sql.outbox.stop_phone(phone);
                         }
                         shared->changed = applied.changed;
                         return std::string();
                       },
                   .done =
                       [shared, done = std::move(done)](StoreResult<std::string> stored) {
                         if (!stored) return done(stored.failure());
                         done(shared->changed);
                       },
                   .bytes = bytes});
}

StoreResult<bool> SqliteLedger::phone_opted_out(std::string_view phone) {
  return read([&] { return reader_whatsapp_.opted_out(phone); });
}

StoreResult<std::optional<WhatsAppOptOut>> SqliteLedger::whatsapp_opt_out(std::string_view phone) {
  return read([&] { return reader_whatsapp_.opt_out(phone); });
}

StoreResult<std::optional<WhatsAppStatusUpdate>> SqliteLedger::whatsapp_status(
    std::string_view wamid) {
  return read([&] { return reader_whatsapp_.status(wamid); });
}

StoreResult<std::vector<DueStep>> SqliteLedger::due_steps(std::int64_t now, std::size_t limit) {
  const std::scoped_lock lock(read_mutex_);
  try {
    return reader_outbox_.due(now, limit);
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

// The lambda writes to a local variable, which works because write_and_wait() returns only when
// the job is over. The other waiting methods below rely on the same.
StoreResult<std::size_t> SqliteLedger::skip_earlier_steps(const std::string& token, int step) {
  std::size_t skipped = 0;
  const std::optional<StoreFailure> failed = write_and_wait(
      [&](WriterStatements& sql) { skipped = sql.outbox.skip_earlier(token, step); });
  if (failed) return *failed;
  return skipped;
}

// False means that the claim was not granted, while a StoreFailure means that the write failed.
// Only a true value entitles the caller to go on with the step.
StoreResult<bool> SqliteLedger::claim_step(std::int64_t id, std::int64_t now,
                                           const std::string& owner) {
  bool claimed = false;
  const std::optional<StoreFailure> failed =
      write_and_wait([&](WriterStatements& sql) { claimed = sql.outbox.claim(id, now, owner); });
  if (failed) return *failed;
  return claimed;
}

std::optional<StoreFailure> SqliteLedger::finish_step(std::int64_t id, const StepResult& result) {
  return write_and_wait([&](WriterStatements& sql) { sql.outbox.finish(id, result); });
}

// Returns the code that the outbox reports, so callers should use the result and not the code they
// passed in.
StoreResult<std::string> SqliteLedger::keep_checkout_code(const std::string& token,
                                                          const std::string& code,
                                                          std::int64_t now) {
  std::string kept;
  const std::optional<StoreFailure> failed =
      write_and_wait([&](WriterStatements& sql) { kept = sql.outbox.keep_code(token, code, now); });
  if (failed) return *failed;
  return kept;
}

// The owner_alive callback runs inside the write job, so a slow answer lengthens that write.
StoreResult<std::size_t> SqliteLedger::fail_interrupted_steps(
    const std::function<bool(const std::string&)>& owner_alive) {
  std::size_t failed_steps = 0;
  const std::optional<StoreFailure> failed = write_and_wait(
      [&](WriterStatements& sql) { failed_steps = sql.outbox.fail_interrupted(owner_alive); });
  if (failed) return *failed;
  return failed_steps;
}

StoreResult<std::optional<CheckoutMessages>> SqliteLedger::checkout_messages(
    const std::string& token) {
  const std::scoped_lock lock(read_mutex_);
  try {
    std::optional<CheckoutMessages> messages;
    std::optional<CheckoutRow> row = reader_checkouts_.find(token);
    // An unknown token and a checkout still in an early state both give an empty optional, not a
    // failure.
    if (!row || is_early(row->state)) return messages;
    messages = CheckoutMessages{.row = std::move(*row),
                                .code = reader_outbox_.code_of(token),
                                .steps = reader_outbox_.steps_of(token)};
    return messages;
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

StoreResult<RecoveryAnalytics> SqliteLedger::recovery_analytics() {
  const std::scoped_lock lock(read_mutex_);
  try {
    // The figures are a row per currency, read again only when something committed.
    const std::int64_t version = data_version();
    // The version was taken before the figures are read. If a commit lands in between, the stored
    // version is already behind, and the next call reads the figures again instead of keeping a
    // mixed set.
    if (!analytics_ || analytics_version_ != version) {
      analytics_ = reader_checkouts_.analytics();
      analytics_->order_totals_by_currency = reader_orders_.totals_by_currency();
      analytics_->sequence = reader_outbox_.figures();
      analytics_version_ = version;
    }
    return *analytics_;
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

}  // namespace vantorell::ledger_internal

/*
 * Keeps recovery messages as rows that move through states: plan inserts a checkout's steps as
 * pending, due reads those whose time has come, claim marks one as sending, and finish records the
 * outcome or puts it back to pending for another try. Pending rows can also be cancelled by follow
 * and stop_phone, or passed over by skip_earlier. Every update of a state names in its WHERE the
 * states it may start from, so a late call leaves a row that has moved on as it is. Counts and
 * revenue per step are kept by the schema's triggers as rows change; figures reads them and counts
 * only the opt-outs itself.
 */
#include "store/outbox_table.h"

#include <sqlite3.h>

#include <limits>
#include <map>

#include "store/checkout_table.h"

namespace vantorell {
namespace {

using sqlite::Statement;

// Inverts step_state_name by trying each state, so the spellings live in one switch. A new state
// must join this list too, or its rows read back as nullopt, which steps_of shows as pending.
std::optional<StepState> step_state_named(std::string_view name) {
  for (StepState state : {StepState::pending, StepState::sending, StepState::sent,
                          StepState::failed, StepState::cancelled, StepState::skipped}) {
    if (step_state_name(state) == name) return state;
  }
  return std::nullopt;
}

// A checkout the store deleted (closed) counts as well: it has nothing left to remind the buyer
// of, so follow cancels its steps like those of a paid one.
bool is_completed(CheckoutState state) {
  return state == CheckoutState::converted || state == CheckoutState::recovered ||
         state == CheckoutState::closed;
}

}  // namespace

// These names are the stored form. The SQL here and the schema's partial indexes and triggers
// compare against the same literals, so changing one needs a migration of the rows, indexes and
// triggers.
std::string_view step_state_name(StepState state) {
  switch (state) {
    case StepState::pending:
      return "pending";
    case StepState::sending:
      return "sending";
    case StepState::sent:
      return "sent";
    case StepState::failed:
      return "failed";
    case StepState::cancelled:
      return "cancelled";
    case StepState::skipped:
      return "skipped";
  }
  return "pending";
}

// The schema must be migrated first: preparing fails when a table, a column or an index named by
// INDEXED BY is absent.
OutboxTable::OutboxTable(sqlite::Database& db)
    : db_(db),
      plan_(db.prepare("INSERT OR IGNORE INTO recovery_steps (token, step, template, discount, "
                       "phone, due_at, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')")),
      cancel_(db.prepare("UPDATE recovery_steps SET state = 'cancelled', error = ?2 "
                         "WHERE token = ?1 AND state = 'pending'")),
      cancel_phone_(db.prepare("UPDATE recovery_steps INDEXED BY recovery_steps_by_phone "
                               "SET state = 'cancelled', error = 'the buyer opted out' "
                               "WHERE phone = ?1 AND state = 'pending'")),
      // The code a step carried counts only when it is the checkout's own: the merchant's
      // shared code says nothing of which message brought the buyer back.
      sent_of_(db.prepare(
          "SELECT s.step, CASE WHEN s.code <> '' AND s.code = c.code THEN s.code ELSE '' END, "
          "s.sent_at FROM recovery_steps s LEFT JOIN recovery_codes c ON c.token = s.token "
          "WHERE s.token = ?1 AND s.state = 'sent'")),
      credited_of_(db.prepare("SELECT step FROM recovery_steps WHERE token = ?1 AND credited = 1")),
      uncredit_(db.prepare("UPDATE recovery_steps SET credited = 0, recovered_total = NULL, "
                           "recovered_currency = '' WHERE token = ?1 AND credited = 1")),
      credit_(db.prepare("UPDATE recovery_steps SET credited = 1, recovered_total = ?3, "
                         "recovered_currency = ?4 WHERE token = ?1 AND step = ?2")),
      due_(db.prepare(
          "SELECT s.id, s.token, s.step, s.template, s.discount, s.phone, s.due_at, s.attempts, "
          "c.state, c.customer_name, c.abandoned_checkout_url, COALESCE(o.opted_out, 0), "
          "COALESCE(k.code, '') FROM recovery_steps s "
          "LEFT JOIN checkouts c ON c.token = s.token "
          "LEFT JOIN whatsapp_opt_outs o ON o.phone = s.phone "
          "LEFT JOIN recovery_codes k ON k.token = s.token "
          // Of a checkout's due steps only the latest: the buyer gets one message, not a burst
          // of what came due while the program was stopped or the quiet hours lasted.
          "WHERE s.state = 'pending' AND s.due_at <= ?1 AND NOT EXISTS (SELECT 1 FROM "
          "recovery_steps l WHERE l.token = s.token AND l.step > s.step AND "
          "l.state = 'pending' AND l.due_at <= ?1) ORDER BY s.due_at, s.id LIMIT ?2")),
      skip_earlier_(db.prepare(
          "UPDATE recovery_steps SET state = 'skipped', error = 'a later step came due with it; "
          "only the latest is sent' WHERE token = ?1 AND step < ?2 AND state = 'pending'")),
      claim_(db.prepare("UPDATE recovery_steps SET state = 'sending', attempts = attempts + 1, "
                        "attempted_at = ?2, owner = ?3 WHERE id = ?1 AND state = 'pending'")),
      finish_(db.prepare("UPDATE recovery_steps SET state = ?2, wamid = ?3, code = ?4, error = ?5, "
                         "sent_at = ?6, due_at = CASE WHEN ?2 = 'pending' THEN ?7 ELSE due_at END, "
                         // WhatsApp's status may come in before the answer is recorded.
                         "delivery = COALESCE((SELECT status FROM whatsapp_statuses "
                         "WHERE wamid = ?3), '') "
                         "WHERE id = ?1 AND state IN ('pending', 'sending')")),
      keep_code_(db.prepare("INSERT OR IGNORE INTO recovery_codes (token, code, created_at) "
                            "VALUES (?1, ?2, ?3)")),
      code_of_(db.prepare("SELECT code FROM recovery_codes WHERE token = ?1")),
      sending_(db.prepare("SELECT id, owner FROM recovery_steps INDEXED BY recovery_steps_sending "
                          "WHERE state = 'sending'")),
      fail_interrupted_(db.prepare(
          "UPDATE recovery_steps SET state = 'failed', error = 'the program stopped before "
          "WhatsApp answered; not sent again, since it may have arrived' "
          "WHERE id = ?1 AND state = 'sending'")),
      steps_of_(db.prepare(
          "SELECT s.step, s.template, s.discount, s.state, s.due_at, s.attempts, s.sent_at, "
          "COALESCE(s.wamid, ''), COALESCE(w.status, ''), "
          "CASE WHEN s.error <> '' THEN s.error ELSE COALESCE(w.error, '') END, s.code, "
          "s.credited FROM recovery_steps s LEFT JOIN whatsapp_statuses w ON w.wamid = s.wamid "
          "WHERE s.token = ?1 ORDER BY s.step")),
      figures_(db.prepare(
          "SELECT step, template, n_planned, n_sent, n_delivered, n_read, n_failed, n_cancelled, "
          "n_credited, n_skipped FROM sequence_figures WHERE n_planned > 0 ORDER BY step")),
      // From the phones that stopped, which are few, to their sent steps (CROSS JOIN keeps
      // that order: the planner would rather walk every step).
      opted_out_(db.prepare(
          "SELECT s.step, COUNT(DISTINCT s.phone) FROM whatsapp_opt_outs o "
          "CROSS JOIN recovery_steps s INDEXED BY recovery_steps_by_phone "
          "ON s.phone = o.phone AND s.state = 'sent' WHERE o.opted_out = 1 GROUP BY s.step")),
      revenue_(db.prepare("SELECT step, currency, high, low FROM sequence_revenue "
                          "WHERE high <> 0 OR low <> 0")) {}

// Steps are numbered from 1, and each delay counts from `now`, not from the step before: with
// `now` 1000, delays of 3600 and 86400 fall due at 4600 and 87400. Planning a checkout again
// changes nothing for steps it already has, since (token, step) is unique and the insert ignores
// conflicts; they keep their state and due time.
void OutboxTable::plan(const CheckoutRow& row, const std::vector<SequenceStep>& sequence,
                       std::int64_t now) {
  if (sequence.empty()) return;
  const std::optional<std::string> phone = sendable_phone(row);
  if (!phone) return;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    plan_.fresh()
        .bind(1, row.token)
        .bind(2, static_cast<std::int64_t>(i + 1))
        .bind(3, sequence[i].template_name)
        .bind(4, std::int64_t{sequence[i].discount})
        .bind(5, *phone)
        .bind(6, now + sequence[i].delay_seconds)
        .run();
  }
}

// Matches the phone exactly as plan stored it. A step already being sent is not touched.
void OutboxTable::stop_phone(const std::string& phone) {
  cancel_phone_.fresh().bind(1, phone).run();
}

void OutboxTable::follow(const std::optional<CheckoutRow>& row,
                         const std::vector<std::string>& order_codes) {
  // No row, or a checkout that can still be won back, leaves the steps as they are.
  if (!row || !is_completed(row->state)) return;
  cancel_.fresh()
      .bind(1, row->token)
      .bind(2, row->state == CheckoutState::closed ? "the store deleted the checkout"
                                                   : "the checkout was completed")
      .run();
  // Converted and closed checkouts end here: their steps are cancelled, but none earns credit.
  if (row->state != CheckoutState::recovered) return;
  std::vector<SentStep> sent;
  Statement& query = sent_of_.fresh().bind(1, row->token);
  while (query.step()) {
    sent.push_back({.step = static_cast<int>(query.column_int(0)),
                    .code = query.column_text(1),
                    .sent_at = query.column_int(2)});
  }
  query.reset();
  // A later event (an update, a deletion, an order without codes) keeps the step credited
  // first and only brings the revenue; an order's codes may name the step that earned it.
  std::optional<int> step;
  // At most one step per checkout is credited, because the credit below is written only after the
  // old one is cleared; one step() therefore reads it all, and the reset ends the query before the
  // update of the same table.
  Statement& credited = credited_of_.fresh().bind(1, row->token);
  if (credited.step()) step = static_cast<int>(credited.column_int(0));
  credited.reset();
  // Chosen afresh when nothing is credited yet or the order brings codes. If step 1 holds the
  // credit, an event without codes leaves it at 1 and refreshes the amount.
  if (!step || !order_codes.empty()) step = credited_step(sent, order_codes, row->completed_at);
  // Returning before the uncredit means that a choice that finds no step leaves an earlier credit
  // in place.
  if (!step) return;
  // Clearing first moves the credit instead of adding a second one. The update trigger takes the
  // old count and revenue out of the figures here and adds the new ones with the next statement.
  uncredit_.fresh().bind(1, row->token).run();
  Statement& credit = credit_.fresh().bind(1, row->token).bind(2, std::int64_t{*step});
  // Without a total the parameter stays NULL: the step still counts as credited, but the trigger
  // adds no revenue for it. This relies on fresh() leaving no binding from an earlier call.
  if (row->recovered_total) credit.bind(3, row->recovered_total->ten_thousandths);
  credit.bind(4, row->recovered_currency).run();
}

// Only reads; a step must still be won with claim before it is sent. With steps 1 and 2 pending
// and due at 100 and 200, `now` 150 gives step 1, while `now` 250 gives step 2 alone. Step 1 then
// stays pending until skip_earlier marks it.
std::vector<DueStep> OutboxTable::due(std::int64_t now, std::size_t limit) {
  // SQLite takes a negative LIMIT as no limit, so a size beyond the signed range is capped rather
  // than left to wrap.
  const auto bounded = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
  std::vector<DueStep> steps;
  Statement& query = due_.fresh().bind(1, now).bind(2, bounded);
  while (query.step()) {
    steps.push_back(DueStep{
        .id = query.column_int(0),
        .token = query.column_text(1),
        .step = static_cast<int>(query.column_int(2)),
        .template_name = query.column_text(3),
        .discount = query.column_int(4) != 0,
        .phone = query.column_text(5),
        .due_at = query.column_int(6),
        .attempts = static_cast<int>(query.column_int(7)),
        // A checkout no longer kept cannot be won back.
        .checkout_state =
            query.column_is_null(8)
                ? CheckoutState::closed
                : stored_checkout_state(query.column_text(8)).value_or(CheckoutState::closed),
        .customer_name = query.column_text(9),
        .abandoned_checkout_url = query.column_text(10),
        .opted_out = query.column_int(11) == 1,
        .code = query.column_text(12),
    });
  }
  query.reset();
  return steps;
}

// Strictly before `step`: for step 3, steps 1 and 2 are skipped if pending, while sent or
// cancelled ones keep their state.
std::size_t OutboxTable::skip_earlier(const std::string& token, int step) {
  skip_earlier_.fresh().bind(1, token).bind(2, std::int64_t{step}).run();
  // Counts the rows this update changed itself, not those its triggers wrote. It must be read
  // before another change runs on the connection.
  return static_cast<std::size_t>(sqlite3_changes(db_.handle()));
}

// The state test and the change are one statement, so a step is won by a single caller; false
// means it was already taken, cancelled or does not exist. The attempt is counted here, so one cut
// short by a stop counts too.
bool OutboxTable::claim(std::int64_t id, std::int64_t now, const std::string& owner) {
  claim_.fresh().bind(1, id).bind(2, now).bind(3, owner).run();
  return sqlite3_changes(db_.handle()) == 1;
}

// A result of pending schedules another try: with retry_at 5000 the step falls due at 5000 and
// keeps its attempts. For any other state due_at stays, and retry_at is bound but unused. A step
// already sent, failed, cancelled or skipped is not changed.
void OutboxTable::finish(std::int64_t id, const StepResult& result) {
  Statement& finish = finish_.fresh().bind(1, id).bind(2, step_state_name(result.state));
  // An empty id is stored as NULL, which matches no reported status and stays out of the index on
  // wamid.
  if (!result.message_id.empty()) finish.bind(3, result.message_id);
  finish.bind(4, result.code).bind(5, result.error);
  if (result.state == StepState::sent) finish.bind(6, result.at);
  finish.bind(7, result.retry_at).run();
}

// The first code kept for a checkout wins: after "A", keeping "B" returns "A". Callers must use
// the returned code, not the one they passed. It is empty when the insert was ignored because
// another checkout holds that code.
std::string OutboxTable::keep_code(const std::string& token, const std::string& code,
                                   std::int64_t now) {
  keep_code_.fresh().bind(1, token).bind(2, code).bind(3, now).run();
  return code_of(token);
}

std::string OutboxTable::code_of(const std::string& token) {
  Statement& query = code_of_.fresh().bind(1, token);
  std::string code = query.step() ? query.column_text(0) : std::string();
  query.reset();
  return code;
}

// Such a step becomes failed, not pending, so due never offers it again. A step claimed without an
// owner hands owner_alive an empty string.
std::size_t OutboxTable::fail_interrupted(
    const std::function<bool(const std::string&)>& owner_alive) {
  // The ids are gathered first because each update takes its row out of the very index this query
  // walks.
  std::vector<std::int64_t> gone;
  Statement& query = sending_.fresh();
  while (query.step()) {
    if (!owner_alive(query.column_text(1))) gone.push_back(query.column_int(0));
  }
  query.reset();
  for (const std::int64_t id : gone) fail_interrupted_.fresh().bind(1, id).run();
  return gone.size();
}

std::vector<StepRecord> OutboxTable::steps_of(const std::string& token) {
  std::vector<StepRecord> steps;
  Statement& query = steps_of_.fresh().bind(1, token);
  while (query.step()) {
    StepRecord step;
    step.step = static_cast<int>(query.column_int(0));
    step.template_name = query.column_text(1);
    step.discount = query.column_int(2) != 0;
    step.state = step_state_named(query.column_text(3)).value_or(StepState::pending);
    step.due_at = query.column_int(4);
    step.attempts = static_cast<int>(query.column_int(5));
    // Left unset for a step not sent, so that it is not taken for one sent at time 0.
    if (!query.column_is_null(6)) step.sent_at = query.column_int(6);
    step.message_id = query.column_text(7);
    step.status = query.column_text(8);
    step.error = query.column_text(9);
    step.code = query.column_text(10);
    step.credited = query.column_int(11) != 0;
    steps.push_back(std::move(step));
  }
  query.reset();
  return steps;
}

std::vector<RecoveryAnalytics::SequenceStep> OutboxTable::figures() {
  std::vector<RecoveryAnalytics::SequenceStep> steps;
  // From step number to position in `steps`, as the numbers may have gaps: steps 1 and 3 sit at 0
  // and 1. Positions stay valid while the vector grows; pointers would not.
  std::map<int, std::size_t> at;
  Statement& query = figures_.fresh();
  const auto count = [&query](int i) { return static_cast<std::uint64_t>(query.column_int(i)); };
  while (query.step()) {
    RecoveryAnalytics::SequenceStep step;
    step.step = static_cast<int>(query.column_int(0));
    step.template_name = query.column_text(1);
    step.planned = count(2);
    step.sent = count(3);
    step.delivered = count(4);
    step.read = count(5);
    step.failed = count(6);
    step.cancelled = count(7);
    step.recovered = count(8);
    step.skipped = count(9);
    at[step.step] = steps.size();
    steps.push_back(std::move(step));
  }
  query.reset();
  Statement& stopped = opted_out_.fresh();
  while (stopped.step()) {
    // A step number without a row in the figures is passed over. A phone counts once per step, but
    // under every step it was sent.
    const auto it = at.find(static_cast<int>(stopped.column_int(0)));
    if (it != at.end()) steps[it->second].opted_out = static_cast<std::uint64_t>(stopped.column_int(1));
  }
  stopped.reset();
  Statement& revenue = revenue_.fresh();
  while (revenue.step()) {
    const auto it = at.find(static_cast<int>(revenue.column_int(0)));
    // The sum is stored in two parts, high * 2^32 + low: high 1 and low 5 stand for 4294967301
    // ten-thousandths. Each currency keeps its own sum.
    if (it != at.end()) steps[it->second].revenue[revenue.column_text(1)] += figure_sum_at(revenue, 2);
  }
  revenue.reset();
  return steps;
}

}  // namespace vantorell

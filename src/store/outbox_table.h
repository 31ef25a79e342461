// The outbox of WhatsApp recovery steps and the checkouts' own discount codes, on one
// connection, for the store file and the memory ledger's database alike. Private to the store.
// Not thread-safe: its owner serialises its use with the connection's, and calls the changes
// inside its write transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/ledger.h"
#include "store/sqlite.h"

namespace vantorell {

class OutboxTable {
 public:
  explicit OutboxTable(sqlite::Database& db);

  // The checkout's steps, each due its delay after `now`, when its buyer may be sent to.
  void plan(const CheckoutRow& row, const std::vector<SequenceStep>& sequence, std::int64_t now);
  // What a checkout's change means for its steps: a completed or deleted checkout's pending
  // ones are cancelled; a recovered one is credited to a sent step (by the order's codes, else
  // the last sent before completion).
  void follow(const std::optional<CheckoutRow>& row, const std::vector<std::string>& order_codes);
  // A buyer who opted out: every pending step to the phone (WhatsApp's digits) is cancelled.
  void stop_phone(const std::string& phone);

  std::vector<DueStep> due(std::int64_t now, std::size_t limit);
  // The checkout's pending steps before `step`: skipped. How many.
  std::size_t skip_earlier(const std::string& token, int step);
  bool claim(std::int64_t id, std::int64_t now, const std::string& owner);
  void finish(std::int64_t id, const StepResult& result);
  std::string keep_code(const std::string& token, const std::string& code, std::int64_t now);
  // The steps being sent whose owner is not alive: failed. How many.
  std::size_t fail_interrupted(const std::function<bool(const std::string&)>& owner_alive);
  std::vector<StepRecord> steps_of(const std::string& token);
  std::string code_of(const std::string& token);
  std::vector<RecoveryAnalytics::SequenceStep> figures();

 private:
  sqlite::Database& db_;
  sqlite::Statement plan_;
  sqlite::Statement cancel_;
  sqlite::Statement cancel_phone_;
  sqlite::Statement sent_of_;
  sqlite::Statement credited_of_;
  sqlite::Statement uncredit_;
  sqlite::Statement credit_;
  sqlite::Statement due_;
  sqlite::Statement skip_earlier_;
  sqlite::Statement claim_;
  sqlite::Statement finish_;
  sqlite::Statement keep_code_;
  sqlite::Statement code_of_;
  sqlite::Statement sending_;
  sqlite::Statement fail_interrupted_;
  sqlite::Statement steps_of_;
  sqlite::Statement figures_;
  sqlite::Statement opted_out_;
  sqlite::Statement revenue_;
};

}  // namespace vantorell

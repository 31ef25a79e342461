// prune as a merchant runs it: old finished checkouts leave the store file, every figure the
// dashboard and status show stays, and a bad age or store is refused as by the other commands.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.h"
#include "process_runner.h"
#include "store/sqlite_ledger.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

using testing::ProcessResult;
using testing::run_process;

// In seconds, the unit of the ledger's timestamps.
constexpr std::int64_t kDay = 24 * 3600;

// The listed environment replaces the test's own, so settings in the developer's shell do not
// change the output compared here.
ProcessResult run(const std::vector<std::string>& args) {
  return run_process(VANTORELL_BINARY, args, {"NO_COLOR=1"});
}

// Binary mode and stream-buffer iterators keep every byte, whitespace included, so two results
// compare as whole files.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns the ledger's callback into a blocking call: the wait on the future ends only when the
// callback has run. Events therefore land in the order written, and `done`, captured by reference,
// is still alive when it is set. A refused event fails the test with the store's reason.
void apply(Ledger& ledger, const CheckoutEvent& event, std::int64_t at) {
  std::promise<bool> done;
  ledger.apply_checkout_event({.event = event, .delivery_id = {}, .received_at = at},
                              [&](StoreResult<std::optional<CheckoutRow>> result) {
                                EXPECT_TRUE(result) << result.failure().reason;
                                done.set_value(true);
                              });
  done.get_future().get();
}

// Money counts ten-thousandths: 25'000'000 / 10'000 = 2500, the same amount as the cart's plain
// 2500.0.
CheckoutFacts checkout(const std::string& token) {
  CheckoutFacts facts;
  facts.token = token;
  facts.cart.customer_name = "Asha Verma";
  facts.cart.phone = "+91 98765 43210";
  facts.cart.shipping_pincode = "110001";
  facts.cart.payment_gateway = "cod";
  facts.total_price = Money{25'000'000};
  facts.cart.total_price = 2500.0;
  facts.currency = "INR";
  return facts;
}

// A store whose checkouts were last changed 400 days ago: one still open, one abandoned, one
// converted and one recovered (and so two to prune); one converted yesterday.
void make_store(const std::string& path) {
  // The order of the steps gives each checkout its state. `opened` is local, so it goes out of
  // scope before a test runs the program on the same file.
  OpenedLedger opened = open_sqlite_ledger(path, StoreCheck::whole_file);
  ASSERT_TRUE(opened.ledger) << opened.error;
  Ledger& ledger = *opened.ledger;
  const std::int64_t old = unix_seconds_now() - 400 * kDay;
  for (const char* token : {"abandoned", "recovered"}) apply(ledger, checkout(token), old);
  // Runs at two hours past `old` with a limit of 3600 seconds, so both checkouts, idle for 7200,
  // are overdue. The converted and open ones are added afterwards and so are not swept up.
  ASSERT_TRUE(ledger.abandon_overdue(
      old + 7200, 3600, [](const CheckoutRow& row) { return checkout_assessment(row, ""); }));
  CheckoutFacts converted = checkout("converted");
  converted.completed_at = old;
  apply(ledger, converted, old);
  apply(ledger, checkout("open"), old + 7200);
  // Names the checkout token of one that was already abandoned, 1800 seconds after the sweep,
  // which makes it a recovery. Its total is 2400.00, not the checkout's 2500.00, so the figures
  // show which amount was counted.
  apply(ledger,
        OrderFacts{.checkout_token = "recovered",
                   .cart_token = {},
                   .total_price = Money{24'000'000},
                   .currency = "INR",
                   .gateway = "cod",
                   .created_at = old + 9000,
                   .discount_codes = {}},
        old + 9000);
  CheckoutFacts recent = checkout("recent");
  recent.completed_at = unix_seconds_now() - kDay;
  apply(ledger, recent, unix_seconds_now() - kDay);
}

// Compares status before and after the prune, then opens the store directly to see that the rows
// really went while the totals stayed.
TEST(Prune, RemovesOldFinishedCheckoutsAndKeepsEveryFigure) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  make_store(store);
  const ProcessResult before = run({"status", "--data", store});
  ASSERT_EQ(before.exit_status, 0) << before.err;

  const ProcessResult pruned = run({"prune", "--data", store, "--older-than", "365d"});
  ASSERT_EQ(pruned.exit_status, 0) << pruned.err;
  // The cut-off date in the middle depends on the day of the run, so only the fixed start and end
  // of the line are checked.
  EXPECT_TRUE(pruned.out.starts_with(
      "PRUNED 2 checkouts closed, converted or recovered and last changed before "))
      << pruned.out;
  EXPECT_TRUE(pruned.out.ends_with("; every total and figure is kept\n")) << pruned.out;

  // What status shows, figures and money, is the same byte for byte.
  const ProcessResult after = run({"status", "--data", store});
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  OpenedLedger opened = open_sqlite_ledger(store, StoreCheck::whole_file);
  ASSERT_TRUE(opened.ledger) << opened.error;
  const RecoveryAnalytics figures = opened.ledger->recovery_analytics().value();
  // Five were seen although three rows remain, and the recovery still counts with its row gone:
  // the figures do not come from counting the rows left.
  EXPECT_EQ(figures.checkouts_seen, 5u);
  EXPECT_EQ(figures.recovered, 1u);
  EXPECT_EQ(money_text(figures.recovered_revenue), "2400.00");
  const StoreResult<std::vector<CheckoutRow>> kept = opened.ledger->checkouts(std::nullopt, 10);
  std::vector<std::string> tokens;
  for (const CheckoutRow& row : kept.value()) tokens.push_back(row.token);
  // Age alone does not remove a checkout: the open and abandoned ones are about 400 days old and
  // stay, while the recent one is converted but younger than 365 days.
  EXPECT_EQ(tokens, (std::vector<std::string>{"recent", "open", "abandoned"}));
}

// Status 2 is for arguments that are wrong in themselves, 1 for a store that cannot be used. The
// cases share one store file, compared once at the end, so a change by any of them would show.
TEST(Prune, ABadAgeOrStoreIsRefusedAndChangesNothing) {
  TempDir dir;
  const std::string store = dir.file("store.db");
  make_store(store);
  const std::string kept = read_bytes(store);
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string says;
  };
  const std::string bad_age =
      "expected a whole number of days, hours, minutes or seconds, "
      "at least 1s, as in 365d, 12h or 90s";
  // A valid SQLite file with a table of its own, so the refusal must come from looking at its
  // tables, not from failing to open it. It is closed before its bytes are read for the later
  // comparison.
  const std::string foreign = dir.file("notes.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (body TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string notes = read_bytes(foreign);
  // The ages fail in different ways: 0d is below the least age of 1s, 365 has no unit, 1y has an
  // unknown one, -5d and 1.5d are not whole counts. 99999999d is well formed but too large, about
  // 8.6 trillion seconds.
  const std::vector<Case> cases{
      {{"prune", "--data", store, "--older-than", "0d"}, 2, bad_age},
      {{"prune", "--data", store, "--older-than", "365"}, 2, bad_age},
      {{"prune", "--data", store, "--older-than", "1y"}, 2, bad_age},
      {{"prune", "--data", store, "--older-than", "-5d"}, 2, bad_age},
      {{"prune", "--data", store, "--older-than", "1.5d"}, 2, bad_age},
      {{"prune", "--data", store, "--older-than", "99999999d"}, 2, bad_age},
      {{"prune", "--data", store}, 2, "--older-than"},
      {{"prune", "--older-than", "365d"}, 2, "give --data PATH"},
      {{"prune", "--data", foreign, "--older-than", "365d"},
       1,
       "another program's database (tables this program did not make: notes)"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.args.back() << r.err;
    // Looks for a part of the message, since the text around it may vary; standard output must be
    // wholly empty, so a refusal never looks like a result.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(read_bytes(store), kept);
  EXPECT_EQ(read_bytes(foreign), notes);
}

}  // namespace
}  // namespace vantorell

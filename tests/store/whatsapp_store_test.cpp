// What WhatsApp reported, kept by both ledgers alike: the newest choice per phone and the
// furthest status per message whatever order the deliveries come in, the same delivery
// applied twice changing nothing; and, in a file, kept across a reopen and added to an older
// file by its migration.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "store/memory_ledger.h"
#include "store/schema.h"
#include "store_fixture.h"

namespace vantorell {
namespace {

// Applies and waits: the rows changed, or -1 when nothing was stored.
long apply(Ledger& ledger, WhatsAppUpdates updates) {
  std::promise<long> changed;
  ledger.apply_whatsapp_updates(std::move(updates), [&](StoreResult<std::size_t> stored) {
    changed.set_value(stored ? static_cast<long>(stored.value()) : -1);
  });
  return changed.get_future().get();
}

WhatsAppUpdates choice(const std::string& phone, bool stop, std::int64_t at) {
  return {
      .statuses = {}, .opt_outs = {{.phone = phone, .opted_out = stop, .at = at}}, .ignored = 0};
}

WhatsAppUpdates reported(const std::string& wamid, WhatsAppStatus status, std::int64_t at,
                         const std::string& error = "") {
  return {.statuses = {{.wamid = wamid, .status = status, .at = at, .error = error}},
          .opt_outs = {},
          .ignored = 0};
}

// "delivered@12", "failed@14 [why]", or "none".
std::string status_of(Ledger& ledger, const std::string& wamid) {
  const StoreResult<std::optional<WhatsAppStatusUpdate>> kept = ledger.whatsapp_status(wamid);
  if (!kept) return "failed: " + kept.failure().reason;
  if (!kept.value()) return "none";
  const WhatsAppStatusUpdate& s = *kept.value();
  return std::string(whatsapp_status_name(s.status)) + "@" + std::to_string(s.at) +
         (s.error.empty() ? "" : " [" + s.error + "]");
}

bool opted_out(Ledger& ledger, const std::string& phone) {
  const StoreResult<bool> answer = ledger.phone_opted_out(phone);
  EXPECT_TRUE(answer) << answer.failure().reason;
  return answer && answer.value();
}

class BothLedgersOnWhatsApp : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Ledger> make() {
    return GetParam() ? open_or_fail(dir_.file("store.db")) : make_memory_ledger();
  }
  TempDir dir_;
};

TEST_P(BothLedgersOnWhatsApp, AnOlderChoiceNeverOverridesANewerOne) {
  auto ledger = make();
  const std::string phone = "919876543210";
  EXPECT_FALSE(opted_out(*ledger, phone));
  struct Step {
    bool stop;
    std::int64_t at;
    long changed;
    bool opted_out_after;
  };
  const std::vector<Step> steps = {
      {true, 100, 1, true},    // STOP
      {false, 90, 0, true},    // a START sent before it, delivered late
      {false, 110, 1, false},  // START
      {true, 105, 0, false},   // an older STOP, retried
      {true, 110, 1, true},    // a stop in the same second as the START wins
      {false, 110, 0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE((step.stop ? "stop@" : "start@") + std::to_string(step.at));
    EXPECT_EQ(apply(*ledger, choice(phone, step.stop, step.at)), step.changed);
    EXPECT_EQ(opted_out(*ledger, phone), step.opted_out_after);
  }
  const std::optional<WhatsAppOptOut> kept = ledger->whatsapp_opt_out(phone).value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at, 110);
  // Other phones are their own rows.
  EXPECT_FALSE(opted_out(*ledger, "919876543211"));
}

TEST_P(BothLedgersOnWhatsApp, TheFurthestStatusIsKeptAndFailedEndsIt) {
  auto ledger = make();
  using S = WhatsAppStatus;
  EXPECT_EQ(status_of(*ledger, "wamid.A"), "none");
  EXPECT_EQ(apply(*ledger, reported("wamid.A", S::read, 15)), 1);
  // Delivered arrives after read: read stays.
  EXPECT_EQ(apply(*ledger, reported("wamid.A", S::delivered, 12)), 0);
  EXPECT_EQ(apply(*ledger, reported("wamid.A", S::sent, 10)), 0);
  EXPECT_EQ(status_of(*ledger, "wamid.A"), "read@15");
  EXPECT_EQ(apply(*ledger, reported("wamid.A", S::failed, 16, "131026: Message undeliverable")), 1);
  EXPECT_EQ(apply(*ledger, reported("wamid.A", S::read, 17)), 0);
  EXPECT_EQ(status_of(*ledger, "wamid.A"), "failed@16 [131026: Message undeliverable]");
  EXPECT_EQ(apply(*ledger, reported("wamid.B", S::delivered, 12)), 1);
  EXPECT_EQ(status_of(*ledger, "wamid.B"), "delivered@12");
}

TEST_P(BothLedgersOnWhatsApp, TheSameDeliveryTwiceChangesNothing) {
  auto ledger = make();
  using S = WhatsAppStatus;
  WhatsAppUpdates delivery{.statuses = {{"wamid.A", S::sent, 10, ""},
                                        {"wamid.A", S::delivered, 11, ""},
                                        {"wamid.B", S::failed, 12, "131049: healthy ecosystem"}},
                           .opt_outs = {{"919876543210", true, 13}, {"16505551234", false, 14}},
                           .ignored = 2};
  EXPECT_EQ(apply(*ledger, delivery), 5);
  EXPECT_EQ(apply(*ledger, delivery), 0);
  EXPECT_EQ(status_of(*ledger, "wamid.A"), "delivered@11");
  EXPECT_EQ(status_of(*ledger, "wamid.B"), "failed@12 [131049: healthy ecosystem]");
  EXPECT_TRUE(opted_out(*ledger, "919876543210"));
  EXPECT_FALSE(opted_out(*ledger, "16505551234"));
  // A resume is a row too: the phone was heard from.
  EXPECT_TRUE(ledger->whatsapp_opt_out("16505551234").value().has_value());
}

INSTANTIATE_TEST_SUITE_P(Ledgers, BothLedgersOnWhatsApp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "file" : "memory"; });

TEST(SqliteLedgerOnWhatsApp, ChoicesAndStatusesSurviveAReopen) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  {
    auto ledger = open_or_fail(path);
    ASSERT_EQ(apply(*ledger, choice("919876543210", true, 100)), 1);
    ASSERT_EQ(apply(*ledger, reported("wamid.A", WhatsAppStatus::read, 5)), 1);
  }
  auto reopened = open_or_fail(path);
  EXPECT_TRUE(opted_out(*reopened, "919876543210"));
  EXPECT_EQ(status_of(*reopened, "wamid.A"), "read@5");
}

// A file of the version before these tables gains them, empty, with its data kept.
TEST(SqliteLedgerOnWhatsApp, AnOlderFileGainsTheTables) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  // Version 6: the last before WhatsApp's tables.
  run_sql(path,
          schema_at_version(6) + "UPDATE counters SET value = 7 WHERE name = 'searches_executed';");
  auto ledger = open_or_fail(path);
  EXPECT_EQ(ledger->figures(WithRecent::no).total_searches_executed, 7u);
  EXPECT_FALSE(opted_out(*ledger, "919876543210"));
  EXPECT_EQ(apply(*ledger, choice("919876543210", true, 100)), 1);
  EXPECT_TRUE(opted_out(*ledger, "919876543210"));
}

// The stops an earlier version kept under a local form of the number are read under the form
// the steps are sent to; the newer choice wins where both forms were kept, a stop a tie.
TEST(SqliteLedgerOnWhatsApp, StopsKeptUnderALocalFormMoveToTheOutboxsForm) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  run_sql(path, schema_at_version(11) +
                    "INSERT INTO whatsapp_opt_outs (phone, opted_out, changed_at) VALUES "
                    "('09876530001', 1, 5), "
                    "('9876530002', 1, 5), ('919876530002', 0, 9), "
                    "('9876530003', 1, 9), ('919876530003', 0, 5), "
                    "('09876530004', 0, 7), ('919876530004', 1, 7), "
                    "('9876530005', 1, 3), ('09876530005', 0, 4), "
                    "('16505551234', 1, 5), ('5876530006', 1, 5);");
  auto ledger = open_or_fail(path);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"919876530001", "stop@5"},    // only the local form was kept
      {"919876530002", "resume@9"},  // the resume came later
      {"919876530003", "stop@9"},    // the stop came later
      {"919876530004", "stop@7"},    // the same second: the stop stays
      {"919876530005", "resume@4"},  // two local forms: the newer
      {"16505551234", "stop@5"},     // not an Indian local form: as it was
      {"5876530006", "stop@5"},      // not a mobile: as it was
      {"09876530001", "none"},      {"9876530002", "none"}, {"09876530005", "none"},
  };
  for (const auto& [phone, expected] : rows) {
    const StoreResult<std::optional<WhatsAppOptOut>> kept = ledger->whatsapp_opt_out(phone);
    ASSERT_TRUE(kept) << kept.failure().reason;
    const std::string said = !kept.value()
                                 ? "none"
                                 : std::string(kept.value()->opted_out ? "stop@" : "resume@") +
                                       std::to_string(kept.value()->at);
    EXPECT_EQ(said, expected) << phone;
  }
}

}  // namespace
}  // namespace vantorell

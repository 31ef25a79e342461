// The ledger in memory: what it keeps bounded (the remembered deliveries by count and bytes,
// the recent list, the receipts), the catalogue it leaves to the engine, that every record is
// stored on the caller's thread, and that nothing reaches the disk.
#include "store/memory_ledger.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Sends assessments to a memory ledger and judges it by what comes back. Each record offers an
// answer of its own: getting that answer means the delivery was taken as new, while getting an
// earlier one means it was recognised as a repeat. The count of assessments confirms it, since a
// repeat does not raise it. The remaining tests cover the paging of the recent list, the receipts,
// the order of product changes and the absence of files, the last by pointing the process at empty
// directories and looking into them afterwards.
RiskAssessment assessment(const std::string& id) {
  return RiskAssessment{.checkout_id = id,
                        .risk_score_pct = 12.5,
                        .risk_category = "LOW_RISK_SAFE",
                        .reasons = {"a reason"},
                        .recommended_action = "ALLOW",
                        .whatsapp_recovery_message = "Hi " + id};
}

// Records and waits: the answer given.
std::string record(Ledger& ledger, const std::string& checkout, const std::string& delivery_id,
                   const std::string& answer) {
  std::promise<std::string> given;
  ledger.record_assessment(
      {.assessment = assessment(checkout), .delivery_id = delivery_id, .answer = answer},
      [&](StoreResult<std::string> stored) {
        // A failure is turned into text, so that it shows up with its reason in the comparison
        // that expected an answer.
        given.set_value(stored ? stored.value() : "failed: " + stored.failure().reason);
      });
  return given.get_future().get();
}

// Reads the running total without asking for the recent list. The total goes on rising after older
// assessments have left that list.
std::uint64_t counted(Ledger& ledger) {
  return ledger.figures(WithRecent::no).total_abandoned_carts_intercepted;
}

TEST(MemoryLedger, ForgetsTheOldestDeliveriesBeyondItsCount) {
  auto ledger = make_memory_ledger();
  // The checkout is the same throughout, so what is told apart here is the delivery id alone.
  const auto answer = [&](std::size_t n) {
    return record(*ledger, "c", "id-" + std::to_string(n), "answer " + std::to_string(n));
  };
  // One more than the bound: the last delivery, id-1000, pushes out id-0.
  for (std::size_t i = 0; i <= kRememberedDeliveries; ++i) answer(i);
  EXPECT_EQ(counted(*ledger), kRememberedDeliveries + 1);
  // id-1 is still remembered with its own answer; id-0 was pushed out and is counted anew.
  EXPECT_EQ(record(*ledger, "c", "id-1", "other"), "answer 1");
  EXPECT_EQ(record(*ledger, "c", "id-1000", "other"), "answer 1000");
  EXPECT_EQ(counted(*ledger), kRememberedDeliveries + 1);
  // Being asked for just now has not made id-1 any younger. Age goes by first arrival, so this new
  // entry pushes it out, as the last check shows.
  EXPECT_EQ(record(*ledger, "c", "id-0", "again"), "again");
  EXPECT_EQ(counted(*ledger), kRememberedDeliveries + 2);
  // Counting id-0 again pushed out the oldest remaining, id-1.
  EXPECT_EQ(record(*ledger, "c", "id-1", "anew"), "anew");
  EXPECT_EQ(counted(*ledger), kRememberedDeliveries + 3);
}

TEST(MemoryLedger, ForgetsTheOldestDeliveriesBeyondItsBytes) {
  auto ledger = make_memory_ledger();
  // Room for three of these answers with their 4-byte ids, not four.
  const std::string big(kRememberedDeliveryBytes / 3 - 16, 'a');
  // An entry takes a third of the bound less 12 bytes: 16 fewer for the answer and 4 more for the
  // id. Three leave at least 36 bytes free, and a fourth does not fit.
  for (const char* id : {"id-0", "id-1", "id-2"}) record(*ledger, "c", id, big);
  EXPECT_EQ(record(*ledger, "c", "id-0", "other"), big);
  record(*ledger, "c", "id-3", big);
  // Five calls but four deliveries, as the repeat of id-0 is not counted. That repeat did not save
  // id-0 from being the first to go either.
  EXPECT_EQ(counted(*ledger), 4u);
  EXPECT_EQ(record(*ledger, "c", "id-1", "other"), big);    // still remembered
  EXPECT_EQ(record(*ledger, "c", "id-0", "anew"), "anew");  // forgotten first, counted anew
  EXPECT_EQ(counted(*ledger), 5u);

  // An answer beyond the bound on its own is given but never held.
  const std::string huge(kRememberedDeliveryBytes + 1, 'h');
  EXPECT_EQ(record(*ledger, "c", "huge", huge), huge);
  EXPECT_EQ(record(*ledger, "c", "huge", "second"), "second");
  // The five from before and both of the huge ones, since the first was not held and so could not
  // be recognised.
  EXPECT_EQ(counted(*ledger), 7u);
}

TEST(MemoryLedger, RecordsOnTheCallersThreadBeforeReturning) {
  auto ledger = make_memory_ledger();
  // A plain variable is enough because the callback runs before record_assessment returns. Were it
  // to run later, this would still hold the default id, which is that of no running thread.
  std::thread::id answered_on;
  ledger->record_assessment({.assessment = assessment("c"), .delivery_id = "d", .answer = "a"},
                            [&](StoreResult<std::string> stored) {
                              EXPECT_TRUE(stored);
                              answered_on = std::this_thread::get_id();
                            });
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  EXPECT_EQ(counted(*ledger), 1u);
}

TEST(MemoryLedger, ListsWholeReceiptsAndPagesAsFarAsTheRecentList) {
  auto ledger = make_memory_ledger();
  // The counts are all different, so two members swapped in storing would show.
  const StoreSnapshot receipt{.snapshot_id = "snap_1",
                              .store_domain = "shop.myshopify.com",
                              .total_products_backed_up = 1,
                              .total_orders_backed_up = 2,
                              .archive_size_bytes = 3,
                              .sha256_hash = std::string(64, 'a'),
                              .created_at = "2026-12-16T10:00:00+00:00",
                              .total_checkouts_backed_up = 4,
                              .total_assessments_backed_up = 5,
                              .encrypted = true,
                              .location = "/nowhere/snap_1",
                              .status = "NOTHING STORED: a receipt only",
                              .total_shopify_products_backed_up = 6};
  ASSERT_TRUE(ledger->record_snapshot(receipt));
  StoreSnapshot without_export = receipt;
  without_export.snapshot_id = "snap_2";
  // An absent count has to come back absent and not as 0.
  without_export.total_shopify_products_backed_up = std::nullopt;
  ASSERT_TRUE(ledger->record_snapshot(without_export));
  // Both receipts carry the same created_at, so the newest-first order comes from the order of
  // recording.
  EXPECT_EQ(ledger->list_snapshots(), (std::vector<StoreSnapshot>{without_export, receipt}));

  // An empty delivery id is not remembered: the 105 records share it and all are taken as new.
  for (int i = 0; i < 105; ++i) record(*ledger, "c" + std::to_string(i), "", "");
  // The cursor is the assessment's number, as a file's row id; the five oldest are gone.
  struct Row {
    std::size_t limit;
    std::optional<std::uint64_t> before;
    std::size_t items;
    std::string first;
    std::string last;
    std::optional<std::uint64_t> next;
  };
  // Numbers start at 1, so c104 has 105, and the 100 kept are 105 down to 6, which is c5. A page
  // of 60 ends at c45 with number 46, which becomes the next cursor. Below 46 there are 40 left,
  // below 7 one, and below 6 none. A page that reaches the end gives no cursor.
  const std::vector<Row> rows{
      {500, std::nullopt, 100, "c104", "c5", std::nullopt},
      {60, std::nullopt, 60, "c104", "c45", 46},
      {60, 46, 40, "c44", "c5", std::nullopt},
      {3, 7, 1, "c5", "c5", std::nullopt},
      {3, 6, 0, "", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.limit) + " before " + std::to_string(row.before.value_or(0)));
    const StoreResult<AssessmentPage> page = ledger->assessments(row.limit, row.before);
    ASSERT_TRUE(page);
    const std::vector<RiskAssessment>& items = page.value().items;
    ASSERT_EQ(items.size(), row.items);
    // front() and back() are undefined on an empty vector, and the last case has no items.
    if (!items.empty()) {
      EXPECT_EQ(items.front().checkout_id, row.first);
      EXPECT_EQ(items.back().checkout_id, row.last);
    }
    EXPECT_EQ(page.value().next_before, row.next);
  }
}

TEST(MemoryLedger, LeavesTheCatalogueToTheEngineButKeepsTheOrderOfItsChanges) {
  auto ledger = make_memory_ledger();
  bool read = false;
  // The replacement is refused before the reader is called, so no catalogue is read in vain.
  EXPECT_FALSE(
      ledger->replace_catalogue([&](const Ledger::ProductKeeper&) -> std::optional<std::string> {
        read = true;
        return "never read";
      }));
  EXPECT_FALSE(read);
  CatalogueRecord lamp;
  lamp.product.id = "p1";
  lamp.product.title = "Lamp";
  const auto change = [&](std::int64_t changed_at, const std::string& delivery_id) {
    std::promise<StoreResult<ProductChangeOutcome>> outcome;
    ledger->change_product(
        {.kind = ProductChangeKind::kept,
         .id = "p1",
         .record = lamp,
         .superseded_ids = {},
         .changed_at = changed_at,
         .delivery_id = delivery_id,
         .received_at = 1},
        [&](StoreResult<ProductChangeOutcome> r) { outcome.set_value(std::move(r)); });
    StoreResult<ProductChangeOutcome> r = outcome.get_future().get();
    EXPECT_TRUE(r) << r.failure().reason;
    // A failed call has already been reported by the line above. The value returned just lets the
    // test go on.
    return r ? r.value() : ProductChangeOutcome::repeated;
  };
  // The delivery id is looked at as well as the time: d1 sent twice is a repeat, d2 with time 10
  // is older than the 20 already applied, and d3 with 30 is newer.
  EXPECT_EQ(change(20, "d1"), ProductChangeOutcome::applied);
  EXPECT_EQ(change(20, "d1"), ProductChangeOutcome::repeated);
  EXPECT_EQ(change(10, "d2"), ProductChangeOutcome::older);
  EXPECT_EQ(change(30, "d3"), ProductChangeOutcome::applied);
  const StoreResult<StoredCatalogue> stored = ledger->stored_catalogue();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored.value().imported);
  // Two changes were applied and still no record is held. What the ledger keeps of them is enough
  // to order later changes.
  EXPECT_TRUE(stored.value().records.empty());
  const StoreResult<StoredCatalogueSize> size = ledger->stored_catalogue_size();
  ASSERT_TRUE(size);
  EXPECT_FALSE(size.value().imported);
  EXPECT_EQ(size.value().products, 0u);
}

TEST(MemoryLedger, WritesNothingToDisk) {
  TempDir work;
  TempDir temporary;
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  // Where SQLite would put a temporary file.
  ::setenv("SQLITE_TMPDIR", temporary.path().c_str(), 1);
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  {
    // The inner block destroys the ledger before the directories are looked at, so anything
    // written on closing would be found too.
    auto ledger = make_memory_ledger();
    // About 1.2 MB of answers, all under different delivery ids, so none is dropped as a repeat.
    for (int i = 0; i < 300; ++i) {
      record(*ledger, "c" + std::to_string(i), "d" + std::to_string(i), std::string(4096, 'x'));
    }
    for (int i = 0; i < 60; ++i) {
      StoreSnapshot receipt;
      receipt.snapshot_id = "snap_" + std::to_string(i);
      ASSERT_TRUE(ledger->record_snapshot(receipt));
    }
    ASSERT_TRUE(ledger->keep_model(std::string(100'000, 'm'), 1) == std::nullopt);
    ASSERT_TRUE(ledger->assessments(500, std::nullopt));
    ASSERT_TRUE(ledger->prune_checkouts(1));
    ledger->figures(WithRecent::yes);
  }
  std::filesystem::current_path(before);
  ::unsetenv("SQLITE_TMPDIR");
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

}  // namespace
}  // namespace vantorell

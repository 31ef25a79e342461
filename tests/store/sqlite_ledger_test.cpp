// The ledgers: the file one against the memory one where they must agree, what survives a
// reopen, the files that must be refused untouched, a failed write that changes nothing, and
// an old file opened by this version.
#include "store/sqlite_ledger.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/memory_ledger.h"
#include "store/schema.h"
#include "store_fixture.h"

namespace vantorell {
namespace {

// Each test drives a ledger through its public calls and checks the answers, the figures and, for
// the file ledger, the bytes on disk. Recording is asynchronous, so the helpers wait on a promise
// that the callback fills, which lets a test read the figures straight after a record. One
// parameterised fixture runs the same bodies on the memory and the file ledger. The tests for the
// file ledger alone prepare a file with SQL, byte edits, permissions or limits, then open it and
// look at the verdict. Some of them change process-wide state, such as the working folder or the
// file size limit, and must put it back before they end.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// can be read back as soon as this returns. Truncating means a shorter text leaves no tail of the
// old file.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds the same value for the same arguments, so a test can rebuild an assessment and compare it
// whole with the stored one. The quotes and the Devanagari text make the reasons depend on correct
// escaping and UTF-8, and 85.0 and 12.5 are exact in binary, so comparing them after storage is
// sound.
RiskAssessment assessment(const std::string& id, bool high_risk) {
  return RiskAssessment{
      .checkout_id = id,
      .risk_score_pct = high_risk ? 85.0 : 12.5,
      .risk_category = high_risk ? "HIGH_RISK_FRAUD" : "LOW_RISK_SAFE",
      .reasons = {"reason with \"quotes\"", "कैश ऑन डिलीवरी"},
      .recommended_action = high_risk ? "BLOCK" : "ALLOW",
      .whatsapp_recovery_message = "Hi " + id,
  };
}

// Records and waits: the answer, or the failure's reason prefixed with "failed: ".
std::string record(Ledger& ledger, const RiskAssessment& a, const std::string& delivery_id = "",
                   const std::string& answer = "") {
  // The callback holds this promise by reference, so the function must not return before the
  // callback has run.
  std::promise<std::string> result;
  ledger.record_assessment(
      {.assessment = a, .delivery_id = delivery_id, .answer = answer},
      [&](StoreResult<std::string> stored) {
        result.set_value(stored ? stored.value() : "failed: " + stored.failure().reason);
      });
  // Blocks until the callback has set the answer. A ledger that dropped a callback would hang the
  // test here rather than fail it.
  return result.get_future().get();
}

// Only the id and the domain depend on n. The creation time is the same in each snapshot, so a
// listing in the right order must get it from the order of recording and not from that field.
StoreSnapshot snapshot(int n) {
  return StoreSnapshot{.snapshot_id = "snap_" + std::to_string(n),
                       .store_domain = "shop" + std::to_string(n) + ".myshopify.com",
                       .total_products_backed_up = 1,
                       .total_orders_backed_up = 2,
                       .archive_size_bytes = 3,
                       .sha256_hash = std::string(64, 'a'),
                       .created_at = "2026-12-16T10:00:00+00:00",
                       .total_checkouts_backed_up = 0,
                       .total_assessments_backed_up = 0,
                       .encrypted = false,
                       .location = {},
                       .status = {},
                       .total_shopify_products_backed_up = std::nullopt};
}

// Keeps the order of the list, so comparing the result checks the sequence as well as the
// contents.
std::vector<std::string> ids(const std::vector<RiskAssessment>& list) {
  std::vector<std::string> out;
  for (const RiskAssessment& a : list) out.push_back(a.checkout_id);
  return out;
}

// What both ledgers must do alike: counting, de-duplication, the recent list, the snapshot
// listing's cap and paging back through the assessments.
class BothLedgers : public ::testing::TestWithParam<bool> {
 protected:
  // A parameter of true picks the file ledger and false the memory one. The folder belongs to the
  // fixture and the ledger to the test body, so the ledger is closed before the folder object is
  // destroyed.
  std::unique_ptr<Ledger> make() {
    return GetParam() ? open_or_fail(dir_.file("store.db")) : make_memory_ledger();
  }
  TempDir dir_;
};

// Four records are made but three count: "b" arrives under the delivery id "a" already used, so it
// gets the answer stored for "a" and leaves no trace in the totals or the list.
TEST_P(BothLedgers, CountsAndDeduplicatesDeliveries) {
  auto ledger = make();
  EXPECT_EQ(record(*ledger, assessment("a", true), "d1", "first"), "first");
  EXPECT_EQ(record(*ledger, assessment("b", false), "d1", "second"), "first");
  // An empty delivery id is no id at all. Both of these records count, although they carry the
  // same empty value.
  EXPECT_EQ(record(*ledger, assessment("c", false)), "");
  EXPECT_EQ(record(*ledger, assessment("d", false)), "");
  ledger->count_searches(3);
  const LedgerFigures figures = ledger->figures(WithRecent::yes);
  EXPECT_EQ(figures.total_abandoned_carts_intercepted, 3u);
  EXPECT_EQ(figures.high_risk_cod_blocked, 1u);
  EXPECT_EQ(figures.total_searches_executed, 3u);
  EXPECT_EQ(ids(figures.recent_assessments), (std::vector<std::string>{"d", "c", "a"}));
  // Compares the whole assessment and not just its id, so the reasons and the recovery message
  // must come back unchanged too.
  EXPECT_EQ(figures.recent_assessments.back(), assessment("a", true));
  EXPECT_TRUE(ledger->figures(WithRecent::no).recent_assessments.empty());
}

// Both caps drop the oldest entries. Of snapshots 0 to 54 the listing keeps 54 down to 5, which is
// 50, and of assessments c0 to c104 the recent list keeps c104 down to c5, which is 100.
TEST_P(BothLedgers, KeepTheRecentListAndSnapshotListingCapped) {
  auto ledger = make();
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(ledger->record_snapshot(snapshot(i)));
  const std::vector<StoreSnapshot> listed = ledger->list_snapshots();
  ASSERT_EQ(listed.size(), Ledger::kMaxSnapshots);
  EXPECT_EQ(listed.front(), snapshot(54));
  EXPECT_EQ(listed.back(), snapshot(5));
  // The snapshot count follows the capped listing, so it is 50 here and not the 55 recorded.
  EXPECT_EQ(ledger->figures(WithRecent::no).store_snapshots_count, Ledger::kMaxSnapshots);

  for (int i = 0; i < 105; ++i) record(*ledger, assessment("c" + std::to_string(i), false));
  const LedgerFigures figures = ledger->figures(WithRecent::yes);
  // The running total is not capped with the list: it still says 105 when only 100 assessments are
  // listed.
  EXPECT_EQ(figures.total_abandoned_carts_intercepted, 105u);
  ASSERT_EQ(figures.recent_assessments.size(), Ledger::kRecentLimit);
  EXPECT_EQ(figures.recent_assessments.front().checkout_id, "c104");
  EXPECT_EQ(figures.recent_assessments.back().checkout_id, "c5");
}

// Compares the recent list with a simple model after uneven bursts of records, so a list kept
// between reads cannot go stale unnoticed. The running totals at the reads are 0, 3, 4, 4, 102,
// 104, 111 and 261. They cover a read with nothing new, records made before a read that did not
// want the list, crossing the limit, and a burst of 150 that replaces the whole list.
TEST_P(BothLedgers, TheRecentListFollowsEachRecordBetweenReads) {
  auto ledger = make();
  std::vector<std::string> expected;  // newest first
  int next = 0;
  // How many to record before each read, and whether the read asks for the list.
  const std::vector<std::pair<int, WithRecent>> steps{
      {0, WithRecent::yes},  {3, WithRecent::yes}, {1, WithRecent::no},  {0, WithRecent::yes},
      {98, WithRecent::yes}, {2, WithRecent::no},  {7, WithRecent::yes}, {150, WithRecent::yes},
  };
  for (const auto& [count, with_recent] : steps) {
    // The counter runs on across the steps, so no id is used twice and a wrong entry shows exactly
    // which record was lost or kept too long.
    for (int i = 0; i < count; ++i, ++next) {
      record(*ledger, assessment("c" + std::to_string(next), false));
      // The model of the list: the newest goes in front, and the oldest falls off once the limit
      // is passed.
      expected.insert(expected.begin(), "c" + std::to_string(next));
      if (expected.size() > Ledger::kRecentLimit) expected.pop_back();
    }
    SCOPED_TRACE("after " + std::to_string(next));
    // On these steps another kind of read comes between the records and the figures. It must find
    // no snapshots, since none were recorded, and must not disturb the list that a later step asks
    // for.
    if (with_recent == WithRecent::no) {
      ASSERT_TRUE(ledger->list_snapshots().empty());
    }
    const LedgerFigures figures = ledger->figures(with_recent);
    EXPECT_EQ(figures.total_abandoned_carts_intercepted, static_cast<std::uint64_t>(next));
    // When the list was not asked for it must be empty, even though the ledger has entries it
    // could return.
    EXPECT_EQ(ids(figures.recent_assessments),
              with_recent == WithRecent::yes ? expected : std::vector<std::string>{});
  }
}

// The cursor is the position of a record, counted from 1 in order of recording, and it is
// exclusive. Asking for 3 gives c7, c6, c5 and a next cursor of 5; asking for 3 before 5 gives c4,
// c3, c2 and a cursor of 2.
TEST_P(BothLedgers, PageBackThroughTheAssessments) {
  auto ledger = make();
  // Numbering from 1 makes each name agree with its position in a fresh ledger, so c5 is the
  // record at cursor 5.
  for (int i = 1; i <= 7; ++i) record(*ledger, assessment("c" + std::to_string(i), false));
  struct Row {
    std::size_t limit;
    std::optional<std::uint64_t> before;
    std::vector<std::string> items;
    std::optional<std::uint64_t> next;
  };
  // The edge cases: a full page of 7 that reaches the oldest record has no next cursor, nothing
  // lies before position 1, and a cursor far beyond the newest record behaves like having none.
  const std::vector<Row> rows{
      {3, std::nullopt, {"c7", "c6", "c5"}, 5},
      {3, 5, {"c4", "c3", "c2"}, 2},
      {3, 2, {"c1"}, std::nullopt},
      {7, std::nullopt, {"c7", "c6", "c5", "c4", "c3", "c2", "c1"}, std::nullopt},
      {1, 1, {}, std::nullopt},
      {2, 1000, {"c7", "c6"}, 6},
  };
  for (const Row& row : rows) {
    const StoreResult<AssessmentPage> page = ledger->assessments(row.limit, row.before);
    ASSERT_TRUE(page);
    EXPECT_EQ(ids(page.value().items), row.items) << row.limit << " " << row.before.value_or(0);
    EXPECT_EQ(page.value().next_before, row.next) << row.limit << " " << row.before.value_or(0);
  }
}

// Threads t and t + 8 use the same delivery ids, because the id ends in t modulo 8. The 16 threads
// make 640 calls for 8 * 40 = 320 distinct deliveries, and whichever copy comes second must not be
// counted.
TEST_P(BothLedgers, ConcurrentRecordsAreEachCountedOnce) {
  auto ledger = make();
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing its own copy. The
    // ledger can be captured by reference because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every delivery twice, the copies racing each other.
        const std::string id = "d" + std::to_string(i);
        record(*ledger, assessment("t" + std::to_string(t), false),
               id + "-" + std::to_string(t % 8), "answer");
      }
    });
  }
  // The total is settled only once the threads have ended, so the joins must come before the
  // figures are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ledger->figures(WithRecent::no).total_abandoned_carts_intercepted,
            static_cast<std::uint64_t>(kThreads / 2 * kEach));
}

// The suffix names each run after its ledger, so a failure report shows which of the two
// disagreed.
INSTANTIATE_TEST_SUITE_P(Ledgers, BothLedgers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

// The inner block closes the first ledger before the file is opened again, so what is read
// afterwards can only come from disk. The path lies in folders that do not exist yet, so opening
// has to create them.
TEST(SqliteLedger, EverythingSurvivesAReopen) {
  TempDir dir;
  const std::string path = dir.file("nested/folder/store.db");
  {
    auto ledger = open_or_fail(path);
    record(*ledger, assessment("kept", true), "delivery-1", "the first answer");
    // Sixty snapshots pass the cap of 50, so the trimmed listing has to survive the reopen with
    // its newest entry, number 59, still in front.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(ledger->record_snapshot(snapshot(i)));
    ledger->count_searches(4);  // written when the ledger closes, if not before
  }
  // The file must be readable and writable by its owner and by nobody else, whatever the process's
  // umask would have allowed.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto ledger = open_or_fail(path);
  const LedgerFigures figures = ledger->figures(WithRecent::yes);
  EXPECT_EQ(figures.total_abandoned_carts_intercepted, 1u);
  EXPECT_EQ(figures.high_risk_cod_blocked, 1u);
  EXPECT_EQ(figures.total_searches_executed, 4u);
  EXPECT_EQ(figures.recent_assessments, std::vector<RiskAssessment>{assessment("kept", true)});
  EXPECT_EQ(ledger->list_snapshots().front(), snapshot(59));
  // A retry after the restart is still recognised.
  EXPECT_EQ(record(*ledger, assessment("again", false), "delivery-1", "other"), "the first answer");
  // The repeated delivery got its old answer, and it must not have raised the total either.
  EXPECT_EQ(ledger->figures(WithRecent::no).total_abandoned_carts_intercepted, 1u);
}

// The optional price and the stock flag depend on the id: only "a" has a price to compare with and
// only "b" is out of stock. The quotes in the description check that text is stored without being
// altered.
CatalogueRecord catalogue_record(const std::string& id, const std::string& title) {
  return CatalogueRecord{
      .product = Product{.id = id,
                         .title = title,
                         .handle = "h-" + id,
                         .category = "Decor",
                         .price = 10.5,
                         .compare_at_price = id == "a" ? std::optional(12.0) : std::nullopt,
                         .in_stock = id != "b",
                         .image_url = "https://cdn.example.com/" + id},
      .vendor = "Kalakriti",
      .tags = {"festive", "puja"},
      .product_type = "Lamps",
      .category_levels = {"Home & Garden", "Decor"},
      .skus = {"SKU-" + id},
      .option_values = {"Brass", "Small"},
      .description = "Hand-cast " + title + ", for \"diwali\"."};
}

// The imported catalogue and the webhooks' changes to it come back in index order after a
// reopen: an updated product in its place, a new one last, a removed one gone.
TEST(SqliteLedger, KeepsTheCatalogueAndItsChanges) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  {
    auto ledger = open_or_fail(path);
    // A new store has to tell a catalogue that was never imported from one that was imported and
    // is empty, which is what this flag is for.
    EXPECT_FALSE(ledger->stored_catalogue().value().imported);
    // Replacing the catalogue returns a reason only when it fails, so a false result is the
    // success here.
    ASSERT_FALSE(
        ledger->replace_catalogue({catalogue_record("a", "Lamp"), catalogue_record("b", "Diya"),
                                   catalogue_record("c", "Mat")}));
    // Sends one product change and waits for its outcome. It is true only when the change was
    // stored and also applied, so an outcome other than applied fails the test as an error would.
    const auto change = [&](std::vector<std::string> superseded, CatalogueRecord record) {
      std::promise<bool> stored;
      // The id is copied out of the record before the record is moved, which works because the
      // members of a braced initialiser are evaluated in the order they are written. Swapping
      // those two lines would read a moved-from string.
      ProductChangeRecord change{.kind = ProductChangeKind::kept,
                                 .id = record.product.id,
                                 .record = std::move(record),
                                 .superseded_ids = std::move(superseded),
                                 .changed_at = std::nullopt,
                                 .delivery_id = {},
                                 .received_at = 1};
      ledger->change_product(std::move(change), [&](StoreResult<ProductChangeOutcome> r) {
        stored.set_value(r.ok() && r.value() == ProductChangeOutcome::applied);
      });
      return stored.get_future().get();
    };
    // "a" already exists, so the change must rewrite it where it stands, at the front of the
    // order.
    ASSERT_TRUE(change({}, catalogue_record("a", "Brass Lamp")));
    // "d" is new and names "b" as superseded, so "b" goes and "d" is added at the end, which
    // leaves a, c, d.
    ASSERT_TRUE(change({"b"}, catalogue_record("d", "Rug")));
  }
  auto ledger = open_or_fail(path);
  const StoreResult<StoredCatalogue> stored = ledger->stored_catalogue();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored.value().imported);
  EXPECT_EQ(
      stored.value().records,
      (std::vector<CatalogueRecord>{catalogue_record("a", "Brass Lamp"),
                                    catalogue_record("c", "Mat"), catalogue_record("d", "Rug")}));
  // Its size is kept as the changes come, not counted.
  EXPECT_EQ(ledger->stored_catalogue_size().value().products, 3u);
  // A new import replaces all of it.
  ASSERT_FALSE(ledger->replace_catalogue({catalogue_record("z", "Stole")}));
  EXPECT_EQ(ledger->stored_catalogue().value().records,
            std::vector<CatalogueRecord>{catalogue_record("z", "Stole")});
  EXPECT_EQ(ledger->stored_catalogue_size().value().products, 1u);
  // A source that fails keeps what was there.
  EXPECT_TRUE(ledger->replace_catalogue(
      [](const Ledger::ProductKeeper& keep) -> std::optional<std::string> {
        // One product is handed over before the source reports its failure, so the replacement has
        // already begun when it has to be abandoned. Neither the new product nor the loss of the
        // old one may remain.
        keep(catalogue_record("y", "Rug"));
        return "line 3: no title";
      }));
  EXPECT_EQ(ledger->stored_catalogue().value().records,
            std::vector<CatalogueRecord>{catalogue_record("z", "Stole")});
  // The stored size must go back together with the records, or the two would disagree from here
  // on.
  EXPECT_EQ(ledger->stored_catalogue_size().value().products, 1u);
}

// Each ledger has its own connection to the file, so neither may trust figures it read earlier
// without noticing the other's commits.
TEST(SqliteLedger, TwoLedgersOnOneFileSeeEachOthersCommits) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  auto serving = open_or_fail(path);
  auto glancing = open_or_fail(path, StoreCheck::figures_tables);
  // This early read matters: it gives the second ledger a total of 0 to hold on to, which the
  // commits that follow must make it drop.
  EXPECT_EQ(glancing->figures(WithRecent::no).total_abandoned_carts_intercepted, 0u);
  record(*serving, assessment("a", true));
  record(*glancing, assessment("b", false));
  EXPECT_EQ(serving->figures(WithRecent::no).total_abandoned_carts_intercepted, 2u);
  // The list must merge the two writers in the order of their commits, with the second ledger's
  // own record in front.
  EXPECT_EQ(ids(glancing->figures(WithRecent::yes).recent_assessments),
            (std::vector<std::string>{"b", "a"}));
}

// Files that must be refused before anything is done, and left exactly as they were.
TEST(SqliteLedger, RefusesBadFilesAndLeavesThemAsTheyWere) {
  TempDir dir;
  const std::string newer = dir.file("newer.db");
  // The returned ledger is a temporary, so the file is created and closed again within this
  // statement, before the SQL below changes it.
  open_or_fail(newer);
  const std::string newer_version = std::to_string(kStoreSchemaVersion + 1);
  // Leaving WAL mode folds the log into the main file, so comparing the bytes of that one file
  // covers the whole database. One version above the current is the nearest that must be refused.
  run_sql(newer, "PRAGMA journal_mode = DELETE; PRAGMA user_version = " + newer_version + ";");

  const std::string damaged = dir.file("damaged.db");
  {
    auto ledger = open_or_fail(damaged);
    // Long ids in 300 records make the table spread over many pages, so there are pages to damage
    // well away from the file's header.
    for (int i = 0; i < 300; ++i) record(*ledger, assessment(std::string(200, 'x'), false));
  }
  run_sql(damaged, "PRAGMA journal_mode = DELETE;");
  std::string bytes = read_bytes(damaged);
  // The damage goes to byte 24576, the start of the seventh page of 4096 bytes. The file must
  // reach well past it, or the writes below would fall outside the string.
  ASSERT_GT(bytes.size(), 10u * 4096);
  // Scribble over an interior page of the assessments table.
  for (std::size_t i = 6 * 4096; i < 6 * 4096 + 64; ++i) bytes[i] = '\x5a';
  write_bytes(damaged, bytes);

  const std::string text = dir.file("notes.txt");
  write_bytes(text, "this is a plain text file, not a database at all\n");

  struct Row {
    std::string path;
    std::string reason;
  };
  // Each reason is only a part of the expected message, so the wording around it may change. The
  // last path lies under /proc, where no folder can be made, even by root.
  const std::vector<Row> rows{
      {dir.file(""), "it is a directory"},
      {text, "it is not an SQLite database"},
      {newer, "its schema version " + newer_version + " is newer than this program's (" +
                  std::to_string(kStoreSchemaVersion) + ")"},
      {damaged, "integrity check"},
      {"/proc/vantorell-none/store.db", "cannot create its folder"},
  };
  for (const Row& row : rows) {
    // Only regular files have bytes to compare. The directory and the path that cannot be created
    // get an empty string and skip the check below.
    const std::string before = fs::is_regular_file(row.path) ? read_bytes(row.path) : "";
    const OpenedLedger opened = open_sqlite_ledger(row.path, StoreCheck::whole_file);
    EXPECT_FALSE(opened.ledger) << row.path;
    EXPECT_NE(opened.error.find("\"" + row.path + "\""), std::string::npos) << opened.error;
    EXPECT_NE(opened.error.find(row.reason), std::string::npos) << opened.error;
    if (fs::is_regular_file(row.path)) {
      EXPECT_EQ(read_bytes(row.path), before) << row.path;
    }
  }
}

// Another program's database, found while that program has it open in WAL mode with pages
// only in its log: refused by its application_id or its tables, and the file, its -wal and its
// -shm are left byte for byte as they were. So is a newer version of our own file.
TEST(SqliteLedger, RefusesAnotherProgramsDatabaseWithoutTouchingItsLog) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string sql;  // run by the "other program", which keeps its connection open
    std::string reason;
  };
  const std::vector<Row> rows{
      {"foreign-id.db", "CREATE TABLE notes (body TEXT); PRAGMA application_id = 1234;",
       "belongs to another program (its application_id is 0x000004D2"},
      {"foreign-tables.db",
       "CREATE TABLE notes (body TEXT); CREATE TABLE counters (name TEXT); "
       "INSERT INTO notes VALUES ('keep me');",
       "another program's database (tables this program did not make: notes)"},
      {"newer.db", "PRAGMA user_version = " + std::to_string(kStoreSchemaVersion + 1) + ";",
       "is newer than this program's"},
  };
  for (const Row& row : rows) {
    const std::string path = dir.file(row.name);
    // This case needs a file with the ledger's own tables, so the ledger makes it first and the
    // other connection then only raises its version. The other two files start out empty.
    if (row.name == "newer.db") open_or_fail(path);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // With automatic checkpoints off, what the other program commits stays in the log, so the
    // verdict has to take account of pages that the main file does not hold yet.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, row.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Checks that the setup worked: without pages in the log the case would show no more than a
    // plain file does.
    ASSERT_GT(fs::file_size(path + "-wal"), 0u) << row.name;
    // Read while the other connection is still open, because SQLite normally folds in and deletes
    // the log when the last connection closes.
    std::vector<std::string> before;
    for (const char* suffix : {"", "-wal", "-shm"}) before.push_back(read_bytes(path + suffix));

    const OpenedLedger opened = open_sqlite_ledger(path, StoreCheck::whole_file);
    EXPECT_FALSE(opened.ledger) << row.name;
    EXPECT_NE(opened.error.find("\"" + path + "\""), std::string::npos) << opened.error;
    // 1234 is 0x4D2, shown in the message as eight hex digits. For the file with two tables the
    // message lists only "notes", so having a "counters" table as well is not enough to pass as
    // one of the ledger's files.
    EXPECT_NE(opened.error.find(row.reason), std::string::npos) << opened.error;
    int i = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(read_bytes(path + suffix), before[static_cast<std::size_t>(i++)])
          << row.name << suffix;
    }
    // Closed only after the comparison, since closing may itself checkpoint the log and change the
    // files being compared.
    sqlite3_close(other);
  }
  // Checkpointed into the main file, with no log left: the same verdict from the file alone.
  const std::string plain = dir.file("plain-foreign.db");
  run_sql(plain, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');");
  const std::string plain_before = read_bytes(plain);
  const OpenedLedger opened = open_sqlite_ledger(plain, StoreCheck::whole_file);
  EXPECT_FALSE(opened.ledger);
  EXPECT_NE(opened.error.find("tables this program did not make: notes"), std::string::npos)
      << opened.error;
  EXPECT_EQ(read_bytes(plain), plain_before);
  // Refusing the file must not have switched it to WAL mode or left a log beside it.
  EXPECT_FALSE(fs::exists(plain + "-wal"));
}

// SQLite's special names are refused rather than taken as an in-memory database or a URI,
// and nothing is created for them.
TEST(SqliteLedger, TakesTheStorePathAsAPlainPath) {
  TempDir dir;
  // The working folder belongs to the whole process, so the old one is remembered and restored at
  // the end, or later tests would resolve relative paths here.
  const fs::path was = fs::current_path();
  // The names below are relative, so anything wrongly created for them would land in this empty
  // folder, where the check after the loop finds it.
  fs::current_path(dir.file(""));
  for (const std::string name : {":memory:", "file:store.db", "file:store.db?mode=memory", ""}) {
    const OpenedLedger opened = open_sqlite_ledger(name, StoreCheck::whole_file);
    EXPECT_FALSE(opened.ledger) << name;
    EXPECT_NE(opened.error.find(name.empty() ? "the path is empty" : "special names"),
              std::string::npos)
        << opened.error;
  }
  EXPECT_TRUE(fs::is_empty(dir.file(""))) << "a refused name created a file";
  // Written as a path, such a name is an ordinary file.
  EXPECT_TRUE(open_sqlite_ledger("./:memory:", StoreCheck::whole_file).ledger);
  EXPECT_TRUE(fs::is_regular_file(dir.file(":memory:")));
  fs::current_path(was);
}

// Files made before the application_id was written are adopted, their rows kept; new files
// carry it from the start.
TEST(SqliteLedger, MarksItsFilesAndAdoptsItsOlderOnes) {
  TempDir dir;
  const std::string path = dir.file("older.db");
  {
    auto ledger = open_or_fail(path);
    record(*ledger, assessment("kept", true), "d1", "a1");
  }
  // Reads the mark through a separate read-only connection, so the test sees what is in the file
  // and not what a ledger believes about it.
  const auto application_id = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &statement, nullptr);
    sqlite3_step(statement);
    const std::int64_t id = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return id;
  };
  EXPECT_EQ(application_id(), 0x564E5452);
  // Zero is the value SQLite reports for a file that was never marked, so this turns the new file
  // back into one like the older ones.
  run_sql(path, "PRAGMA application_id = 0; PRAGMA journal_mode = DELETE;");
  ASSERT_EQ(application_id(), 0);
  auto adopted = open_or_fail(path);
  EXPECT_EQ(adopted->figures(WithRecent::yes).total_abandoned_carts_intercepted, 1u);
  // The adopted ledger is still open here, so the mark must be written when the file is opened and
  // not when it is closed.
  EXPECT_EQ(application_id(), 0x564E5452);
}

// A creation that fails says why in the merchant's words and leaves no file behind.
TEST(SqliteLedger, AFailedCreationSaysWhyAndLeavesNothing) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  // Going over the size limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write returns an error instead, and the store can report it.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit small = original;
  // 2048 bytes is less than one 4096-byte page, so not even the first page of a new database fits.
  // Only the soft limit is lowered, because an ordinary process may not raise a hard limit again.
  small.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const OpenedLedger opened = open_sqlite_ledger(path, StoreCheck::whole_file);
  // The limit is lifted before the checks, so that it cannot cut short what the test program
  // itself writes to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_FALSE(opened.ledger);
  // A full disk (ENOSPC) is SQLite's own SQLITE_FULL, said as "disk full"; the size limit is
  // the full disk a test can make.
  EXPECT_NE(opened.error.find("the file size limit is reached (ulimit -f 2 KiB)"),
            std::string::npos)
      << opened.error;
  // The failed attempt must clean up the side files as well as the database, whichever journal
  // mode it had reached.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
  }
}

// A folder that refuses new files refuses the store even when the file itself may be written:
// its log could not be created beside it.
TEST(SqliteLedger, RefusesAStoreInAReadOnlyFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  TempDir dir;
  const std::string folder = dir.file("shut");
  fs::create_directories(folder);
  const std::string path = folder + "/store.db";
  // The store is created while the folder is still open, so the first refusal below is about a
  // sound, writable file and can only come from the folder.
  open_or_fail(path);
  // Without write permission on the folder, its files can still be reached and opened, but no new
  // name can be added to it.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const OpenedLedger existing = open_sqlite_ledger(path, StoreCheck::whole_file);
  const OpenedLedger created = open_sqlite_ledger(folder + "/other.db", StoreCheck::whole_file);
  // Permissions are restored before the checks, so the folder can be emptied again whatever they
  // find.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_FALSE(existing.ledger);
  EXPECT_NE(existing.error.find("read-only folder"), std::string::npos) << existing.error;
  EXPECT_FALSE(created.ledger);
  EXPECT_NE(created.error.find("read-only folder"), std::string::npos) << created.error;
}

TEST(SqliteLedger, RefusesAFileLockedByAnotherProgram) {
  TempDir dir;
  const std::string path = dir.file("locked.db");
  open_or_fail(path);
  // In WAL mode an exclusive transaction still lets others read. With a rollback journal it shuts
  // out readers too, which is the lock this test needs.
  run_sql(path, "PRAGMA journal_mode = DELETE;");
  const std::string before = read_bytes(path);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const OpenedLedger opened = open_sqlite_ledger(path, StoreCheck::whole_file);
  // The lock is released before the checks, so a failing one cannot leave the file held, and the
  // bytes are then read from an unlocked file.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_FALSE(opened.ledger);
  EXPECT_NE(opened.error.find("locked by another program"), std::string::npos) << opened.error;
  EXPECT_EQ(read_bytes(path), before);
}

TEST(SqliteLedger, RefusesAFileItMayNotWrite) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  TempDir dir;
  const std::string path = dir.file("readonly.db");
  open_or_fail(path);
  // Replaces the permissions, leaving the owner read access only. The file can still be opened and
  // examined, so the refusal has to come from the lack of write permission.
  fs::permissions(path, fs::perms::owner_read);
  const OpenedLedger opened = open_sqlite_ledger(path, StoreCheck::whole_file);
  EXPECT_FALSE(opened.ledger);
  EXPECT_NE(opened.error.find("no permission to write it"), std::string::npos) << opened.error;
}

// With the file size limit reached, a record fails and changes nothing; once the limit is
// lifted the same ledger records again, and the file is sound.
TEST(SqliteLedger, AFailedWriteChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("full.db");
  auto ledger = open_or_fail(path);
  // Gives the ledger one good record under the normal limit and makes sure that the log, whose
  // size is used below, exists.
  record(*ledger, assessment("before", false), "d0", "a0");

  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit small = original;
  // The limit applies to each file separately, so the log may still grow by about the size of the
  // main file. Some records succeed before one fails, which is why the loop below goes on until it
  // sees a failure.
  small.rlim_cur = static_cast<rlim_t>(fs::file_size(path) + fs::file_size(path + "-wal"));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string failed;
  // Ids of 3000 characters fill the allowance quickly. The loop stops at the first failure and
  // keeps its delivery id for the retry, and 50 rounds bound it if no write fails.
  for (int i = 0; i < 50 && failed.empty(); ++i) {
    const std::string answer =
        record(*ledger, assessment(std::string(3000, 'y'), true), "big-" + std::to_string(i), "a");
    if (answer.starts_with("failed: ")) failed = "big-" + std::to_string(i);
  }
  // Read while the limit still holds, which shows that a failed write does not stop reads. It is
  // also the baseline for the counts below.
  const LedgerFigures during = ledger->figures(WithRecent::yes);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(failed.empty()) << "no write failed under the limit";
  // Lifting the limit must not bring the failed record back: the total stays what it was, with no
  // late write counted.
  EXPECT_EQ(ledger->figures(WithRecent::yes).total_abandoned_carts_intercepted,
            during.total_abandoned_carts_intercepted);
  // The failed delivery was not remembered: its retry is recorded now.
  EXPECT_EQ(record(*ledger, assessment("retried", true), failed, "stored now"), "stored now");
  const LedgerFigures after = ledger->figures(WithRecent::yes);
  // Exactly one more than before: the retry counts once and the earlier failure not at all.
  EXPECT_EQ(after.total_abandoned_carts_intercepted, during.total_abandoned_carts_intercepted + 1);
  EXPECT_EQ(after.recent_assessments.front().checkout_id, "retried");
  // Closes the ledger first, so the check below sees the file as it is left on disk, through a
  // connection of its own.
  ledger.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  // SQLite answers this check with the single row "ok" when it finds nothing wrong, and otherwise
  // with rows that describe the problems.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
}

// A file written by schema version 1, kept as it was written, opens in this version with its
// data intact.
TEST(SqliteLedger, OpensAVersionOneFile) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  // Works on a copy, because opening migrates the file and the fixture must stay at version 1 for
  // the next run.
  fs::copy_file(std::string(VANTORELL_STORE_FIXTURES) + "/store_v1.db", path);
  auto ledger = open_or_fail(path);
  const LedgerFigures figures = ledger->figures(WithRecent::yes);
  EXPECT_EQ(figures.total_abandoned_carts_intercepted, 2u);
  EXPECT_EQ(figures.high_risk_cod_blocked, 1u);
  EXPECT_EQ(figures.total_searches_executed, 5u);
  EXPECT_EQ(ids(figures.recent_assessments), (std::vector<std::string>{"chk_low", "chk_high"}));
  ASSERT_EQ(ledger->list_snapshots().size(), 1u);
  EXPECT_EQ(ledger->list_snapshots().front().store_domain, "fixture.myshopify.com");
  // Its delivery is dated 2100, so that the week's retention never drops it.
  EXPECT_EQ(record(*ledger, assessment("x", false), "fixture-delivery", "new"), "fixture answer");
  // Migrated through every version since: the checkouts' table is there too.
  std::promise<bool> applied;
  CheckoutFacts facts;
  // Only the token is set, so the event also shows that a checkout is accepted with its other
  // fields left at their defaults.
  facts.token = "migrated";
  ledger->apply_checkout_event({.event = facts, .delivery_id = {}, .received_at = 1},
                               [&](StoreResult<std::optional<CheckoutRow>> result) {
                                 // Two things must hold: the event was stored without an error,
                                 // and it produced a checkout row.
                                 applied.set_value(result && result.value().has_value());
                               });
  EXPECT_TRUE(applied.get_future().get());
  EXPECT_EQ(ledger->recovery_analytics().value().checkouts_seen, 1u);
  // And the orders' table.
  std::promise<bool> ordered;
  ShopOrder order;
  order.id = "1";
  order.name = "#1001";
  ledger->apply_order_event(
      {.event = order, .completes_checkout = std::nullopt, .delivery_id = {}, .received_at = 1},
      OrderSettings{}, [](const OrderRow&) { return OrderScore{}; },
      [&](StoreResult<OrderRow> result) { ordered.set_value(result.ok()); });
  EXPECT_TRUE(ordered.get_future().get());
  // The order must be listed by a plain query as well as accepted, so its row is readable in the
  // migrated table.
  EXPECT_EQ(ledger->orders(OrderQuery{}).value().items.size(), 1u);
  // And the catalogue's table has every text a product is searched by.
  ASSERT_FALSE(ledger->replace_catalogue({catalogue_record("a", "Lamp")}));
  EXPECT_EQ(ledger->stored_catalogue().value().records,
            std::vector<CatalogueRecord>{catalogue_record("a", "Lamp")});
}

// A store file of the version before currencies: its checkouts take the currency of most of
// its orders, and sums of amounts the older door let in (a trillion each) no longer overflow.
TEST(SqliteLedger, OldCheckoutsTakeTheStoresCurrencyAndSumsNeverOverflow) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  std::string sql = schema_at_version(5);
  // Amounts are whole numbers of ten-thousandths: 12500 is 1.25 and 10000 is 1.00. The 1000
  // checkouts are each worth 10^16, a trillion units, and the first is recovered for 45000, which
  // is 4.50, leaving 999 abandoned.
  sql +=
      "INSERT INTO orders (id, name, created_at, outcome, cod, band, shipped, seen_order, row) "
      "VALUES ('1', '#1', 1, 'open', 1, '', 0, 1, "
      "'{\"order\":{\"currency\":\"USD\",\"total\":12500}}'),"
      " ('2', '#2', 1, 'open', 1, '', 0, 1, '{\"order\":{\"currency\":\"USD\",\"total\":10000}}'),"
      " ('3', '#3', 1, 'open', 1, '', 0, 1, '{\"order\":{\"currency\":\"EUR\",\"total\":10000}}');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO checkouts (token, checkout_id, cart_token, state, customer_name, phone, email, "
      "city, pincode, total_price, gateway, cod, risk_score_pct, risk_category, high_risk, "
      "reasons, recommended_action, abandoned_checkout_url, abandoned_at, completed_at, "
      "last_seen, recovered_total, changed) "
      "SELECT 'c' || i, '', '', CASE WHEN i = 1 THEN 'recovered' ELSE 'abandoned' END, '', '', "
      "'', '', '110094', 10000000000000000, 'COD', 1, 40.0, 'MEDIUM_RISK', 0, '[]', '', '', 1, "
      "CASE WHEN i = 1 THEN 2 END, 1, CASE WHEN i = 1 THEN 45000 END, i FROM n;";
  run_sql(path, sql);

  // Opening runs the migration, which has to give a currency to checkouts that were stored without
  // one.
  auto ledger = open_or_fail(path);
  const StoreResult<RecoveryAnalytics> figures = ledger->recovery_analytics();
  ASSERT_TRUE(figures) << figures.failure().reason;
  const RecoveryAnalytics& f = figures.value();
  // Two of the three orders are in USD and one is in EUR, so USD becomes the currency of the old
  // checkouts.
  EXPECT_EQ(f.currency, "USD");
  // 999 abandoned rows of 10^12 units: past 2^63 ten-thousandths, exact.
  EXPECT_EQ(money_text(f.abandoned_value), "999000000000000.00");
  ASSERT_EQ(f.abandoned_value_by_currency.size(), 1u);
  EXPECT_EQ(f.abandoned_value_by_currency.begin()->first, "USD");
  EXPECT_EQ(money_text(f.recovered_revenue), "4.50");
  // The checkouts share one pincode, so there is one entry. Its value is the abandoned sum again,
  // without the recovered row, and it must not overflow either.
  ASSERT_EQ(f.top_pincodes.size(), 1u);
  EXPECT_EQ(money_text(f.top_pincodes[0].value), "999000000000000.00");
  ASSERT_EQ(f.order_totals_by_currency.size(), 2u);
  // The totals are kept apart by currency: 1.25 and 1.00 make 2.25 in USD, and the single EUR
  // order stays 1.00.
  EXPECT_EQ(money_text(f.order_totals_by_currency.at("USD")), "2.25");
  EXPECT_EQ(money_text(f.order_totals_by_currency.at("EUR")), "1.00");
  ASSERT_EQ(ledger->checkouts(CheckoutState::recovered, 1).value().size(), 1u);
  const CheckoutRow recovered = ledger->checkouts(CheckoutState::recovered, 1).value()[0];
  EXPECT_EQ(recovered.currency, "USD");
  // The recovered amount has a currency field of its own, which the migration must fill as well as
  // that of the checkout.
  EXPECT_EQ(recovered.recovered_currency, "USD");
}

// A store file of the version before the catalogue's size was kept: the size is counted
// once, when the file is migrated, and kept from then on.
TEST(SqliteLedger, AnOlderFilesCatalogueIsCountedOnceWhenMigrated) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  std::string sql = schema_at_version(6);
  // The rows are written directly in the older layout, with the setting that marks the catalogue
  // as imported, so no code that keeps the size has ever run on them.
  sql +=
      "INSERT INTO catalogue_products (id, title, handle, category, price, in_stock, image_url, "
      "vendor, tags) VALUES ('a', 'Lamp', 'a', '', 1, 1, '', '', '[]'), "
      "('b', 'Mat', 'b', '', 1, 1, '', '', '[]');"
      "INSERT INTO settings (name, value) VALUES ('catalogue', 'imported');";
  run_sql(path, sql);
  // The lighter check is used on purpose here: the migration, and the count with it, must happen
  // with this kind of opening too.
  auto ledger = open_or_fail(path, StoreCheck::figures_tables);
  const StoreResult<StoredCatalogueSize> size = ledger->stored_catalogue_size();
  ASSERT_TRUE(size) << size.failure().reason;
  EXPECT_EQ(size.value().products, 2u);
  EXPECT_TRUE(size.value().imported);
}

// An order's lines come back after a reopen; a row kept before orders had lines reads as an
// order without them; the orders of a window are the ones placed after its start.
TEST(SqliteLedger, OrderLinesAreKeptAndOldRowsStillRead) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  // Stores an order with two lines and waits for the result. One line has its ids and SKU filled
  // and the other leaves them empty, so both kinds must come back. The scorer returns a default
  // score, since scoring plays no part here.
  const auto put = [](Ledger& ledger, std::string id, std::int64_t placed) {
    ShopOrder order;
    order.id = std::move(id);
    order.created_at = placed;
    order.lines = {{"7", "8", "SKU-7", "Lamp", 2}, {"", "", "", "Wick", 1}};
    std::promise<bool> stored;
    ledger.apply_order_event(
        {.event = order, .completes_checkout = std::nullopt, .delivery_id = {}, .received_at = 1},
        OrderSettings{}, [](const OrderRow&) { return OrderScore{}; },
        [&](StoreResult<OrderRow> result) { stored.set_value(result.ok()); });
    EXPECT_TRUE(stored.get_future().get());
  };
  {
    auto ledger = open_or_fail(path);
    put(*ledger, "old", 100);
    put(*ledger, "new", 200);
  }
  {
    auto ledger = open_or_fail(path);
    // The start of the window is exclusive: the order placed at exactly 100 is left out and only
    // the one placed at 200 is returned.
    const StoreResult<std::vector<OrderRow>> recent = ledger->orders_placed_after(100);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent.value().size(), 1u);
    EXPECT_EQ(recent.value()[0].order.id, "new");
    EXPECT_EQ(recent.value()[0].order.lines,
              (std::vector<OrderLine>{{"7", "8", "SKU-7", "Lamp", 2}, {"", "", "", "Wick", 1}}));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Removes the lines from the stored JSON of both orders, which gives rows like those written
  // before the field existed. The ledger was closed at the end of the block above, so this
  // connection has the file to itself.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE orders SET row = json_remove(row, '$.order.lines')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto ledger = open_or_fail(path);
  const StoreResult<std::vector<OrderRow>> all = ledger->orders_placed_after(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_TRUE(all.value()[0].order.lines.empty());
  // The result runs from the earliest placed to the latest, so the order placed at 100 comes
  // first.
  EXPECT_EQ(all.value()[0].order.id, "old");
}

}  // namespace
}  // namespace vantorell

// Snapshots of a store file while it is written: each copy is one moment of the store, and a
// restored copy holds the same rows.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cart_interceptor/cart_records.h"
#include "engine/engine.h"
#include "engine/store_snapshots.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Every row of `sql`'s result as text, one line each.
std::string dump(const std::string& path, const char* sql) {
  // A result with one column holding 24 comes back as "24|\n", which is the form the counter check
  // below compares with.
  sqlite3* db = nullptr;
  // Opened read-only, so dumping a path that doesn't exist cannot create an empty database there.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const unsigned char* text = sqlite3_column_text(statement, c);
        // SQLite returns a null pointer for an SQL NULL, and appending that to a std::string would
        // be undefined.
        out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        out += '|';
      }
      out += '\n';
    }
  } else {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  // The statement goes first, because sqlite3_close refuses a connection that still has one. After
  // a failed prepare it is null, which sqlite3_finalize accepts.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

// The payload depends on `n` alone. The price cycles with period 50: n = 0 gives 100, n = 49 gives
// 5000 and n = 50 gives 100 again. Even numbers pay by "cod".
ShopifyAbandonedCartPayload cart(int n) {
  ShopifyAbandonedCartPayload payload;
  payload.checkout_id = "chk_" + std::to_string(n);
  payload.customer_name = "Shopper " + std::to_string(n);
  payload.phone = "+919811223344";
  payload.total_price = 100.0 * (n % 50 + 1);
  payload.payment_gateway = n % 2 == 0 ? "cod" : "razorpay";
  return payload;
}

TEST(StoreSnapshotsTest, EachCopyIsOneMomentWhileWebhooksWrite) {
  TempDir dir;
  const std::string store = dir.path() + "/store.db";
  OpenedEngine opened = open_engine(store, StoreCheck::whole_file);
  ASSERT_TRUE(opened.engine) << opened.error;
  // The vault must keep at least the eight copies taken below, since none is verified or restored
  // until the last has been taken.
  VaultResult<VaultSettings> vault =
      prepare_vault(store, dir.path() + "/vault", std::nullopt, kDefaultKeptSnapshots);
  ASSERT_TRUE(vault) << vault.error();

  // Atomic because the writers read it while the main thread sets it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      // Each writer numbers its carts from its own million (0, 1,000,000, 2,000,000), so checkout
      // ids from different threads don't meet. `w` is captured by value because the loop changes
      // it while the threads run.
      for (int n = 0; !stop; ++n) opened.engine->checkouts().evaluate_cart(cart(w * 1'000'000 + n));
    });
  }
  std::vector<StoreSnapshot> taken;
  for (int i = 0; i < 8; ++i) {
    VaultResult<StoreSnapshot> kept = snapshot_store(vault.value(), "shop.example");
    ASSERT_TRUE(kept) << kept.error();
    taken.push_back(kept.value());
  }
  stop = true;
  for (std::thread& t : writers) t.join();

  std::uint64_t previous = 0;
  for (const StoreSnapshot& s : taken) {
    SCOPED_TRACE(s.snapshot_id);
    const VaultResult<StoreSnapshot> verified =
        verify_snapshot(vault.value().folder, s.snapshot_id, std::nullopt);
    ASSERT_TRUE(verified) << verified.error();
    // The counter and the rows are written in one transaction: a torn copy would disagree.
    const std::string restored = dir.path() + "/" + s.snapshot_id + ".db";
    ASSERT_TRUE(restore_snapshot(vault.value().folder, s.snapshot_id, std::nullopt, restored));
    // The total in the receipt is compared with the counter inside the restored copy, not with the
    // live store, which moved on after the copy was taken.
    EXPECT_EQ(dump(restored, "SELECT value FROM counters WHERE name = 'carts_intercepted'"),
              std::to_string(s.total_assessments_backed_up) + "|\n");
    // Equality is allowed: no cart need be committed between two copies. A fall would mean that a
    // later copy shows an earlier store.
    EXPECT_GE(s.total_assessments_backed_up, previous);
    previous = s.total_assessments_backed_up;
  }
  // Without this the test would also pass if no cart had been written before the last copy, as
  // zeros agree with each other.
  EXPECT_GT(taken.back().total_assessments_backed_up, 0u);
}

TEST(StoreSnapshotsTest, RestoredStoreHoldsTheSameRowsEncryptedOrNot) {
  TempDir dir;
  const std::string store = dir.path() + "/store.db";
  {
    // The inner block destroys the opened engine before the file is dumped and snapshotted.
    OpenedEngine opened = open_engine(store, StoreCheck::whole_file);
    ASSERT_TRUE(opened.engine) << opened.error;
    for (int n = 0; n < 25; ++n) ASSERT_TRUE(opened.engine->checkouts().evaluate_cart(cart(n)));
  }
  // SQL promises no row order without ORDER BY, and the two dumps are compared as plain text.
  const char* kRows = "SELECT * FROM assessments ORDER BY id";
  const std::string before = dump(store, kRows);
  for (const std::optional<std::string>& passphrase :
       {std::optional<std::string>(), std::optional<std::string>("a long passphrase")}) {
    SCOPED_TRACE(passphrase ? "encrypted" : "plain");
    VaultResult<VaultSettings> vault =
        prepare_vault(store, dir.path() + "/vault", passphrase, kDefaultKeptSnapshots);
    ASSERT_TRUE(vault) << vault.error();
    const VaultResult<StoreSnapshot> kept = snapshot_store(vault.value(), "shop.example");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept.value().encrypted, passphrase.has_value());
    EXPECT_EQ(kept.value().total_assessments_backed_up, 25u);

    const std::string restored = dir.path() + "/restored-" + kept.value().sha256_hash + ".db";
    // Here the snapshot is named by its hash, while the refusal below names it by its id:
    // restoring accepts both.
    const VaultResult<StoreSnapshot> done =
        restore_snapshot(vault.value().folder, kept.value().sha256_hash, passphrase, restored);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(dump(restored, kRows), before);
    // The restored file is a store this program opens.
    OpenedEngine reopened = open_engine(restored, StoreCheck::whole_file);
    ASSERT_TRUE(reopened.engine) << reopened.error;
    EXPECT_EQ(reopened.engine->figures(WithRecent::no).total_abandoned_carts_intercepted, 25u);

    // Never over an existing file: it stays as it was.
    std::ofstream(dir.path() + "/taken.db") << "mine";
    const VaultResult<StoreSnapshot> refused = restore_snapshot(
        vault.value().folder, kept.value().snapshot_id, passphrase, dir.path() + "/taken.db");
    // Snapshot and passphrase are the ones that have just worked, so the existing target is what
    // causes the refusal.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("exists"), std::string::npos) << refused.error();
    std::ifstream in(dir.path() + "/taken.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  }
}

TEST(StoreSnapshotsTest, VerifyFindsAContentFaultTheHashCannotSee) {
  TempDir dir;
  const std::string store = dir.path() + "/store.db";
  {
    OpenedEngine opened = open_engine(store, StoreCheck::whole_file);
    ASSERT_TRUE(opened.engine) << opened.error;
    ASSERT_TRUE(opened.engine->checkouts().evaluate_cart(cart(1)));
  }
  VaultResult<VaultSettings> vault = prepare_vault(store, dir.path() + "/vault", std::nullopt, 50);
  ASSERT_TRUE(vault);
  VaultResult<StoreSnapshot> kept = snapshot_store(vault.value(), "shop.example");
  ASSERT_TRUE(kept);
  // A receipt whose counts do not match its (intact) file: rewritten, hash and all.
  const std::string receipt_path =
      vault.value().folder.path() + "/" + kept.value().snapshot_id + ".json";
  StoreSnapshot lying = kept.value();
  // One cart was stored, so 2 is false. The rest of the receipt is copied unchanged, hash
  // included, and only counting the rows can show the difference.
  lying.total_assessments_backed_up = 2;
  JsonWriter out(JsonLayout::pretty);
  write_snapshot(out, lying);
  // The temporary stream is destroyed at the end of this statement, so the receipt is flushed to
  // disk before verify_snapshot reads it.
  std::ofstream(receipt_path, std::ios::trunc) << out.text();
  const VaultResult<StoreSnapshot> verified =
      verify_snapshot(vault.value().folder, kept.value().snapshot_id, std::nullopt);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().find("assessments 1 (its receipt says 2)"), std::string::npos)
      << verified.error();
}

}  // namespace
}  // namespace vantorell

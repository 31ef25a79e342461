// The vault as a merchant uses it: backup with a store file, list, verify, restore, keep, and
// what a crash in the middle of a snapshot leaves.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_runner.h"

namespace vantorell::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that hashes, sizes and header checks see the file's exact bytes. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a fresh temporary directory, removed afterwards. The fixture makes just that top
// directory: shop/ and the store in it come from the first command a test runs, which is why the
// tests begin with cart-test.
class VaultCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantorell-vault-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and the pattern holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    store_ = dir_ + "/shop/store.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the real binary and waits for its result. An empty key leaves VANTORELL_VAULT_KEY out of
  // the list altogether instead of passing it with an empty value, so the default argument stands
  // for a merchant who has set no key.
  ProcessResult run(std::vector<std::string> args, const std::string& key = "") {
    std::vector<std::string> env = {"NO_COLOR=1"};
    if (!key.empty()) env.push_back("VANTORELL_VAULT_KEY=" + key);
    return run_process(VANTORELL_BINARY, args, env);
  }
  // The id on a receipt's "Snapshot ID:" line.
  static std::string id_of(const ProcessResult& r) {
    // The match points into r.out rather than copying it, so the id is copied out with str()
    // before returning. Without such a line the result is an empty string.
    std::smatch m;
    const std::regex line("Snapshot ID:    (\\S+)\n");
    return std::regex_search(r.out, m, line) ? m[1].str() : std::string();
  }
  // Gives what follows the first occurrence of the label, up to the line's end, or an empty string
  // when the label is absent. The label must include its padding: for "Size:           4096
  // bytes\n" at 0, the label takes 16 characters and the line feed is at 26, so 26 - 0 - 16 = 10
  // characters remain, "4096 bytes".
  static std::string line_of(const ProcessResult& r, const std::string& label) {
    const std::size_t at = r.out.find(label);
    if (at == std::string::npos) return {};
    return r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
  }
  // Where snapshots go when a command names the store with --data and gives no --vault: a folder
  // beside the store file.
  std::string vault() const { return dir_ + "/shop/vault"; }

  std::string dir_;
  std::string store_;
};

TEST_F(VaultCommands, AReceiptTellsWhatWasKeptAndWhere) {
  // Two inspected carts, one of them with a gateway named, give the "2 assessments" expected on
  // the Contents line.
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  ASSERT_EQ(run({"cart-test", "--data", store_, "-g", "razorpay"}).exit_status, 0);
  const ProcessResult r = run({"backup", "--data", store_, "-d", "asha.myshopify.com"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\n📦 REWIND-STYLE STORE SNAPSHOT VAULT\n")) << r.out;
  const std::string id = id_of(r);
  // The shop's domain becomes part of the id with its dots turned into underscores, followed by a
  // number.
  EXPECT_TRUE(std::regex_match(id, std::regex("snap_store_asha_myshopify_com_[0-9]+"))) << id;
  const std::string file = vault() + "/" + id + ".snapshot";
  const std::string bytes = read_bytes(file);
  // The length is given because the header's 16th byte is a NUL, at which a string built from the
  // bare literal would stop.
  EXPECT_TRUE(bytes.starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_EQ(line_of(r, "Contents:       "), "0 products, 0 orders, 0 checkouts, 2 assessments");
  EXPECT_EQ(line_of(r, "Size:           "), std::to_string(bytes.size()) + " bytes");
  // The receipt shows the resolved path, so the expectation resolves it too: the temporary
  // directory may be reached through a symbolic link.
  EXPECT_EQ(line_of(r, "Status:         "),
            "STORE VAULTED TO " + fs::canonical(vault()).string() +
                " (NOT ENCRYPTED: set VANTORELL_VAULT_KEY to encrypt)");
  // The hash is sha256sum's of the file.
  const ProcessResult sum = run_process("/usr/bin/sha256sum", {file}, {});
  // sha256sum prints the digest and then the file name; 256 bits in hexadecimal are 64 characters.
  EXPECT_EQ(line_of(r, "SHA256 Hash:    "), sum.out.substr(0, 64));
  // The vault is open to its owner alone (0700). The mask drops the set-id and sticky bits, which
  // are not part of this rule.
  EXPECT_EQ(fs::status(vault()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The dashboard's status counts the receipt.
  EXPECT_NE(run({"status", "--data", store_}).out.find("(1 Snaps)"), std::string::npos);
}

TEST_F(VaultCommands, EncryptedSnapshotsNeedTheirKey) {
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  const ProcessResult r = run({"backup", "--data", store_}, "open sesame");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\n📦 REWIND-STYLE ENCRYPTED STORE SNAPSHOT VAULT\n"));
  EXPECT_TRUE(line_of(r, "Status:         ").ends_with(" (ENCRYPTED)"));
  const std::string id = id_of(r);
  const std::string bytes = read_bytes(vault() + "/" + id + ".snapshot");
  // A sealed file must show neither the database header nor text from the rows inside it.
  EXPECT_FALSE(bytes.starts_with("SQLite format 3"));
  EXPECT_EQ(bytes.find("Sample Shopper"), std::string::npos);
  // The passphrase is in no file of the vault and in no output.
  for (const fs::directory_entry& entry : fs::directory_iterator(vault())) {
    EXPECT_EQ(read_bytes(entry.path()).find("open sesame"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(r.out.find("open sesame"), std::string::npos);

  struct Case {
    std::string key;
    int status;
    std::string said;  // part of standard output or error
  };
  // A missing key and a wrong one both exit with 1 but are told apart by their message. The wrong
  // key differs from the right one in the case of its last letter.
  const Case cases[] = {
      {"", 1, "VANTORELL_VAULT_KEY is not set"},
      {"open sesamE", 1, "wrong key"},
      {"open sesame", 0, "VERIFIED " + id},
  };
  for (const Case& c : cases) {
    const ProcessResult verified = run({"backup", "--data", store_, "--verify", id}, c.key);
    EXPECT_EQ(verified.exit_status, c.status) << c.key << verified.err;
    // The two streams are joined because a success and a refusal need not be reported on the same
    // one.
    EXPECT_NE((verified.out + verified.err).find(c.said), std::string::npos)
        << verified.out << verified.err;
  }
  // Listing is done without the key: an encrypted snapshot can be listed, though not verified, by
  // someone who lacks it.
  const ProcessResult listed = run({"backup", "--data", store_, "--list"});
  EXPECT_NE(listed.out.find(id + "  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  encrypted  "), std::string::npos) << listed.out;
}

TEST_F(VaultCommands, VerifyNamesAFlippedByteAndRestoreRefusesIt) {
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  const std::string id = id_of(run({"backup", "--data", store_}));
  const std::string file = vault() + "/" + id + ".snapshot";
  std::string bytes = read_bytes(file);
  // Flips a single bit and leaves the length as it was, so the file still has the size on its
  // receipt and the hash has to give the damage away.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x04);
  // The temporary stream is closed at the end of this statement, so the damaged bytes are on disk
  // before the binary reads them.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  // The vault is named directly here, which shows that verifying needs no store file.
  const ProcessResult verified = run({"backup", "--vault", vault(), "--verify", id});
  EXPECT_EQ(verified.exit_status, 1);
  EXPECT_NE(verified.err.find("snapshot " + id + ": its file's SHA-256 is"), std::string::npos)
      << verified.err;
  const ProcessResult restored = run({"restore", id, "--to", dir_ + "/new.db", "--vault", vault()});
  EXPECT_EQ(restored.exit_status, 1);
  EXPECT_TRUE(restored.err.starts_with("error: not restored: ")) << restored.err;
  EXPECT_FALSE(fs::exists(dir_ + "/new.db"));
  // A refused restore must also leave no work file behind. The search is in dir_ because that is
  // where the target would have been.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string().find(".restoring-"), std::string::npos) << entry.path();
  }
}

TEST_F(VaultCommands, RestoreWritesANewStoreOnly) {
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  const ProcessResult taken = run({"backup", "--data", store_});
  const std::string hash = line_of(taken, "SHA256 Hash:    ");
  // This second cart separates the two stores: the restored one must count 1, as when the snapshot
  // was taken, and the live one 2.
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);  // after the snapshot

  const std::string restored = dir_ + "/restored.db";
  // The snapshot is named by its hash here; restore takes that as well as an id.
  const ProcessResult r = run({"restore", hash, "--to", restored, "--data", store_});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("RESTORED TO " + restored + ": " + id_of(taken))) << r.out;
  // The space after the figure matters: without it, "1" would also match a count such as 10.
  EXPECT_NE(run({"status", "--data", restored}).out.find("Carts Intercepted: 1 "),
            std::string::npos);
  EXPECT_NE(run({"status", "--data", store_}).out.find("Carts Intercepted: 2 "), std::string::npos);

  // Taken just before the refused restore, so the comparison below proves that the live store was
  // not touched.
  const std::string before = read_bytes(store_);
  const ProcessResult over = run({"restore", hash, "--to", store_, "--data", store_});
  EXPECT_EQ(over.exit_status, 1);
  EXPECT_NE(over.err.find("exists: a snapshot is restored to a new file only"), std::string::npos);
  EXPECT_EQ(read_bytes(store_), before);

  const ProcessResult unknown =
      run({"restore", "snap_store_nope_1", "--to", dir_ + "/x.db", "--data", store_});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("no snapshot \"snap_store_nope_1\""), std::string::npos);
  // With neither --data nor --vault there is no vault to look in. That is a usage error, status 2,
  // unlike the refusals above, which exit with 1.
  const ProcessResult nowhere = run({"restore", hash, "--to", dir_ + "/x.db"});
  EXPECT_EQ(nowhere.exit_status, 2);
  EXPECT_NE(nowhere.err.find("--vault DIR"), std::string::npos);
}

TEST_F(VaultCommands, KeepRemovesTheOldestAndIdsStayUnique) {
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  std::vector<std::string> ids;
  // Four backups with room for three: the fourth pushes out ids[0] and leaves ids[1] to ids[3].
  for (int i = 0; i < 4; ++i) {
    const ProcessResult r = run({"backup", "--data", store_, "--keep", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ids.push_back(id_of(r));
  }
  // The backups run back to back, and a repeated id would make the set smaller than the list.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  const ProcessResult listed = run({"backup", "--data", store_, "--list"});
  // The two spaces that follow an id in the listing close the match, so an id ending in 17 is not
  // found inside one ending in 170.
  EXPECT_EQ(listed.out.find(ids[0] + "  "), std::string::npos) << listed.out;
  for (int i = 1; i < 4; ++i) EXPECT_NE(listed.out.find(ids[i] + "  "), std::string::npos);
  EXPECT_FALSE(fs::exists(vault() + "/" + ids[0] + ".snapshot"));
  // Keeping 0 is turned down as a usage error rather than taken as an order to empty the vault.
  EXPECT_EQ(run({"backup", "--data", store_, "--keep", "0"}).exit_status, 2);
}

// A store large enough that a snapshot takes a while: rows added straight into the file.
void grow(const std::string& store, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  // The recursive query counts from 1 to rows and inserts one assessment for each number; since it
  // starts from 1 unconditionally, rows must be at least 1. Each message is 100 random bytes in
  // hexadecimal, 200 characters, so 150,000 rows add some 30 MB of text.
  const std::string sql =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO assessments (recorded_at, checkout_id, risk_score_pct, risk_category, "
      "reasons, recommended_action, whatsapp_recovery_message, high_risk) SELECT 0, "
      "'chk_' || i, 50, 'MEDIUM', '[]', 'WAIT', hex(randomblob(100)), 0 FROM n; COMMIT;";
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  // The error text belongs to the connection, so it has to be read before the close.
  EXPECT_EQ(code, SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(VaultCommands, AKilledSnapshotLeavesNoHalfFileUnderAFinalName) {
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  grow(store_, 150'000);
  const auto started = std::chrono::steady_clock::now();
  // This uninterrupted run sets the time scale for the kills and leaves one complete receipt in
  // the vault, so the verifying loop below has something to check.
  ASSERT_EQ(run({"backup", "--data", store_}, "k").exit_status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;
  // Killed at points spread over a whole snapshot's time.
  for (int i = 1; i <= 6; ++i) {
    const SpawnedChild child = spawn_child(VANTORELL_BINARY, {"backup", "--data", store_},
                                           {"VANTORELL_VAULT_KEY=k"}, ChildInput::empty);
    // Sleeps for i sevenths of the measured time: if a whole backup took 700 ms, the kills come at
    // about 100, 200 and so on to 600 ms. Multiplying before dividing keeps the rounding small.
    std::this_thread::sleep_for(whole * i / 7);
    ::kill(child.pid, SIGKILL);
    // Waiting makes sure the child is gone before the vault is read or the next backup starts.
    // Until this wait its process id stays reserved, so the kill cannot hit another process even
    // if the backup ended early.
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.stdout_fd);
    ::close(child.stderr_fd);
  }
  // With a key the vault never holds the store's bytes unsealed, not even in a work file.
  for (const fs::directory_entry& entry : fs::directory_iterator(vault())) {
    EXPECT_FALSE(read_bytes(entry.path()).starts_with("SQLite format 3")) << entry.path();
  }
  // Whatever has a final name is whole: each receipt verifies, and a snapshot file whose
  // receipt was not yet written still opens with the key.
  for (const fs::directory_entry& entry : fs::directory_iterator(vault())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    // Cuts the 5 characters of ".json", which leaves the snapshot's id.
    const std::string id = name.substr(0, name.size() - 5);
    const ProcessResult verified = run({"backup", "--data", store_, "--verify", id}, "k");
    EXPECT_EQ(verified.exit_status, 0) << id << verified.err;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(vault())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".snapshot")) continue;
    const std::string receipt = vault() + "/" + name.substr(0, name.size() - 9) + ".json";
    // Snapshots with a receipt were verified in the loop above.
    if (fs::exists(receipt)) continue;
    // Its size is what a whole sealed copy of this store comes to, give or take the rows
    // added since: a cut file would be far shorter.
    EXPECT_GT(fs::file_size(entry.path()), fs::file_size(store_) / 2) << name;
  }
}

// Replaces the first `from` in the file with `to`.
void edit(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = read_bytes(path);
  const std::size_t at = text.find(from);
  // Returns before anything is written, so a text that is not found fails the test and leaves the
  // file as it was.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Counts the finished snapshots in a vault. A folder that does not exist yet counts as 0: with the
// error code passed, the iterator comes back at its end instead of throwing.
std::size_t snapshot_files(const std::string& vault) {
  std::size_t n = 0;
  std::error_code missing;
  for (const fs::directory_entry& entry : fs::directory_iterator(vault, missing)) {
    n += entry.path().extension() == ".snapshot" ? 1 : 0;
  }
  return n;
}

TEST_F(VaultCommands, AMistypedPassphraseIsRefusedAtOnce) {
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  // A vault of plain snapshots takes its check with the first snapshot with a key.
  ASSERT_EQ(run({"backup", "--data", store_}).exit_status, 0);
  struct Step {
    std::string key;
    std::string vault;  // empty: the store's
    int status;
    std::string said;  // part of standard output or error
  };
  // The steps run in order and build on each other. The first fixes the vault's passphrase; the
  // second has a letter O for the digit 0 and is refused; the third shows that the refusal did no
  // harm. A new vault then accepts the mistyped phrase as its own, and so refuses the first one.
  const Step steps[] = {
      {"monsoon 2027", "", 0, "(ENCRYPTED)"},
      {"monsoon 2O27", "", 1,
       "error: VANTORELL_VAULT_KEY is not this vault's passphrase (it does not match "
       "vault.check in \"" +
           fs::canonical(vault()).string() +
           "\"); a new passphrase needs a new vault: name another with --vault\n"},
      {"monsoon 2027", "", 0, "(ENCRYPTED)"},
      {"monsoon 2O27", dir_ + "/new-vault", 0, "(ENCRYPTED)"},
      {"monsoon 2027", dir_ + "/new-vault", 1, "is not this vault's passphrase"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args = {"backup", "--data", store_};
    if (!step.vault.empty()) args.insert(args.end(), {"--vault", step.vault});
    const std::size_t before = snapshot_files(step.vault.empty() ? vault() : step.vault);
    const ProcessResult r = run(args, step.key);
    SCOPED_TRACE(step.key + " " + step.vault + ": " + r.out + r.err);
    EXPECT_EQ(r.exit_status, step.status);
    EXPECT_NE((r.out + r.err).find(step.said), std::string::npos);
    // A success adds exactly one snapshot and a refusal adds none, so a wrong passphrase is caught
    // before a file gets its final name.
    EXPECT_EQ(snapshot_files(step.vault.empty() ? vault() : step.vault),
              before + (step.status == 0 ? 1 : 0));
    EXPECT_EQ((r.out + r.err).find(step.key), std::string::npos);
  }
  for (const std::string& folder : {vault(), dir_ + "/new-vault"}) {
    const std::string check = read_bytes(folder + "/vault.check");
    EXPECT_TRUE(check.starts_with("vantorell vault check 1\n")) << check;
    // "monsoon" is common to both spellings, so one search serves both vaults.
    EXPECT_EQ(check.find("monsoon"), std::string::npos);
  }
}

TEST_F(VaultCommands, SwappedOrPlantedSnapshotsAreRefused) {
  const std::string key = "monsoon 2027";
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  const ProcessResult older = run({"backup", "--data", store_}, key);
  ASSERT_EQ(run({"cart-test", "--data", store_}).exit_status, 0);
  const ProcessResult newer = run({"backup", "--data", store_}, key);
  // The plain snapshot gets a vault and a shop domain of its own, so its id cannot clash with one
  // in the encrypted vault when its files are copied there.
  const std::string plain_vault = dir_ + "/plain-vault";
  const ProcessResult plain =
      run({"backup", "--data", store_, "--vault", plain_vault, "-d", "plain.myshopify.com"});
  // Left untouched below, as proof that an honest snapshot in the same vault still verifies and
  // restores.
  const ProcessResult kept = run({"backup", "--data", store_}, key);
  for (const ProcessResult* r : {&older, &newer, &plain, &kept}) ASSERT_EQ(r->exit_status, 0);
  const std::string older_id = id_of(older);
  const std::string newer_id = id_of(newer);
  const std::string plain_id = id_of(plain);

  // The older snapshot's file under the newer id, its receipt's hash and size made to match.
  fs::copy_file(vault() + "/" + older_id + ".snapshot", vault() + "/" + newer_id + ".snapshot",
                fs::copy_options::overwrite_existing);
  // With the receipt agreeing with the swapped file, a hash check has nothing to object to; what
  // gives the swap away is the id sealed inside the snapshot.
  edit(vault() + "/" + newer_id + ".json", line_of(newer, "SHA256 Hash:    "),
       line_of(older, "SHA256 Hash:    "));
  const std::string older_size = line_of(older, "Size:           ");
  edit(vault() + "/" + newer_id + ".json",
       "\"archive_size_bytes\": " +
           line_of(newer, "Size:           ").substr(0, older_size.find(' ')),
       "\"archive_size_bytes\": " + older_size.substr(0, older_size.find(' ')));
  // A plain snapshot planted in the encrypted vault, receipt and all.
  for (const char* suffix : {".snapshot", ".json"}) {
    fs::copy_file(plain_vault + "/" + plain_id + suffix, vault() + "/" + plain_id + suffix);
  }

  struct Case {
    std::string name;
    std::string vault;
    std::string id;
    std::string key;
    std::string fault;  // empty: verified and restored
  };
  // A plain copy is accepted in one case alone: in a plain vault with no key set. A key in the
  // environment or an encrypted vault is each enough to have it refused. Each fault is worded
  // without its prefix because verify and restore report the same text after different ones.
  const Case cases[] = {
      {"a snapshot as kept", vault(), id_of(kept), key, ""},
      {"the older file under the newer id", vault(), newer_id, key,
       "snapshot " + newer_id +
           ": it is not the snapshot its receipt names: it was sealed as "
           "snapshot " +
           older_id + " of example.myshopify.com"},
      {"a plain copy planted, with the key", vault(), plain_id, key,
       "snapshot " + plain_id +
           ": it is a plain (unencrypted) copy, and this vault's snapshots "
           "are encrypted: refused"},
      {"a plain copy planted, without the key", vault(), plain_id, "",
       "snapshot " + plain_id + ": it is a plain (unencrypted) copy"},
      {"a plain copy in a plain vault, with a key", plain_vault, plain_id, key,
       "snapshot " + plain_id + ": it is a plain (unencrypted) copy"},
      {"a plain copy in a plain vault, without one", plain_vault, plain_id, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult verified = run({"backup", "--vault", c.vault, "--verify", c.id}, c.key);
    // Each case restores to a new name, since restore refuses a file that exists.
    const std::string to = dir_ + "/restored-" + std::to_string(++n) + ".db";
    const ProcessResult restored = run({"restore", c.id, "--to", to, "--vault", c.vault}, c.key);
    if (c.fault.empty()) {
      EXPECT_EQ(verified.exit_status, 0) << verified.err;
      EXPECT_EQ(restored.exit_status, 0) << restored.err;
      EXPECT_TRUE(fs::exists(to));
    } else {
      EXPECT_EQ(verified.exit_status, 1);
      EXPECT_NE(verified.err.find("error: " + c.fault), std::string::npos) << verified.err;
      EXPECT_EQ(restored.exit_status, 1);
      EXPECT_NE(restored.err.find("error: not restored: " + c.fault), std::string::npos)
          << restored.err;
      // The refusal must come before the target appears, so no unverified store is left for use.
      EXPECT_FALSE(fs::exists(to));
    }
  }
}

}  // namespace
}  // namespace vantorell::testing

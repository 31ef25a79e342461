// The sealed file format and the vault folder: what is written, what is refused when read
// back, and how ids and retention behave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/temp_dir.h"
#include "vault/sealed_file.h"
#include "vault/vault_check.h"
#include "vault/vault_folder.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no error raised.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file when
// this returns.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An open file holding `bytes`, removed when closed.
int file_with(const TempDir& dir, const std::string& bytes) {
  // The name is the same on each call. That works because the file is unlinked once open: the next
  // call creates a new one, and several descriptors can be in use together. The caller closes the
  // descriptor.
  const std::string path = dir.path() + "/input";
  write_bytes(path, bytes);
  // Opened separately from the stream that wrote the bytes, so reading starts at offset 0.
  const int fd = ::open(path.c_str(), O_RDWR);
  ::unlink(path.c_str());
  return fd;
}

int empty_file(const TempDir& dir) { return file_with(dir, ""); }

// Rewinds first, since whoever wrote the file left the offset at its end. A read error ends the
// loop just as the end of the file does.
std::string contents(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

// The values run 7, 138, 18, ... and repeat every 251 bytes. As 65536 is not a multiple of 251
// (the remainder is 25), neighbouring 64 KiB chunks hold different bytes, and a lost, repeated or
// swapped chunk changes the result.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// Derived once and kept for the whole run, so its address stays valid for tests that pass a
// pointer to it. The salt is the test's own, not that of any vault folder; key_of() is the one
// that uses a folder's salt.
const VaultKey& test_key() {
  static const VaultKey key = *VaultKey::derive("correct horse", VaultSalt{1, 2, 3});
  return key;
}

// The binding text is part of the sealed header. Its length enters the header size worked out in
// RefusesWrongKeyDamageAndCuts, so the two strings must stay the same.
std::string sealed(const TempDir& dir, const std::string& plain) {
  const int in = file_with(dir, plain);
  const int out = empty_file(dir);
  EXPECT_EQ(seal_file(in, out, test_key(), "a binding"), std::nullopt);
  std::string bytes = contents(out);
  ::close(in);
  ::close(out);
  return bytes;
}

// What opening `sealed_bytes` with `key` says: nothing when it opens to `plain`.
std::optional<std::string> open_fault(const TempDir& dir, const std::string& sealed_bytes,
                                      const VaultKey& key, const std::string& plain) {
  const int in = file_with(dir, sealed_bytes);
  const int out = empty_file(dir);
  std::optional<std::string> fault = open_sealed_file(in, out, key);
  // A file that opens without complaint but to the wrong bytes counts as a fault too, so the
  // round-trip test needs only this one result.
  if (!fault && contents(out) != plain) fault = "opened to other bytes";
  ::close(in);
  ::close(out);
  return fault;
}

// Sizes around the 64 KiB chunk, where a reader could lose or repeat the last chunk.
TEST(SealedFileTest, RoundTripsEverySizeAroundTheChunk) {
  TempDir dir;
  // Nothing, one byte, one short of a chunk, exactly one chunk, one byte over, and three full
  // chunks with 5 bytes left.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    SCOPED_TRACE(size);
    const std::string plain = pattern_bytes(size);
    const std::string bytes = sealed(dir, plain);
    // From 64 bytes up, the start of the plain text must not appear in the sealed file. Below
    // that, substr(0, 64) is the whole text and both sides are the same search, so the line holds
    // trivially: a text of 0 or 1 bytes can turn up in any file by chance.
    EXPECT_EQ(bytes.find(plain.substr(0, 64)), size < 64 ? bytes.find(plain) : std::string::npos);
    EXPECT_EQ(open_fault(dir, bytes, test_key(), plain), std::nullopt);
  }
}

TEST(SealedFileTest, RefusesWrongKeyDamageAndCuts) {
  TempDir dir;
  // 131172 bytes: chunks 0 and 1 are full and chunk 2 holds the last 100.
  const std::string plain = pattern_bytes(2 * 65536 + 100);
  const std::string bytes = sealed(dir, plain);
  // 8 + 16 + 16 + 16 + 4 + 9 + 24 = 93 bytes come before the first chunk. The key check starts at
  // 8 + 16 + 16 = 40, which is the byte its row flips.
  const std::size_t header = 8 + 16 + 16 + 16 + 4 + std::string("a binding").size() + 24;
  // Each sealed chunk is 17 bytes longer than its plain text, the overhead of libsodium's
  // secretstream. The whole file is therefore 93 + 2 * 65553 + 117 = 131316 bytes.
  const std::size_t chunk = 65536 + 17;
  // Changes the lowest bit of one byte in a copy, so each row starts from the undamaged file.
  const auto flipped = [&](std::size_t at) {
    std::string copy = bytes;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return copy;
  };
  struct Row {
    std::string name;
    std::string bytes;
    std::string fault;  // part of the message
  };
  // The chunk number in a fault shows where reading stopped. With the last chunk dropped, chunks 0
  // and 1 are still genuine, so only the missing end gives it away. An appended byte makes the
  // last chunk 118 bytes instead of 117, so chunk 2 fails. Swapped chunks are each intact but out
  // of their place in the stream, so the first one read fails. A damaged key check reads as a
  // wrong key although the key is right.
  const std::vector<Row> rows = {
      {"magic", flipped(0), "not an encrypted snapshot"},
      {"key check", flipped(8 + 16 + 16), "wrong key"},
      {"first chunk", flipped(header + 10), "chunk 0 fails"},
      {"last chunk", flipped(bytes.size() - 1), "chunk 2 fails"},
      {"last chunk dropped", bytes.substr(0, header + 2 * chunk), "cut short"},
      {"cut mid-chunk", bytes.substr(0, header + chunk + 100), "chunk 1 fails"},
      {"cut in the header", bytes.substr(0, 20), "not an encrypted snapshot"},
      {"bytes appended", bytes + "x", "chunk 2 fails"},
      {"chunks swapped",
       bytes.substr(0, header) + bytes.substr(header + chunk, chunk) + bytes.substr(header, chunk) +
           bytes.substr(header + 2 * chunk),
       "chunk 0 fails"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> fault = open_fault(dir, row.bytes, test_key(), plain);
    // ASSERT, not EXPECT, because the next line dereferences the fault.
    ASSERT_TRUE(fault.has_value());
    EXPECT_NE(fault->find(row.fault), std::string::npos) << *fault;
  }
  // The salt is the same as in test_key(), so the passphrase is the only difference.
  const VaultKey other = *VaultKey::derive("wrong horse", VaultSalt{1, 2, 3});
  const std::optional<std::string> fault = open_fault(dir, bytes, other, plain);
  ASSERT_TRUE(fault.has_value());
  EXPECT_NE(fault->find("wrong key"), std::string::npos) << *fault;
}

// Four different counts, so that two of them exchanged would show. The id, location, size and hash
// are not set here; the tests read those from the receipt that VaultFolder::keep returns.
StoreSnapshot counted(const std::string& domain) {
  StoreSnapshot receipt;
  receipt.store_domain = domain;
  receipt.total_products_backed_up = 4;
  receipt.total_orders_backed_up = 3;
  receipt.total_checkouts_backed_up = 2;
  receipt.total_assessments_backed_up = 1;
  return receipt;
}

// A null key keeps the file plain. A failure is recorded as a test failure and an empty receipt is
// returned, so the caller carries on. The input is made in `scratch`, outside the vault folder, so
// it cannot be mistaken for one of the vault's files.
StoreSnapshot keep(const VaultFolder& folder, const TempDir& scratch, const std::string& plain,
                   const VaultKey* key, const std::string& domain = "shop.example") {
  const int in = file_with(scratch, plain);
  VaultResult<StoreSnapshot> kept = folder.keep(in, counted(domain), key);
  ::close(in);
  EXPECT_TRUE(kept) << (kept ? "" : kept.error());
  return kept ? kept.value() : StoreSnapshot{};
}

TEST(VaultFolderTest, KeepsFilesWhoseHashAndSizeAreTheReceipts) {
  TempDir scratch;
  // The parent folder "nested" does not exist yet either, so opening has to create both levels.
  const std::string path = scratch.path() + "/nested/vault";
  VaultResult<VaultFolder> folder = VaultFolder::open(path);
  ASSERT_TRUE(folder) << folder.error();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask leaves only the permission bits: the owner has full access and nobody else has any.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const std::string plain = pattern_bytes(100000);
  // First without a key, then with one. The cast gives the list a single element type, which
  // nullptr beside a pointer would not.
  for (const VaultKey* key : {static_cast<const VaultKey*>(nullptr), &test_key()}) {
    const StoreSnapshot receipt = keep(folder.value(), scratch, plain, key);
    const std::string stored = read_bytes(receipt.location);
    EXPECT_EQ(receipt.location, path + "/" + receipt.snapshot_id + ".snapshot");
    EXPECT_EQ(receipt.archive_size_bytes, stored.size());
    // Hash and size describe the stored file, not the plain text. With a key the two differ, so a
    // receipt made from the input would fail here.
    EXPECT_EQ(receipt.sha256_hash, sha256_hex(stored));
    EXPECT_EQ(receipt.encrypted, key != nullptr);
    // Tests both directions: without a key the stored bytes are the input unchanged, and with one
    // they must not be.
    EXPECT_EQ(stored == plain, key == nullptr);
    EXPECT_EQ(receipt.total_products_backed_up, 4u);
    // The receipt written beside the snapshot has to agree with the one returned to the caller.
    EXPECT_EQ(
        read_snapshot_json(read_bytes(path + "/" + receipt.snapshot_id + ".json"))->sha256_hash,
        receipt.sha256_hash);

    const int out = empty_file(scratch);
    // Unsealing takes the passphrase, not the key. test_key() was derived with the test's own
    // salt, so the folder's salt would not lead back to it.
    const VaultResult<VaultDone> unsealed = folder.value().unseal(
        receipt, key ? std::optional<std::string>("correct horse") : std::nullopt, out);
    ASSERT_TRUE(unsealed) << unsealed.error();
    EXPECT_EQ(contents(out), plain);
    ::close(out);
  }
  // Files being written carry the .tmp- prefix. After two finished snapshots none may be left.
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

TEST(VaultFolderTest, UnsealNamesWhatDoesNotMatch) {
  TempDir scratch;
  VaultFolder folder = VaultFolder::open(scratch.path() + "/vault").value();
  const StoreSnapshot plain_one = keep(folder, scratch, pattern_bytes(5000), nullptr);
  const StoreSnapshot sealed_one = keep(folder, scratch, pattern_bytes(5000), &test_key());
  // Success gives an empty string, in which none of the expected texts can be found, so a snapshot
  // that wrongly opens fails the check as well.
  const auto fault = [&](const StoreSnapshot& receipt, std::optional<std::string> passphrase) {
    const int out = empty_file(scratch);
    const VaultResult<VaultDone> unsealed = folder.unseal(receipt, passphrase, out);
    ::close(out);
    return unsealed ? std::string() : unsealed.error();
  };
  EXPECT_NE(fault(sealed_one, std::nullopt).find("VANTORELL_VAULT_KEY is not set"),
            std::string::npos);
  EXPECT_NE(fault(sealed_one, "wrong").find("wrong key"), std::string::npos);

  std::string bytes = read_bytes(plain_one.location);
  // One bit changes and the size stays 5000, so only the hash can tell.
  bytes[1234] = static_cast<char>(bytes[1234] ^ 0x20);
  write_bytes(plain_one.location, bytes);
  EXPECT_NE(fault(plain_one, std::nullopt).find("SHA-256"), std::string::npos);
  // Ten bytes fewer make both the size and the hash wrong. The fault expected is the size, so that
  // is what gets reported when both disagree.
  write_bytes(plain_one.location, bytes.substr(10));
  EXPECT_NE(fault(plain_one, std::nullopt).find("4990 bytes, its receipt says 5000"),
            std::string::npos);
  fs::remove(sealed_one.location);
  EXPECT_NE(fault(sealed_one, "correct horse").find("cannot be opened"), std::string::npos);
}

TEST(VaultFolderTest, IdsAreUniqueWithinASecondAndFoundByIdOrHash) {
  TempDir scratch;
  VaultFolder folder = VaultFolder::open(scratch.path() + "/vault").value();
  std::vector<StoreSnapshot> kept;
  // The sizes run from 10 to 15, so each snapshot has its own hash. With equal contents, the
  // lookup by hash below would have several answers.
  for (int i = 0; i < 6; ++i) kept.push_back(keep(folder, scratch, pattern_bytes(10 + i), nullptr));
  std::set<std::string> ids;
  for (const StoreSnapshot& s : kept) ids.insert(s.snapshot_id);
  EXPECT_EQ(ids.size(), kept.size());
  // Within one second the first takes the plain id and the next ones _2, _3, ... in order.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const std::string& previous = kept[i - 1].snapshot_id;
    const std::string& id = kept[i].snapshot_id;
    // The prefix is 24 characters and the 10 after it are the same for snapshots of one second, so
    // `base` is the first 34 characters of the id: the plain id without any _2 or _3.
    const std::string base = id.substr(0, std::string("snap_store_shop_example_").size() + 10);
    // The clock moved on between these two, so the numbering starts again and there is nothing to
    // compare.
    if (!previous.starts_with(base)) continue;
    // After the plain id comes _2. After an id ending in _4, the text from position 35 is "4", so
    // _5 is expected.
    const std::string expected =
        base + "_" +
        std::to_string(previous == base ? 2 : std::stoi(previous.substr(base.size() + 1)) + 1);
    EXPECT_EQ(id, expected) << previous;
  }
  for (const StoreSnapshot& s : kept) {
    // Looks each snapshot up both ways: by its id to get the hash, and by its hash to get the id.
    EXPECT_EQ(folder.find(s.snapshot_id).value().sha256_hash, s.sha256_hash);
    EXPECT_EQ(folder.find(s.sha256_hash).value().snapshot_id, s.snapshot_id);
  }
  EXPECT_FALSE(folder.find("snap_store_nothing_1"));
  EXPECT_FALSE(folder.find(kept.front().sha256_hash.substr(0, 20)));  // a full hash only
}

TEST(VaultFolderTest, ListsNewestFirstAndRemovesTheOldestBeyondKeep) {
  TempDir scratch;
  const std::string path = scratch.path() + "/vault";
  VaultFolder folder = VaultFolder::open(path).value();
  std::vector<std::string> ids;
  // The sizes run from 0 to 4, so the first snapshot is of an empty file. Several can fall within
  // one second, and the order expected below has to hold for them too.
  for (int i = 0; i < 5; ++i)
    ids.push_back(keep(folder, scratch, pattern_bytes(i), nullptr).snapshot_id);
  // Work files and stray receipts are not snapshots.
  write_bytes(path + "/.tmp-1-abc", "half");
  // The content is a genuine receipt, but the file is not named after the id inside it. If it were
  // accepted, the first snapshot would be listed twice.
  write_bytes(path + "/other.json", read_bytes(path + "/" + ids[0] + ".json"));

  const auto listed_ids = [&] {
    std::vector<std::string> out;
    // The result needs a name so that it outlives the loop. Looping over the value of a temporary
    // could leave the references dangling.
    const VaultResult<std::vector<StoreSnapshot>> all = folder.list();
    for (const StoreSnapshot& s : all.value()) out.push_back(s.snapshot_id);
    return out;
  };
  std::vector<std::string> listed = listed_ids();
  EXPECT_EQ(listed, std::vector<std::string>(ids.rbegin(), ids.rend()));

  const VaultResult<std::vector<std::string>> removed = folder.remove_beyond(2);
  ASSERT_TRUE(removed);
  // The removed ids are also reported newest first: with five kept and a limit of 2, that is the
  // third, the second and the first.
  EXPECT_EQ(removed.value(), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{ids[4], ids[3]}));
  // The sealed file and its receipt must go together.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(fs::exists(path + "/" + ids[i] + ".snapshot")) << ids[i];
    EXPECT_FALSE(fs::exists(path + "/" + ids[i] + ".json")) << ids[i];
  }
  // A fresh work file may be another process's snapshot in progress: it stays.
  EXPECT_TRUE(fs::exists(path + "/.tmp-1-abc"));
}

TEST(VaultFolderTest, OneSaltPerVault) {
  TempDir scratch;
  VaultFolder folder = VaultFolder::open(scratch.path() + "/vault").value();
  const VaultSalt first = folder.salt().value();
  // Asking again returns the same salt. Keys are derived from it, so a salt that changed would
  // make the same passphrase give another key.
  EXPECT_EQ(folder.salt().value(), first);
  VaultFolder other = VaultFolder::open(scratch.path() + "/other").value();
  EXPECT_NE(other.salt().value(), first);
  // A path that is already an ordinary file cannot serve as a vault.
  write_bytes(scratch.path() + "/file", "x");
  EXPECT_FALSE(VaultFolder::open(scratch.path() + "/file"));
}

// A file sealed in the earlier format ("VNTSEAL1": no binding, no additional data), as the
// version before bindings wrote it; `plain` fits one chunk.
std::string sealed_earlier(const VaultKey& key, const std::string& plain) {
  // The parts in order: the 8-byte magic, the salt, the two limits, the 16-byte key check, the
  // stream header and a single chunk. The current format has 4 more bytes and the binding between
  // the key check and the stream header.
  std::string out = "VNTSEAL1";
  out.append(reinterpret_cast<const char*>(key.salt().data()), key.salt().size());
  for (const std::uint64_t limit : {key.ops_limit(), key.mem_limit()}) {
    // Eight bytes, lowest first: 0x0102 is written as 02 01 and then six zeros.
    for (int i = 0; i < 8; ++i) out += static_cast<char>(limit >> (8 * i));
  }
  static constexpr std::string_view kLabel = "vantorell vault key check";
  unsigned char check[16];
  // A 16-byte hash of the label, keyed with the vault key. It shows whether a key is the right one
  // without opening a chunk, and it does not contain the key. The label must match the reader's to
  // the byte, and its length leaves out the terminating zero.
  crypto_generichash(check, sizeof check, reinterpret_cast<const unsigned char*>(kLabel.data()),
                     kLabel.size(), key.bytes(), 32);
  out.append(reinterpret_cast<const char*>(check), sizeof check);
  crypto_secretstream_xchacha20poly1305_state state;
  unsigned char header[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
  // Fills `header` with fresh random bytes, so sealing the same text twice gives different files.
  // A hash has to be taken from the very string that is written.
  crypto_secretstream_xchacha20poly1305_init_push(&state, header, key.bytes());
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  std::string chunk(plain.size() + crypto_secretstream_xchacha20poly1305_ABYTES, '\0');
  // The null after the output pointer means that the sealed length is not asked for. The later
  // null and 0 mean no additional data, which is what sets this format apart. The final tag marks
  // the end of the stream, right here because there is only one chunk.
  crypto_secretstream_xchacha20poly1305_push(
      &state, reinterpret_cast<unsigned char*>(chunk.data()), nullptr,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0,
      crypto_secretstream_xchacha20poly1305_TAG_FINAL);
  return out + chunk;
}

// An earlier version's snapshot put in the folder: the sealed file and its receipt.
StoreSnapshot keep_earlier(const VaultFolder& folder, const VaultKey& key, const std::string& plain,
                           const std::string& id) {
  // Does by hand what VaultFolder::keep does for new snapshots, because keep would seal in the
  // bound format. Size and hash come from the sealed bytes, so the receipt fits its file.
  StoreSnapshot receipt = counted("shop.example");
  receipt.snapshot_id = id;
  receipt.created_at = "2026-11-02T10:00:00Z";
  receipt.encrypted = true;
  const std::string bytes = sealed_earlier(key, plain);
  receipt.location = folder.path() + "/" + id + ".snapshot";
  receipt.archive_size_bytes = bytes.size();
  receipt.sha256_hash = sha256_hex(bytes);
  write_bytes(receipt.location, bytes);
  JsonWriter out(JsonLayout::pretty);
  write_snapshot(out, receipt);
  // The receipt must be named after its id; under another name it would be a stray file that is
  // not listed.
  write_bytes(folder.path() + "/" + id + ".json", out.text() + "\n");
  return receipt;
}

// Derives with the folder's own salt, so the same passphrase gives different keys in two vaults.
// It assumes that both the salt and the derivation succeed.
VaultKey key_of(const VaultFolder& folder, const std::string& passphrase) {
  return *VaultKey::derive(passphrase, folder.salt().value());
}

std::string fault_of(const VaultResult<VaultDone>& result) {
  return result ? std::string() : result.error();
}

TEST(VaultFolderTest, ProvingAKeyWritesTheCheckOrNamesWhatDisagrees) {
  struct Row {
    std::string name;
    // Brings a new vault into the state under test, before the passphrase below is proven against
    // it.
    std::function<void(const VaultFolder&)> setup;
    std::string passphrase;
    std::string fault;  // part of the message; empty: proven
  };
  // A failed ASSERT leaves only this lambda. The failure is recorded, but the setup that called it
  // goes on.
  const auto prove = [](const VaultFolder& folder, const std::string& passphrase) {
    ASSERT_EQ(fault_of(folder.prove_key(key_of(folder, passphrase))), "");
  };
  // "summer 2O27" has a capital letter O where the zero belongs, a one-character slip. In the rows
  // with an earlier vault there is no vault.check yet, so the key can only be tried against the
  // snapshot already there, and the fault names that snapshot.
  const std::vector<Row> rows = {
      {"a new vault, then its key", [&](const VaultFolder& f) { prove(f, "summer 2027"); },
       "summer 2027", ""},
      {"a new vault, then a mistyped key", [&](const VaultFolder& f) { prove(f, "summer 2027"); },
       "summer 2O27", "is not this vault's passphrase (it does not match vault.check"},
      {"a vault of plain snapshots only",
       [](const VaultFolder& f) {
         TempDir scratch;
         keep(f, scratch, "plain", nullptr);
       },
       "summer 2027", ""},
      {"an earlier vault, its key",
       [](const VaultFolder& f) {
         keep_earlier(f, key_of(f, "summer 2027"), "old", "snap_store_shop_example_1");
       },
       "summer 2027", ""},
      {"an earlier vault, another key",
       [](const VaultFolder& f) {
         keep_earlier(f, key_of(f, "summer 2027"), "old", "snap_store_shop_example_1");
       },
       "summer 2O27", "(snapshot snap_store_shop_example_1 was sealed with another)"},
      {"bound snapshots whose check was removed",
       [&](const VaultFolder& f) {
         // The order matters: the key is proven, a bound snapshot is kept, and only then is the
         // check removed. The bound snapshot left behind is what shows that a check once existed.
         prove(f, "summer 2027");
         TempDir scratch;
         const VaultKey key = key_of(f, "summer 2027");
         keep(f, scratch, "new", &key);
         fs::remove(f.path() + "/vault.check");
       },
       "summer 2027", "its vault.check is missing"},
      {"a check with a line added",
       [&](const VaultFolder& f) {
         prove(f, "summer 2027");
         std::string text = read_bytes(f.path() + "/vault.check");
         // The new line goes in before the "mac " line and the old mac stays, so it no longer fits
         // the text above it. The key is right, and it must still be refused.
         text.insert(text.find("mac "), "earlier snap_store_x_1 00\n");
         write_bytes(f.path() + "/vault.check", text);
       },
       "summer 2027", "it does not match vault.check"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir scratch;
    // Each row has a vault of its own, since proving a key writes into the folder.
    const VaultFolder folder = VaultFolder::open(scratch.path() + "/vault").value();
    row.setup(folder);
    const std::string fault = fault_of(folder.prove_key(key_of(folder, row.passphrase)));
    if (row.fault.empty()) {
      EXPECT_EQ(fault, "");
      // Once proven, the vault has a check that holds under the key and under no other.
      const std::string check = folder.check_text().value().value_or("");
      EXPECT_TRUE(read_vault_check(check, key_of(folder, row.passphrase)));
      EXPECT_FALSE(read_vault_check(check, key_of(folder, row.passphrase + "!")));
      // The check lies in the vault as readable text, so the passphrase must not appear in it.
      EXPECT_EQ(check.find(row.passphrase), std::string::npos);
    } else {
      EXPECT_NE(fault.find(row.fault), std::string::npos) << fault;
    }
  }
}

TEST(VaultFolderTest, AnEarlierVaultsSnapshotsAreListedInItsCheck) {
  TempDir scratch;
  const VaultFolder folder = VaultFolder::open(scratch.path() + "/vault").value();
  const VaultKey key = key_of(folder, "summer 2027");
  const StoreSnapshot old = keep_earlier(folder, key, "old", "snap_store_shop_example_1");
  keep(folder, scratch, "plain", nullptr);
  // Comes after both snapshots are in the folder, because proving the key is what writes the list.
  // Only the earlier sealed file is expected there, not the plain one.
  ASSERT_EQ(fault_of(folder.prove_key(key)), "");
  const auto listed = read_vault_check(folder.check_text().value().value(), key);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value(), (std::vector<EarlierSnapshot>{{old.snapshot_id, old.sha256_hash}}));
}

// Without its check an earlier file would pass under any name: a vault that sealed files in
// the bound format and has no check lost it, and opens nothing until it is back.
TEST(VaultFolderTest, AVaultThatLostItsCheckOpensNothingSealed) {
  TempDir scratch;
  const VaultFolder folder = VaultFolder::open(scratch.path() + "/vault").value();
  const VaultKey key = key_of(folder, "summer 2027");
  ASSERT_EQ(fault_of(folder.prove_key(key)), "");
  const StoreSnapshot bound = keep(folder, scratch, "bound", &key);
  // Put in after the key was proven, so the check does not list it. Its key is right all the same,
  // and only the list can give it away.
  const StoreSnapshot planted = keep_earlier(folder, key, "old", "snap_store_shop_example_9");
  const std::string check = read_bytes(folder.path() + "/vault.check");
  fs::remove(folder.path() + "/vault.check");
  for (const StoreSnapshot& receipt : {bound, planted}) {
    SCOPED_TRACE(receipt.snapshot_id);
    const int out = empty_file(scratch);
    // Both faults name the bound snapshot, even when the planted one is asked for: it is the
    // evidence that the vault had a check.
    EXPECT_NE(fault_of(folder.unseal(receipt, std::string("summer 2027"), out))
                  .find("has lost its vault.check (snapshot " + bound.snapshot_id),
              std::string::npos);
    ::close(out);
  }
  // With the same bytes back, the bound snapshot opens again, and the planted one is now refused
  // for its own reason.
  write_bytes(folder.path() + "/vault.check", check);
  const int out = empty_file(scratch);
  EXPECT_EQ(fault_of(folder.unseal(bound, std::string("summer 2027"), out)), "");
  EXPECT_NE(fault_of(folder.unseal(planted, std::string("summer 2027"), out))
                .find("does not list it under this id and hash"),
            std::string::npos);
  ::close(out);
}

TEST(VaultFolderTest, UnsealRefusesSwappedAndPlantedSnapshots) {
  TempDir scratch;
  const VaultFolder folder = VaultFolder::open(scratch.path() + "/vault").value();
  const VaultKey key = key_of(folder, "summer 2027");
  ASSERT_EQ(fault_of(folder.prove_key(key)), "");
  // Taken while the vault holds no snapshots, so it lists no earlier files.
  const std::string check = folder.check_text().value().value();
  const std::string older_plain = pattern_bytes(3000);
  const std::string newer_plain = pattern_bytes(4000);
  const StoreSnapshot older = keep(folder, scratch, older_plain, &key);
  StoreSnapshot newer;
  {
    const int in = file_with(scratch, newer_plain);
    StoreSnapshot counts = counted("shop.example");
    // Nine orders instead of the 3 that counted() sets, which is why the keep() helper cannot be
    // used here.
    counts.total_orders_backed_up = 9;
    newer = folder.keep(in, counts, &key).value();
    ::close(in);
  }
  const StoreSnapshot plain = keep(folder, scratch, older_plain, nullptr);
  const std::string older_bytes = read_bytes(older.location);
  const std::string newer_bytes = read_bytes(newer.location);
  const std::string plain_bytes = read_bytes(plain.location);
  const std::string earlier_bytes = sealed_earlier(key, older_plain);

  // A receipt whose size and hash are those of `bytes`, as one who swaps files writes it.
  const auto for_bytes = [](StoreSnapshot receipt, const std::string& bytes) {
    // The receipt is passed by value, so the original stays as it was. As size and hash now fit
    // the file, a refusal has to come from something other than those two comparisons.
    receipt.archive_size_bytes = bytes.size();
    receipt.sha256_hash = sha256_hex(bytes);
    return receipt;
  };
  // Only the id differs. Size and hash still fit the older file, so the mismatch has to be found
  // in what the file says about itself.
  StoreSnapshot older_renamed = older;
  older_renamed.snapshot_id = newer.snapshot_id;
  StoreSnapshot counts_raised = newer;
  counts_raised.total_orders_backed_up = 10;
  std::string binding_edited = newer_bytes;
  // The binding can be read in the sealed file, so it can be edited there. The replacement is also
  // 12 characters long and shifts nothing, and the receipt below is given the same domain. File
  // and receipt then agree, which leaves the authentication of chunk 0 to notice.
  binding_edited.replace(binding_edited.find("shop.example"), 12, "shop.exampla");
  StoreSnapshot edited_receipt = for_bytes(newer, binding_edited);
  edited_receipt.store_domain = "shop.exampla";
  // The receipt still says encrypted, while the bytes are plain.
  StoreSnapshot plain_as_sealed = for_bytes(newer, plain_bytes);
  StoreSnapshot earlier = for_bytes(older, earlier_bytes);
  // Lists the earlier file under the older snapshot's id. The same bytes under the newer id must
  // be refused even with this list, because id and hash have to match together.
  const std::string listing_earlier =
      make_vault_check(key, {{earlier.snapshot_id, earlier.sha256_hash}});
  // Made with the same salt but another passphrase, so it is a well-formed check that this vault's
  // key does not fit.
  const std::string other_check = make_vault_check(key_of(folder, "winter 2027"), {});

  const std::optional<std::string> pass = "summer 2027";
  struct Row {
    std::string name;
    StoreSnapshot receipt;
    std::string bytes;
    std::optional<std::string> passphrase;
    std::optional<std::string> check;
    std::string fault;  // part of the message; empty: opens to `opens_to`
    std::string opens_to;
  };
  // The three rows with a plain copy differ only in passphrase and check. It opens when the vault
  // has neither, and is refused once there is a check, whether or not a passphrase is given. The
  // earlier file likewise opens when its check lists it or when there is no check at all.
  const std::vector<Row> rows = {
      {"the newer as kept", newer, newer_bytes, pass, check, "", newer_plain},
      {"the older file under the newer id", for_bytes(newer, older_bytes), older_bytes, pass, check,
       "it is not the snapshot its receipt names: it was sealed as snapshot " + older.snapshot_id +
           " of shop.example",
       ""},
      {"the older receipt renamed", older_renamed, older_bytes, pass, check,
       "it is not the snapshot its receipt names", ""},
      {"counts raised in the receipt", counts_raised, newer_bytes, pass, check,
       "its receipt says snapshot " + newer.snapshot_id, ""},
      {"the binding rewritten in the file", edited_receipt, binding_edited, pass, check,
       "chunk 0 fails its authentication", ""},
      {"a plain copy, with the key", plain, plain_bytes, pass, check, "plain (unencrypted) copy",
       ""},
      {"a plain copy in a vault with a check", plain, plain_bytes, std::nullopt, check,
       "plain (unencrypted) copy", ""},
      {"a plain copy in a vault never given a key", plain, plain_bytes, std::nullopt, std::nullopt,
       "", older_plain},
      {"a plain file under a sealed receipt", plain_as_sealed, plain_bytes, pass, check,
       "not an encrypted file", ""},
      {"an earlier file its check does not list", earlier, earlier_bytes, pass, check,
       "does not list it under this id and hash", ""},
      {"an earlier file under another id", for_bytes(newer, earlier_bytes), earlier_bytes, pass,
       listing_earlier, "does not list it under this id and hash", ""},
      {"an earlier file its check lists", earlier, earlier_bytes, pass, listing_earlier, "",
       older_plain},
      {"an earlier file in a vault with no check", earlier, earlier_bytes, pass, std::nullopt, "",
       older_plain},
      {"another vault's check", newer, newer_bytes, pass, other_check,
       "it was not sealed for this vault", ""},
      {"a mistyped key", newer, newer_bytes, "summer 2O27", check, "wrong key", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int in = file_with(scratch, row.bytes);
    const int out = empty_file(scratch);
    // Works on descriptors and the text of a check, not on a folder, so a row can combine a file,
    // a receipt and a check that never belonged together.
    const std::string fault =
        fault_of(unseal_file(in, row.receipt, row.passphrase, out, row.check));
    if (row.fault.empty()) {
      EXPECT_EQ(fault, "");
      EXPECT_EQ(contents(out), row.opens_to);
    } else {
      EXPECT_NE(fault.find(row.fault), std::string::npos) << fault;
      // A refusal must leave the output empty. Each file here is a single chunk, so no earlier
      // chunk could already have been written.
      EXPECT_EQ(contents(out), "");
    }
    ::close(in);
    ::close(out);
  }
}

}  // namespace
}  // namespace vantorell

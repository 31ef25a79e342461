// The sealed file format and the vault folder: what is written, what is refused when read
// back, and how ids and retention behave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vault/sealed_file.h"
#include "vault/vault_folder.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string,
// not as an error.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the caller opens it again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An open file holding `bytes`, removed when closed.
int file_with(const TempDir& dir, const std::string& bytes) {
  // The name can be reused at once because it is unlinked as soon as the file is open: an input
  // and an output made one after the other are separate files.
  const std::string path = dir.path() + "/input";
  write_bytes(path, bytes);
  // Opening read-write lets the same helper supply both inputs and outputs. The new descriptor
  // starts at offset 0, and the caller must close it.
  const int fd = ::open(path.c_str(), O_RDWR);
  ::unlink(path.c_str());
  return fd;
}

int empty_file(const TempDir& dir) { return file_with(dir, ""); }

// Reads from the start whatever the current offset is, since the code that wrote to the descriptor
// has left it at the end.
std::string contents(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536, so chunks begin differently:
  // byte 0 is 7, while byte 65536 is 19. A swapped or repeated chunk therefore shows in the
  // comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

const VaultKey& test_key() {
  // Derived on first use and then shared by the tests. The passphrase matters elsewhere: the
  // folder tests unseal with the same "correct horse".
  static const VaultKey key = *VaultKey::derive("correct horse", VaultSalt{1, 2, 3});
  return key;
}

std::string sealed(const TempDir& dir, const std::string& plain) {
  const int in = file_with(dir, plain);
  const int out = empty_file(dir);
  // An empty result means success; otherwise it holds the message.
  EXPECT_EQ(seal_file(in, out, test_key()), std::nullopt);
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
  // Opening without a fault is not enough. Wrong output is turned into a fault as well, so an
  // empty result means that the file opened and that the bytes match.
  if (!fault && contents(out) != plain) fault = "opened to other bytes";
  ::close(in);
  ::close(out);
  return fault;
}

// Sizes around the 64 KiB chunk, where a reader could lose or repeat the last chunk.
TEST(SealedFileTest, RoundTripsEverySizeAroundTheChunk) {
  TempDir dir;
  // No data, a single byte, one byte short of a chunk, exactly one chunk, one byte more, and three
  // chunks with 5 bytes left over.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    SCOPED_TRACE(size);
    const std::string plain = pattern_bytes(size);
    const std::string bytes = sealed(dir, plain);
    // The first 64 plain bytes must not appear in the sealed file. Below 64 bytes both sides are
    // the same search, because a single byte can turn up by chance and an empty string is found at
    // once.
    EXPECT_EQ(bytes.find(plain.substr(0, 64)), size < 64 ? bytes.find(plain) : std::string::npos);
    EXPECT_EQ(open_fault(dir, bytes, test_key(), plain), std::nullopt);
  }
}

TEST(SealedFileTest, RefusesWrongKeyDamageAndCuts) {
  TempDir dir;
  // Two full chunks and a third of 100 bytes, which gives the messages below their chunk numbers
  // 0, 1 and 2.
  const std::string plain = pattern_bytes(2 * 65536 + 100);
  const std::string bytes = sealed(dir, plain);
  // The header takes 80 bytes and each chunk grows by 17 when sealed, so this file has 80 + 2 *
  // 65553 + 117 = 131303 bytes. The offsets in the rows depend on these sums.
  const std::size_t header = 8 + 16 + 16 + 16 + 24;
  const std::size_t chunk = 65536 + 17;
  const auto flipped = [&](std::size_t at) {
    std::string copy = bytes;
    // Changes a single bit, the smallest damage there can be, in a copy, so that each row starts
    // from the intact file.
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return copy;
  };
  struct Row {
    std::string name;
    std::string bytes;
    std::string fault;  // part of the message
  };
  // Dropping the last chunk leaves two whole chunks that still open, so the missing end has to be
  // noticed by itself. An appended byte becomes part of chunk 2 and breaks it. Swapped chunks are
  // undamaged, yet chunk 0 fails, because a chunk opens only in its own place.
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
    ASSERT_TRUE(fault.has_value());
    EXPECT_NE(fault->find(row.fault), std::string::npos) << *fault;
  }
  // The salt is the one in test_key, so the passphrase alone makes this key different.
  const VaultKey other = *VaultKey::derive("wrong horse", VaultSalt{1, 2, 3});
  const std::optional<std::string> fault = open_fault(dir, bytes, other, plain);
  ASSERT_TRUE(fault.has_value());
  EXPECT_NE(fault->find("wrong key"), std::string::npos) << *fault;
}

StoreSnapshot counted(const std::string& domain) {
  // Four different counts, so that a mix-up between them would show. The id, hash, size and
  // location are left for the folder to fill in.
  StoreSnapshot receipt;
  receipt.store_domain = domain;
  receipt.total_products_backed_up = 4;
  receipt.total_orders_backed_up = 3;
  receipt.total_checkouts_backed_up = 2;
  receipt.total_assessments_backed_up = 1;
  return receipt;
}

StoreSnapshot keep(const VaultFolder& folder, const TempDir& scratch, const std::string& plain,
                   const VaultKey* key, const std::string& domain = "shop.example") {
  const int in = file_with(scratch, plain);
  VaultResult<StoreSnapshot> kept = folder.keep(in, counted(domain), key);
  ::close(in);
  // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void. On
  // failure the caller gets an empty receipt.
  EXPECT_TRUE(kept) << (kept ? "" : kept.error());
  return kept ? kept.value() : StoreSnapshot{};
}

TEST(VaultFolderTest, KeepsFilesWhoseHashAndSizeAreTheReceipts) {
  TempDir scratch;
  // Neither "nested" nor "vault" exists yet, so opening has to create the parent as well.
  const std::string path = scratch.path() + "/nested/vault";
  VaultResult<VaultFolder> folder = VaultFolder::open(path);
  ASSERT_TRUE(folder) << folder.error();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const std::string plain = pattern_bytes(100000);
  // A null key stores the bytes as they are, the other one seals them. The cast gives both list
  // elements the same type.
  for (const VaultKey* key : {static_cast<const VaultKey*>(nullptr), &test_key()}) {
    const StoreSnapshot receipt = keep(folder.value(), scratch, plain, key);
    const std::string stored = read_bytes(receipt.location);
    EXPECT_EQ(receipt.location, path + "/" + receipt.snapshot_id + ".snapshot");
    // Size and hash describe the stored file, not the data that went in, so for a sealed snapshot
    // they can be checked without the key.
    EXPECT_EQ(receipt.archive_size_bytes, stored.size());
    EXPECT_EQ(receipt.sha256_hash, sha256_hex(stored));
    EXPECT_EQ(receipt.encrypted, key != nullptr);
    EXPECT_EQ(stored == plain, key == nullptr);
    EXPECT_EQ(receipt.total_products_backed_up, 4u);
    // The receipt also lies beside the snapshot as JSON under the same id, and must carry the same
    // hash.
    EXPECT_EQ(
        read_snapshot_json(read_bytes(path + "/" + receipt.snapshot_id + ".json"))->sha256_hash,
        receipt.sha256_hash);

    const int out = empty_file(scratch);
    // The passphrase is passed in both rounds; for the unencrypted snapshot it makes no
    // difference.
    const VaultResult<VaultDone> unsealed =
        folder.value().unseal(receipt, std::string("correct horse"), out);
    ASSERT_TRUE(unsealed) << unsealed.error();
    EXPECT_EQ(contents(out), plain);
    ::close(out);
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    // Work files carry the prefix ".tmp-", and none may remain once a snapshot has been kept.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

TEST(VaultFolderTest, UnsealNamesWhatDoesNotMatch) {
  TempDir scratch;
  VaultFolder folder = VaultFolder::open(scratch.path() + "/vault").value();
  const StoreSnapshot plain_one = keep(folder, scratch, pattern_bytes(5000), nullptr);
  const StoreSnapshot sealed_one = keep(folder, scratch, pattern_bytes(5000), &test_key());
  // Success gives an empty string, in which no message is found, so an unexpected success fails
  // the checks below.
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
  // Flipping one bit leaves the size at 5000, so the hash is what has to catch the change.
  bytes[1234] = static_cast<char>(bytes[1234] ^ 0x20);
  write_bytes(plain_one.location, bytes);
  EXPECT_NE(fault(plain_one, std::nullopt).find("SHA-256"), std::string::npos);
  // Without its first 10 bytes the file has 4990. Its hash is wrong too, but the size is what gets
  // reported.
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
  // Each snapshot has a different size, from 10 to 15 bytes, so the hashes differ and a search by
  // hash has one match.
  for (int i = 0; i < 6; ++i) kept.push_back(keep(folder, scratch, pattern_bytes(10 + i), nullptr));
  std::set<std::string> ids;
  for (const StoreSnapshot& s : kept) ids.insert(s.snapshot_id);
  EXPECT_EQ(ids.size(), kept.size());
  // Within one second the first takes the plain id and the next ones _2, _3, ... in order.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const std::string& previous = kept[i - 1].snapshot_id;
    const std::string& id = kept[i].snapshot_id;
    // The fixed part has 24 characters and the seconds 10, so the base is the first 34 characters,
    // without any _2 or _3.
    const std::string base = id.substr(0, std::string("snap_store_shop_example_").size() + 10);
    // When the second has turned over, numbering starts again and the previous id says nothing
    // about this one.
    if (!previous.starts_with(base)) continue;
    // After the plain id comes _2. After an id ending in _2, the text behind the base and its
    // underscore is "2", so _3 is expected.
    const std::string expected =
        base + "_" +
        std::to_string(previous == base ? 2 : std::stoi(previous.substr(base.size() + 1)) + 1);
    EXPECT_EQ(id, expected) << previous;
  }
  for (const StoreSnapshot& s : kept) {
    // The same call takes either an id or a hash, and each must lead back to the same snapshot.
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
  // The sizes run from 0 to 4, so an empty snapshot is kept as well. Several may fall within one
  // second, and the order must then still be that of keeping.
  for (int i = 0; i < 5; ++i)
    ids.push_back(keep(folder, scratch, pattern_bytes(i), nullptr).snapshot_id);
  // Work files and stray receipts are not snapshots.
  write_bytes(path + "/.tmp-1-abc", "half");
  // A readable receipt, but its file name is not the id inside it. If it were counted, ids[0]
  // would be listed twice.
  write_bytes(path + "/other.json", read_bytes(path + "/" + ids[0] + ".json"));

  const auto listed_ids = [&] {
    std::vector<std::string> out;
    // The result is held in a variable so that the vector lives as long as the loop over it.
    const VaultResult<std::vector<StoreSnapshot>> all = folder.list();
    for (const StoreSnapshot& s : all.value()) out.push_back(s.snapshot_id);
    return out;
  };
  std::vector<std::string> listed = listed_ids();
  EXPECT_EQ(listed, std::vector<std::string>(ids.rbegin(), ids.rend()));

  const VaultResult<std::vector<std::string>> removed = folder.remove_beyond(2);
  ASSERT_TRUE(removed);
  // Of five snapshots the newest two, ids[4] and ids[3], stay. The removed ids are reported newest
  // first, like the list.
  EXPECT_EQ(removed.value(), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{ids[4], ids[3]}));
  for (int i = 0; i < 3; ++i) {
    // The snapshot and its receipt must go together.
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
  // A second call must return the stored salt, not make a new one: a key derived from the
  // passphrase changes with the salt.
  EXPECT_EQ(folder.salt().value(), first);
  VaultFolder other = VaultFolder::open(scratch.path() + "/other").value();
  EXPECT_NE(other.salt().value(), first);
  write_bytes(scratch.path() + "/file", "x");
  // A path that is already a regular file cannot become a vault, so opening returns an error.
  EXPECT_FALSE(VaultFolder::open(scratch.path() + "/file"));
}

}  // namespace
}  // namespace vantorell

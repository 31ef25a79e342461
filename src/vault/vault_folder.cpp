/*
 * Stores snapshots as pairs of files in one folder and finds, checks, restores and prunes them.
 * keep fills a work file, flushes it, hashes what it reads back and renames it to its id, then
 * writes, flushes and renames the receipt; list goes by receipts, so a snapshot appears once that
 * second rename is done. find and remove_beyond both build on list and its newest-first order.
 * unseal leads to unseal_file, which restores the store copy. Processes share no lock: exclusive
 * creation, link and a rename that refuses to replace settle who gets a name.
 */
#include "vault/vault_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/hex.h"
#include "base/unique_fd.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotSuffix = ".snapshot";
constexpr std::string_view kReceiptSuffix = ".json";
// The leading dot is what makes list skip work files, and remove_beyond finds stale ones by this
// prefix, so both depend on it.
constexpr std::string_view kWorkPrefix = ".tmp-";
constexpr std::string_view kSaltName = "vault.salt";
// A work file this old belongs to a process that died mid-snapshot.
constexpr auto kStaleWork = std::chrono::hours(24);

std::string errno_text() { return std::strerror(errno); }

// A write may take only part of the bytes: of 65536 it may take 40000, and the next turn sends the
// other 25536. On false, errno still tells why.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A rename is durable only once the folder holding the new name is flushed.
bool sync_folder(const std::string& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Copies `from` (read from its start) to `to`.
bool copy_bytes(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) < 0) return false;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return false;
    }
  }
}

// The process id and 16 random hexadecimal digits keep processes apart, and create_work_file's
// O_EXCL turns a remaining clash into an error.
std::string work_name() {
  std::array<unsigned char, 8> random{};
  randombytes_buf(random.data(), random.size());
  return std::string(kWorkPrefix) + std::to_string(::getpid()) + "-" + lower_hex(random);
}

bool newer_first(const StoreSnapshot& a, const StoreSnapshot& b) {
  // RFC 3339 times of one offset order as texts; the id breaks ties within a second.
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  // Within one second "..._1700000000_2" sorts before "..._1700000000", since a longer text with
  // the same start compares greater.
  return a.snapshot_id > b.snapshot_id;
}

}  // namespace

// The result of unlink is dropped and errno may change, so callers that report an error take its
// text or number first.
void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// Reads through the descriptor's own offset and leaves it at the end of the file, so whoever reads
// next must seek first. The size is the count of bytes hashed, so size and hash describe the same
// read.
VaultResult<std::pair<std::string, std::uint64_t>> sha256_of_file(int fd) {
  using Result = VaultResult<std::pair<std::string, std::uint64_t>>;
  if (::lseek(fd, 0, SEEK_SET) < 0) return Result::fault("cannot read it: " + errno_text());
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Result::fault("SHA-256 is not available");
  }
  std::array<char, 64 * 1024> buffer{};
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result::fault("cannot read it: " + errno_text());
    }
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return Result::fault("SHA-256 is not available");
  }
  return std::pair{lower_hex(std::span(digest.data(), length)), size};
}

VaultResult<VaultFolder> VaultFolder::open(const std::string& path) {
  if (path.empty()) return VaultResult<VaultFolder>::fault("the vault's path is empty");
  std::error_code error;
  const fs::path folder(path);
  if (!fs::exists(folder, error)) {
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
    // EEXIST means that another process made the folder after the exists test; the directory test
    // below still rejects a plain file of that name.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return VaultResult<VaultFolder>::fault("the vault \"" + path +
                                             "\" cannot be created: " + errno_text());
    }
  }
  if (!fs::is_directory(folder, error)) {
    return VaultResult<VaultFolder>::fault("the vault \"" + path + "\" is not a folder");
  }
  // Absolute, so that a receipt says where its snapshot is from any working folder.
  const fs::path absolute = fs::weakly_canonical(fs::absolute(folder, error), error);
  return VaultFolder(error ? path : absolute.string());
}

VaultResult<VaultSalt> VaultFolder::salt() const {
  const std::string salt_path = path_ + "/" + std::string(kSaltName);
  // Two turns are enough for a race. If no salt exists, the first turn makes one; if another
  // process links its salt first, link fails with EEXIST and the second turn reads the winner's. A
  // salt file that exists but cannot be opened takes the same way and ends at the last fault.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const UniqueFd existing(::open(salt_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (existing.get() >= 0) {
      VaultSalt salt{};
      if (::read(existing.get(), salt.data(), salt.size()) != static_cast<ssize_t>(salt.size())) {
        return VaultResult<VaultSalt>::fault("the vault's salt \"" + salt_path + "\" is damaged");
      }
      return salt;
    }
    // Made under a work name and linked into place, so that two processes agree on one salt.
    std::string work_path;
    VaultResult<int> work = create_work_file(work_path);
    if (!work) return VaultResult<VaultSalt>::fault(work.error());
    const UniqueFd fd(work.value());
    const VaultSalt salt = random_vault_salt();
    const bool written =
        write_all(fd.get(),
                  std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size())) &&
        ::fsync(fd.get()) == 0;
    // link refuses an existing name where a plain rename would replace it, so a salt already in
    // use is never overwritten. errno is saved next because remove_file may change it; when the
    // write failed, link is not tried and the saved number is that of the write or the fsync.
    const bool linked = written && ::link(work_path.c_str(), salt_path.c_str()) == 0;
    const int link_errno = errno;
    remove_file(work_path);
    if (linked) {
      sync_folder(path_);
      return salt;
    }
    if (!written || link_errno != EEXIST) {
      return VaultResult<VaultSalt>::fault("the vault's salt cannot be written: " +
                                           std::string(std::strerror(link_errno)));
    }
  }
  return VaultResult<VaultSalt>::fault("the vault's salt cannot be read");
}

VaultResult<int> VaultFolder::create_work_file(std::string& path) const {
  path = path_ + "/" + work_name();
  // O_RDWR because keep reads the same descriptor back for the hash. The descriptor returned is
  // bare, so the caller must own and close it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return VaultResult<int>::fault("cannot write in the vault \"" + path_ + "\": " + errno_text());
  }
  return fd;
}

// The snapshot file gets its final name before the receipt exists, since the receipt is what lists
// it. Up to that rename, fail removes the work file; after it the work name is gone and fail_named
// has to remove the snapshot file instead.
VaultResult<StoreSnapshot> VaultFolder::keep(int copy_fd, StoreSnapshot receipt,
                                             const VaultKey* key) const {
  using Result = VaultResult<StoreSnapshot>;
  std::string work_path;
  VaultResult<int> work = create_work_file(work_path);
  if (!work) return Result::fault(work.error());
  const UniqueFd fd(work.value());
  const auto fail = [&](const std::string& why) {
    remove_file(work_path);
    return Result::fault(why);
  };
  if (key != nullptr) {
    if (std::optional<std::string> failed = seal_file(copy_fd, fd.get(), *key)) {
      return fail("the snapshot was not encrypted: " + *failed);
    }
  } else if (!copy_bytes(copy_fd, fd.get())) {
    return fail("the snapshot was not written: " + errno_text());
  }
  // The flush comes before the rename, so that the final name does not come to stand for bytes
  // that a crash lost.
  if (::fsync(fd.get()) != 0) return fail("the snapshot was not flushed: " + errno_text());
  // The hash of the bytes as they lie in the vault, read back.
  auto hashed = sha256_of_file(fd.get());
  if (!hashed) return fail("the snapshot cannot be read back: " + hashed.error());

  const std::int64_t seconds = unix_seconds_now();
  const std::string base_id = snapshot_id(receipt.store_domain, seconds);
  std::string id;
  // RENAME_NOREPLACE makes the rename itself the test for a free name. With "..._1700000000"
  // taken, EEXIST leads to "..._1700000000_2", then "_3"; any other error, or a clash beyond the
  // 10000th name, gives up.
  for (int n = 1;; ++n) {
    id = n == 1 ? base_id : base_id + "_" + std::to_string(n);
    const std::string final_path = path_ + "/" + id + std::string(kSnapshotSuffix);
    if (::renameat2(AT_FDCWD, work_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) ==
        0) {
      receipt.location = final_path;
      break;
    }
    if (errno != EEXIST || n > 10000) return fail("the snapshot was not named: " + errno_text());
  }
  receipt.snapshot_id = id;
  receipt.archive_size_bytes = hashed.value().second;
  receipt.sha256_hash = hashed.value().first;
  receipt.created_at = format_rfc3339(std::chrono::system_clock::now());
  receipt.encrypted = key != nullptr;

  std::string receipt_work;
  VaultResult<int> receipt_fd = create_work_file(receipt_work);
  const auto fail_named = [&](const std::string& why) {
    remove_file(receipt_work);
    remove_file(receipt.location);
    return Result::fault(why);
  };
  if (!receipt_fd) return fail_named(receipt_fd.error());
  const UniqueFd receipt_file(receipt_fd.value());
  JsonWriter out(JsonLayout::pretty);
  write_snapshot(out, receipt);
  const std::string receipt_path = path_ + "/" + id + std::string(kReceiptSuffix);
  // The tests run in order and stop at the first failure, so errno belongs to the step that
  // failed. The flush again comes before the rename.
  if (!write_all(receipt_file.get(), out.text() + "\n") || ::fsync(receipt_file.get()) != 0 ||
      ::renameat2(AT_FDCWD, receipt_work.c_str(), AT_FDCWD, receipt_path.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return fail_named("the snapshot's receipt was not written: " + errno_text());
  }
  // One flush covers both renames, as both names lie in this folder.
  if (!sync_folder(path_)) {
    return Result::fault("the vault \"" + path_ + "\" was not flushed: " + errno_text());
  }
  return receipt;
}

VaultResult<std::vector<StoreSnapshot>> VaultFolder::list() const {
  using Result = VaultResult<std::vector<StoreSnapshot>>;
  std::error_code error;
  fs::directory_iterator entries(path_, error);
  if (error) return Result::fault("the vault \"" + path_ + "\" cannot be read: " + error.message());
  std::vector<StoreSnapshot> receipts;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || !name.ends_with(kReceiptSuffix)) continue;
    const UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    // A receipt is a few hundred bytes; anything much larger is not one.
    std::string text(16 * 1024, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) == text.size()) continue;
    text.resize(static_cast<std::size_t>(n));
    std::optional<StoreSnapshot> receipt = read_snapshot_json(text);
    // A receipt is trusted for its own name only.
    if (!receipt || name != receipt->snapshot_id + std::string(kReceiptSuffix)) continue;
    // The location is built anew from this folder, so a vault that was moved or renamed still
    // gives paths that fit; the one in the JSON is ignored.
    receipt->location = path_ + "/" + receipt->snapshot_id + std::string(kSnapshotSuffix);
    receipts.push_back(std::move(*receipt));
  }
  std::sort(receipts.begin(), receipts.end(), newer_first);
  return receipts;
}

VaultResult<StoreSnapshot> VaultFolder::find(std::string_view id_or_hash) const {
  VaultResult<std::vector<StoreSnapshot>> all = list();
  if (!all) return VaultResult<StoreSnapshot>::fault(all.error());
  // list is newest first, so when several snapshots share a hash the newest is returned. A
  // shortened hash matches nothing.
  for (StoreSnapshot& receipt : all.value()) {
    if (receipt.snapshot_id == id_or_hash || receipt.sha256_hash == id_or_hash) {
      return std::move(receipt);
    }
  }
  return VaultResult<StoreSnapshot>::fault("no snapshot \"" + std::string(id_or_hash) +
                                           "\" in the vault \"" + path_ + "\"");
}

VaultResult<VaultDone> VaultFolder::unseal(const StoreSnapshot& receipt,
                                           const std::optional<std::string>& passphrase,
                                           int plain_fd) const {
  const std::string file = path_ + "/" + receipt.snapshot_id + std::string(kSnapshotSuffix);
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return VaultResult<VaultDone>::fault("its file \"" + file +
                                         "\" cannot be opened: " + errno_text());
  }
  return unseal_file(fd.get(), receipt, passphrase, plain_fd);
}

// The size and hash checks need no passphrase and come first, so a damaged file is reported as
// such before the costly key derivation, and plain_fd stays untouched until they pass.
VaultResult<VaultDone> unseal_file(int sealed_fd, const StoreSnapshot& receipt,
                                   const std::optional<std::string>& passphrase, int plain_fd) {
  using Result = VaultResult<VaultDone>;
  auto hashed = sha256_of_file(sealed_fd);
  if (!hashed) return Result::fault("its file " + hashed.error());
  if (hashed.value().second != receipt.archive_size_bytes) {
    return Result::fault("its file has " + std::to_string(hashed.value().second) +
                         " bytes, its receipt says " + std::to_string(receipt.archive_size_bytes));
  }
  if (hashed.value().first != receipt.sha256_hash) {
    return Result::fault("its file's SHA-256 is " + hashed.value().first + ", its receipt says " +
                         receipt.sha256_hash);
  }
  if (!receipt.encrypted) {
    if (!copy_bytes(sealed_fd, plain_fd))
      return Result::fault("it cannot be copied: " + errno_text());
    return VaultDone{};
  }
  if (!passphrase) {
    return Result::fault("it is encrypted and VANTORELL_VAULT_KEY is not set");
  }
  // The salt is taken from the file's own header, not from vault.salt, so a file sealed in another
  // vault can be opened here with its passphrase.
  const std::optional<SealedHeader> header = read_sealed_header(sealed_fd);
  if (!header) return Result::fault("its receipt says encrypted, but it is not an encrypted file");
  const std::optional<VaultKey> key = VaultKey::derive(*passphrase, header->salt);
  if (!key) return Result::fault("its key could not be derived (out of memory?)");
  if (std::optional<std::string> failed = open_sealed_file(sealed_fd, plain_fd, *key)) {
    return Result::fault("it cannot be decrypted: " + *failed);
  }
  return VaultDone{};
}

VaultResult<std::vector<std::string>> VaultFolder::remove_beyond(std::size_t keep) const {
  using Result = VaultResult<std::vector<std::string>>;
  VaultResult<std::vector<StoreSnapshot>> all = list();
  if (!all) return Result::fault(all.error());
  std::vector<std::string> removed;
  // With keep 2 and receipts d, c, b, a, the loop removes b and a; keep 0 removes every listed
  // snapshot, and a keep at or above the count none.
  for (std::size_t i = keep; i < all.value().size(); ++i) {
    const std::string& id = all.value()[i].snapshot_id;
    // The receipt goes first: a snapshot is listed only while its file is whole.
    remove_file(path_ + "/" + id + std::string(kReceiptSuffix));
    remove_file(path_ + "/" + id + std::string(kSnapshotSuffix));
    removed.push_back(id);
  }
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_entry& entry : fs::directory_iterator(path_, error)) {
    if (!entry.path().filename().string().starts_with(kWorkPrefix)) continue;
    // A file gone since the listing gives an error here and is skipped. The age runs from the last
    // write, so a work file still being filled stays.
    const auto written = entry.last_write_time(error);
    if (!error && now - written > kStaleWork) remove_file(entry.path().string());
  }
  if (!removed.empty()) sync_folder(path_);
  return removed;
}

}  // namespace vantorell

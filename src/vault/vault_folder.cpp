/*
 * Keeps store snapshots in a folder, each as a .snapshot file with a .json receipt of the same id,
 * and opens them again once they agree with that receipt. New files are written under a work name,
 * flushed, then linked or renamed into place without replacing anything, so that processes sharing
 * the vault do not see half-written ones. With a key, the order is salt, key derivation,
 * prove_key, then keep. For reading, list or find gives the receipt, and unseal passes the file to
 * unseal_file together with the vault's check. Receipts are read from disk at each call.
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

// A snapshot and its receipt share the id and differ in the suffix, which is how list and unseal
// get from one to the other.
constexpr std::string_view kSnapshotSuffix = ".snapshot";
constexpr std::string_view kReceiptSuffix = ".json";
// The leading dot makes list pass over work files; remove_beyond finds the abandoned ones by this
// prefix.
constexpr std::string_view kWorkPrefix = ".tmp-";
constexpr std::string_view kSaltName = "vault.salt";
constexpr std::string_view kCheckName = "vault.check";
// A check lists one line per earlier snapshot: far below this.
constexpr std::size_t kMaxCheckBytes = 1024 * 1024;
// A work file this old belongs to a process that died mid-snapshot.
constexpr auto kStaleWork = std::chrono::hours(24);

std::string errno_text() { return std::strerror(errno); }

// A short write is carried on from where it stopped. On false the file may already hold part of
// the bytes.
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
  // Callers have often moved the offset already: hashing leaves it at the end, and so does an
  // earlier turn of keep's naming loop.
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

// The process id and 8 random bytes, written as 16 hexadecimal digits, keep the work names of
// concurrent calls apart.
std::string work_name() {
  std::array<unsigned char, 8> random{};
  randombytes_buf(random.data(), random.size());
  return std::string(kWorkPrefix) + std::to_string(::getpid()) + "-" + lower_hex(random);
}

// The file's bytes, at most `max` of them; nothing when it is missing, a fault when it cannot
// be read or is longer.
VaultResult<std::optional<std::string>> read_small(const std::string& path, std::size_t max) {
  using Result = VaultResult<std::optional<std::string>>;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file counts as absent. If a permission error did too, prove_key would take a
    // vault with a check for one without.
    if (errno == ENOENT) return std::optional<std::string>();
    return Result::fault("\"" + path + "\" cannot be read: " + errno_text());
  }
  // One byte more than allowed, so that a full buffer proves the file too long. With `max` at 16,
  // a 16-byte file ends at got = 16, and a 17-byte one fills the buffer and is refused.
  std::string text(max + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result::fault("\"" + path + "\" cannot be read: " + errno_text());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == text.size()) return Result::fault("\"" + path + "\" is too long");
  }
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

bool newer_first(const StoreSnapshot& a, const StoreSnapshot& b) {
  // RFC 3339 times of one offset order as texts; the id breaks ties within a second.
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.snapshot_id > b.snapshot_id;
}

}  // namespace

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// Streams the file through a 64 KiB buffer and returns the digest in hexadecimal with the byte
// count. Both come from one pass, so they describe the same bytes. The offset is left at the end
// of the file.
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
    // Missing parents get the default permissions; the vault folder itself is left to the mkdir
    // below, which opens it to its owner alone.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
    // EEXIST is accepted, as another process may have made the folder since the test above. If the
    // name belongs to a plain file instead, the directory test that follows refuses it.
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
  // When the path cannot be resolved, the folder is used under the path as given.
  return VaultFolder(error ? path : absolute.string());
}

// Returns the vault's salt, making it on first use. It must not change afterwards: under another
// salt the same passphrase gives another key, and the snapshots sealed before would no longer
// match it.
VaultResult<VaultSalt> VaultFolder::salt() const {
  const std::string salt_path = path_ + "/" + std::string(kSaltName);
  // The second turn serves a lost race: when link finds the name taken, the loop goes back and
  // reads the salt the other process placed.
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
    // link refuses an existing name where a plain rename would replace it. The bytes were flushed
    // before, so the name does not appear ahead of them.
    const bool linked = written && ::link(work_path.c_str(), salt_path.c_str()) == 0;
    // Saved now because remove_file may change errno. When the write failed, link was not tried
    // and this is the write's own error.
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

VaultResult<std::optional<std::string>> VaultFolder::check_text() const {
  return read_small(path_ + "/" + std::string(kCheckName), kMaxCheckBytes);
}

// Gives the check that unseal passes on to unseal_file. Its absence is accepted as long as no
// version 2 file here carries the vault's own salt; once one does, the absence is a fault.
VaultResult<std::optional<std::string>> VaultFolder::check_to_open() const {
  using Result = VaultResult<std::optional<std::string>>;
  Result check = check_text();
  if (!check || check.value()) return check;
  VaultResult<std::optional<std::string>> salt =
      read_small(path_ + "/" + std::string(kSaltName), kVaultSaltBytes);
  if (!salt) return Result::fault(salt.error());
  if (!salt.value() || salt.value()->size() != kVaultSaltBytes) return check;
  // Files sealed here in the bound format are never there without a check: one gone was
  // removed, and without it an earlier file would pass under any name.
  VaultResult<std::vector<StoreSnapshot>> all = list();
  if (!all) return Result::fault(all.error());
  for (const StoreSnapshot& receipt : all.value()) {
    if (!receipt.encrypted) continue;
    const UniqueFd fd(::open(receipt.location.c_str(), O_RDONLY | O_CLOEXEC));
    const std::optional<SealedHeader> header =
        fd.get() >= 0 ? read_sealed_header(fd.get()) : std::nullopt;
    // A file under another salt was sealed for another vault and says nothing about this one, and
    // a version 1 file may be older than the check.
    if (header && header->version != 1 &&
        std::memcmp(header->salt.data(), salt.value()->data(), kVaultSaltBytes) == 0) {
      return Result::fault("the vault \"" + path_ + "\" has lost its vault.check (snapshot " +
                           receipt.snapshot_id + " was sealed with one): put back a copy of it");
    }
  }
  return check;
}

namespace {

// Writes `bytes` under `name` in the folder unless a file has it; false when one had.
VaultResult<bool> place_new(const VaultFolder& folder, std::string_view name,
                            std::string_view bytes) {
  std::string work_path;
  VaultResult<int> work = folder.create_work_file(work_path);
  if (!work) return VaultResult<bool>::fault(work.error());
  const UniqueFd fd(work.value());
  const std::string final_path = folder.path() + "/" + std::string(name);
  const bool written = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // The whole file appears under its name in one step, or link fails with EEXIST because another
  // process was first.
  const bool linked = written && ::link(work_path.c_str(), final_path.c_str()) == 0;
  const int link_errno = errno;
  remove_file(work_path);
  if (linked) {
    sync_folder(folder.path());
    return true;
  }
  // A taken name is an answer, not a fault: the caller decides whether to read what is there or to
  // leave it.
  if (written && link_errno == EEXIST) return false;
  return VaultResult<bool>::fault("\"" + final_path +
                                  "\" cannot be written: " + std::strerror(link_errno));
}

}  // namespace

// Settles whether `key` is the vault's before anything is sealed with it. An existing check
// decides alone; without one, the encrypted snapshots are examined and a check is written from
// them. A vault with no encrypted snapshot takes the first key offered, as nothing contradicts it.
// The key must have been derived with this vault's salt, since files are matched by key.salt().
VaultResult<VaultDone> VaultFolder::prove_key(const VaultKey& key) const {
  using Result = VaultResult<VaultDone>;
  const std::string check_path = path_ + "/" + std::string(kCheckName);
  // Judges the check found at the start and the one that won the race at the end in the same way.
  const auto against = [&](const std::string& text) -> Result {
    const Fallible<std::vector<EarlierSnapshot>> read = read_vault_check(text, key);
    if (read) return VaultDone{};
    return Result::fault("VANTORELL_VAULT_KEY is not this vault's passphrase (" + read.error() +
                         " in \"" + path_ +
                         "\"); a new passphrase needs a new vault: name another with --vault");
  };
  VaultResult<std::optional<std::string>> existing = check_text();
  if (!existing) return Result::fault(existing.error());
  if (existing.value()) return against(*existing.value());

  // A vault from before checks were kept: the key is the vault's when every encrypted
  // snapshot in it opens with it.
  VaultResult<std::vector<StoreSnapshot>> all = list();
  if (!all) return Result::fault(all.error());
  std::vector<EarlierSnapshot> earlier;
  for (const StoreSnapshot& receipt : all.value()) {
    if (!receipt.encrypted) continue;
    const UniqueFd fd(::open(receipt.location.c_str(), O_RDONLY | O_CLOEXEC));
    const std::optional<SealedHeader> header =
        fd.get() >= 0 ? read_sealed_header(fd.get()) : std::nullopt;
    if (!header) continue;  // damaged or missing: --verify names it; it binds nothing here
    // Another vault's file (copied in, or planted) says nothing of this vault's key; it is
    // never uploaded nor opened here, as its salt is not the vault's.
    if (header->salt != key.salt()) continue;
    if (header->version != 1) {
      return Result::fault("the vault \"" + path_ + "\" has snapshots sealed with a check of " +
                           "their key, but its vault.check is missing: it was removed; put " +
                           "back a copy of it before taking snapshots with a key");
    }
    // The key check in the header is enough to tell, so no chunk has to be decrypted here.
    if (!sealed_with(*header, key)) {
      return Result::fault("VANTORELL_VAULT_KEY is not this vault's passphrase (snapshot " +
                           receipt.snapshot_id + " was sealed with another); a new " +
                           "passphrase needs a new vault: name another with --vault");
    }
    // What reaches this line is a version 1 file under the vault's salt and key. Of three
    // receipts, one plain and one under another salt, the third alone is listed.
    earlier.push_back({receipt.snapshot_id, receipt.sha256_hash});
  }
  VaultResult<bool> placed = place_new(*this, kCheckName, make_vault_check(key, earlier));
  if (!placed) return Result::fault(placed.error());
  if (placed.value()) return VaultDone{};
  // Another process wrote it first.
  VaultResult<std::optional<std::string>> raced = check_text();
  if (!raced || !raced.value()) return Result::fault("\"" + check_path + "\" cannot be read");
  return against(*raced.value());
}

// Gives a vault without a salt the one from the bucket, with its check. True when both were
// placed. False when a file was already there: an existing salt stays and the check is then not
// written.
VaultResult<bool> VaultFolder::adopt_salt(const std::string& salt_bytes,
                                          const std::string& check) const {
  if (salt_bytes.size() != kVaultSaltBytes) {
    return VaultResult<bool>::fault("the bucket's vault.salt is damaged");
  }
  // The salt goes first and decides: a check placed beside a different salt would match no key
  // derived from that salt.
  VaultResult<bool> salt = place_new(*this, kSaltName, salt_bytes);
  if (!salt || !salt.value()) return salt;
  return place_new(*this, kCheckName, check);
}

// The caller owns the returned descriptor and has to rename or remove the file. `path` is set even
// when opening fails, so a cleanup that unlinks it has a name to work with.
VaultResult<int> VaultFolder::create_work_file(std::string& path) const {
  path = path_ + "/" + work_name();
  // O_EXCL turns a name already in use into an error, 0600 keeps other users out, and the file is
  // opened for reading too because keep hashes it through this descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return VaultResult<int>::fault("cannot write in the vault \"" + path_ + "\": " + errno_text());
  }
  return fd;
}

// Stores the bytes of copy_fd as a new snapshot and returns the receipt with its id, time, size,
// hash and location filled in. The domain and counts must be set beforehand, since the binding
// seals them into the file. A null `key` stores a plain copy. The snapshot gets its name first and
// the receipt last, because the receipt is what makes it listed.
VaultResult<StoreSnapshot> VaultFolder::keep(int copy_fd, StoreSnapshot receipt,
                                             const VaultKey* key) const {
  using Result = VaultResult<StoreSnapshot>;
  std::string work_path;
  VaultResult<int> work = create_work_file(work_path);
  if (!work) return Result::fault(work.error());
  const UniqueFd fd(work.value());
  // The message is built before the call, so errno is read before remove_file can change it.
  const auto fail = [&](const std::string& why) {
    remove_file(work_path);
    return Result::fault(why);
  };
  // The id and time are chosen before sealing, as the sealed file binds them; a name taken
  // meanwhile by another process means sealing again under the next one.
  const std::int64_t seconds = unix_seconds_now();
  receipt.created_at = format_rfc3339(std::chrono::system_clock::now());
  receipt.encrypted = key != nullptr;
  const std::string base_id = snapshot_id(receipt.store_domain, seconds);
  // The first try takes the plain id and the next ones append _2, _3 and so on, up to _10000.
  for (int n = 1;; ++n) {
    if (n > 10000) return fail("the snapshot was not named: every id of this second is taken");
    const std::string id = n == 1 ? base_id : base_id + "_" + std::to_string(n);
    const std::string final_path = path_ + "/" + id + std::string(kSnapshotSuffix);
    // Spares sealing a whole file for a name already taken. The rename below still decides, as the
    // name may be taken in between.
    if (::access(final_path.c_str(), F_OK) == 0) continue;
    receipt.snapshot_id = id;
    // Each attempt starts from an empty file: a lost race leaves the previous attempt's bytes and
    // offset behind, and the new bytes would otherwise follow them.
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0) {
      return fail("the snapshot was not written: " + errno_text());
    }
    if (key != nullptr) {
      if (std::optional<std::string> failed =
              seal_file(copy_fd, fd.get(), *key, snapshot_binding(receipt))) {
        return fail("the snapshot was not encrypted: " + *failed);
      }
    } else if (!copy_bytes(copy_fd, fd.get())) {
      return fail("the snapshot was not written: " + errno_text());
    }
    // Flushed before the file gets its name, so that a crash does not leave a named snapshot with
    // bytes missing.
    if (::fsync(fd.get()) != 0) return fail("the snapshot was not flushed: " + errno_text());
    // RENAME_NOREPLACE tests and takes the name in one step. EEXIST sends the loop to the next
    // number, where a plain rename would overwrite another process's snapshot.
    if (::renameat2(AT_FDCWD, work_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) ==
        0) {
      receipt.location = final_path;
      break;
    }
    if (errno != EEXIST) return fail("the snapshot was not named: " + errno_text());
  }
  // The hash of the bytes as they lie in the vault, read back.
  auto hashed = sha256_of_file(fd.get());
  // The descriptor still refers to the file after its rename. With a key, the hash covers the
  // sealed bytes, so unseal_file can check them before it has any key.
  if (!hashed) {
    remove_file(receipt.location);
    return Result::fault("the snapshot cannot be read back: " + hashed.error());
  }
  const std::string& id = receipt.snapshot_id;
  receipt.archive_size_bytes = hashed.value().second;
  receipt.sha256_hash = hashed.value().first;

  std::string receipt_work;
  VaultResult<int> receipt_fd = create_work_file(receipt_work);
  // The snapshot has its final name by now, so a failure has to remove it as well as the receipt's
  // work file; otherwise a snapshot that no receipt lists would stay behind.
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
  // The chain keeps the order write, flush, rename and stops at the first failure, whose errno
  // goes into the message. With the rename the snapshot appears in list.
  if (!write_all(receipt_file.get(), out.text() + "\n") || ::fsync(receipt_file.get()) != 0 ||
      ::renameat2(AT_FDCWD, receipt_work.c_str(), AT_FDCWD, receipt_path.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return fail_named("the snapshot's receipt was not written: " + errno_text());
  }
  if (!sync_folder(path_)) {
    return Result::fault("the vault \"" + path_ + "\" was not flushed: " + errno_text());
  }
  return receipt;
}

// Rebuilds the list from the receipts on disk. A file that cannot be read or is not a receipt is
// passed over, so that it does not hide the others; a folder that cannot be opened is a fault.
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
    // A read that fills all 16384 bytes may have been cut, so it is not parsed. An empty file or a
    // read error gives n <= 0.
    if (n <= 0 || static_cast<std::size_t>(n) == text.size()) continue;
    text.resize(static_cast<std::size_t>(n));
    std::optional<StoreSnapshot> receipt = read_snapshot_json(text);
    // A receipt is trusted for its own name only.
    if (!receipt || name != receipt->snapshot_id + std::string(kReceiptSuffix)) continue;
    // The location written in the receipt is replaced by one built from the folder as it is now,
    // so that a moved vault still finds its files.
    receipt->location = path_ + "/" + receipt->snapshot_id + std::string(kSnapshotSuffix);
    receipts.push_back(std::move(*receipt));
  }
  std::sort(receipts.begin(), receipts.end(), newer_first);
  return receipts;
}

// The list is newest first, so when several receipts share a hash the newest of them is returned.
VaultResult<StoreSnapshot> VaultFolder::find(std::string_view id_or_hash) const {
  VaultResult<std::vector<StoreSnapshot>> all = list();
  if (!all) return VaultResult<StoreSnapshot>::fault(all.error());
  for (StoreSnapshot& receipt : all.value()) {
    if (receipt.snapshot_id == id_or_hash || receipt.sha256_hash == id_or_hash) {
      return std::move(receipt);
    }
  }
  return VaultResult<StoreSnapshot>::fault("no snapshot \"" + std::string(id_or_hash) +
                                           "\" in the vault \"" + path_ + "\"");
}

// The file is found by the receipt's id inside this folder, not by its location. One descriptor
// serves all the steps, so the bytes hashed and the bytes decrypted come from the same open file.
VaultResult<VaultDone> VaultFolder::unseal(const StoreSnapshot& receipt,
                                           const std::optional<std::string>& passphrase,
                                           int plain_fd) const {
  const std::string file = path_ + "/" + receipt.snapshot_id + std::string(kSnapshotSuffix);
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return VaultResult<VaultDone>::fault("its file \"" + file +
                                         "\" cannot be opened: " + errno_text());
  }
  // check_to_open rather than check_text, so that a removed check stops the opening instead of
  // passing for a vault that had none.
  VaultResult<std::optional<std::string>> check = check_to_open();
  if (!check) return VaultResult<VaultDone>::fault(check.error());
  return unseal_file(fd.get(), receipt, passphrase, plain_fd, check.value());
}

// The text sealed into a version 2 header and compared in full on opening, so a change of wording
// or order would refuse files sealed before. Hash and size are left out, as they are known only
// after sealing. Counts of 12, 3, 0 and 0 without an export end in "12 products, 3 orders, 0
// checkouts, 0 assessments, no Shopify products"; an export of nothing would say "0" instead of
// "no".
std::string snapshot_binding(const StoreSnapshot& receipt) {
  const auto count = [](std::uint64_t n) { return std::to_string(n); };
  const std::optional<std::uint64_t>& shopify = receipt.total_shopify_products_backed_up;
  return "snapshot " + receipt.snapshot_id + " of " + receipt.store_domain + " taken " +
         receipt.created_at + ": " + count(receipt.total_products_backed_up) + " products, " +
         count(receipt.total_orders_backed_up) + " orders, " +
         count(receipt.total_checkouts_backed_up) + " checkouts, " +
         count(receipt.total_assessments_backed_up) + " assessments, " +
         (shopify ? count(*shopify) : std::string("no")) + " Shopify products";
}

// Nothing reaches plain_fd until size, hash, key, vault check and binding have been compared, with
// the cheap tests ahead of the costly key derivation. Decryption then writes chunk by chunk, so
// the caller must drop what plain_fd holds when a fault comes back.
VaultResult<VaultDone> unseal_file(int sealed_fd, const StoreSnapshot& receipt,
                                   const std::optional<std::string>& passphrase, int plain_fd,
                                   const std::optional<std::string>& vault_check) {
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
    // A passphrase or a check means that the vault is an encrypted one, where a plain copy is
    // unexpected and carries no proof of where it came from.
    if (passphrase || vault_check) {
      return Result::fault(
          "it is a plain (unencrypted) copy, and this vault's snapshots are encrypted: refused");
    }
    if (!copy_bytes(sealed_fd, plain_fd))
      return Result::fault("it cannot be copied: " + errno_text());
    return VaultDone{};
  }
  if (!passphrase) {
    return Result::fault("it is encrypted and VANTORELL_VAULT_KEY is not set");
  }
  const std::optional<SealedHeader> header = read_sealed_header(sealed_fd);
  if (!header) return Result::fault("its receipt says encrypted, but it is not an encrypted file");
  // Derived with the salt in the file, not the vault's. Whether the two belong together is settled
  // by the MAC of the vault's check below.
  const std::optional<VaultKey> key = VaultKey::derive(*passphrase, header->salt);
  if (!key) return Result::fault("its key could not be derived (out of memory?)");
  if (!sealed_with(*header, *key)) {
    return Result::fault(
        "it cannot be decrypted: wrong key: VANTORELL_VAULT_KEY is not the passphrase it was "
        "encrypted with");
  }
  std::optional<std::vector<EarlierSnapshot>> earlier;
  if (vault_check) {
    // The same passphrase under another vault's salt gives another key: it opens that vault's file
    // but fails this MAC.
    Fallible<std::vector<EarlierSnapshot>> read = read_vault_check(*vault_check, *key);
    if (!read) {
      return Result::fault("it was not sealed for this vault: its key opens it, but " +
                           read.error() + " (another vault's salt, or a changed check)");
    }
    earlier = std::move(read.value());
  }
  if (header->version == 1) {
    // The earlier format binds nothing: trusted only as the vault's check lists it, so that an
    // old file cannot pass for a newer snapshot.
    const EarlierSnapshot self{receipt.snapshot_id, receipt.sha256_hash};
    // Id and hash must match as a pair: a listed file copied under a new id keeps its hash, but
    // the pair is not in the list.
    if (earlier && std::find(earlier->begin(), earlier->end(), self) == earlier->end()) {
      return Result::fault(
          "it is sealed in the earlier format, which does not bind its id and counts, and the "
          "vault's check does not list it under this id and hash: refused (an older snapshot "
          "under another name?)");
    }
  } else if (const std::string bound = snapshot_binding(receipt); header->binding != bound) {
    return Result::fault("it is not the snapshot its receipt names: it was sealed as " +
                         header->binding + "; its receipt says " + bound);
  }
  // Up to here a version 2 binding was compared as clear text. Opening proves it, since the first
  // chunk authenticates the header it stands in.
  if (std::optional<std::string> failed = open_sealed_file(sealed_fd, plain_fd, *key)) {
    return Result::fault("it cannot be decrypted: " + *failed);
  }
  return VaultDone{};
}

// Removes all but the `keep` newest snapshots and returns the ids removed. With 5 listed and
// `keep` at 3, indexes 3 and 4 go, the two oldest; 0 removes all, and a number at or above the
// count removes none. Abandoned work files are swept in either case.
VaultResult<std::vector<std::string>> VaultFolder::remove_beyond(std::size_t keep) const {
  using Result = VaultResult<std::vector<std::string>>;
  VaultResult<std::vector<StoreSnapshot>> all = list();
  if (!all) return Result::fault(all.error());
  std::vector<std::string> removed;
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
    const auto written = entry.last_write_time(error);
    // A younger work file may belong to a snapshot being taken right now. When its time cannot be
    // read, for instance because it has just been renamed, it is left alone.
    if (!error && now - written > kStaleWork) remove_file(entry.path().string());
  }
  // Flushes the removals to disk; with nothing removed from the list there is no need to.
  if (!removed.empty()) sync_folder(path_);
  return removed;
}

}  // namespace vantorell

#include "engine/store_snapshots.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/hex.h"

namespace vantorell {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::string_view kCopyInfix = ".snapshot-copy-";

// Copies left by a snapshot killed midway: a day old, no snapshot can still be writing them.
void remove_stale_copies(const std::string& store_path) {
  const std::filesystem::path store(store_path);
  const std::string prefix = store.filename().string() + std::string(kCopyInfix);
  std::error_code error;
  const std::filesystem::path folder = store.has_parent_path() ? store.parent_path() : ".";
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    const auto written = entry.last_write_time(error);
    if (!error && now - written > std::chrono::hours(24)) remove_file(entry.path().string());
  }
}

std::string counts_differ(const StoreSnapshot& receipt, const StoreCounts& counts) {
  const auto one = [](const char* what, std::uint64_t said, std::uint64_t found) {
    return std::string(what) + " " + std::to_string(found) + " (its receipt says " +
           std::to_string(said) + ")";
  };
  if (receipt.total_products_backed_up != counts.products)
    return one("products", receipt.total_products_backed_up, counts.products);
  if (receipt.total_orders_backed_up != counts.orders)
    return one("orders", receipt.total_orders_backed_up, counts.orders);
  if (receipt.total_checkouts_backed_up != counts.checkouts)
    return one("checkouts", receipt.total_checkouts_backed_up, counts.checkouts);
  if (receipt.total_assessments_backed_up != counts.assessments)
    return one("assessments", receipt.total_assessments_backed_up, counts.assessments);
  return {};
}

// Unseals the snapshot into `work_path` (already created, open as `work_fd`) and checks it.
VaultResult<StoreSnapshot> unseal_and_check(const VaultFolder& folder, std::string_view id_or_hash,
                                            const std::optional<std::string>& passphrase,
                                            int work_fd, const std::string& work_path) {
  using Result = VaultResult<StoreSnapshot>;
  VaultResult<StoreSnapshot> found = folder.find(id_or_hash);
  if (!found) return found;
  const StoreSnapshot& receipt = found.value();
  const auto fault = [&](const std::string& why) {
    return Result::fault("snapshot " + receipt.snapshot_id + ": " + why);
  };
  VaultResult<VaultDone> unsealed = folder.unseal(receipt, passphrase, work_fd);
  if (!unsealed) return fault(unsealed.error());
  if (::fsync(work_fd) != 0) return fault(std::string("cannot flush it: ") + std::strerror(errno));
  const StoreResult<StoreCounts> checked = check_store_copy(work_path);
  if (!checked) return fault(checked.failure().reason);
  const std::string differ = counts_differ(receipt, checked.value());
  if (!differ.empty()) return fault("it holds " + differ);
  return found;
}

}  // namespace

std::string default_vault_path(const std::string& store_path) {
  const std::filesystem::path parent = std::filesystem::path(store_path).parent_path();
  return (parent.empty() ? std::filesystem::path("vault") : parent / "vault").string();
}

std::string vaulted_status(const std::string& where, bool encrypted) {
  return "STORE VAULTED TO " + where +
         (encrypted ? " (ENCRYPTED)" : " (NOT ENCRYPTED: set VANTORELL_VAULT_KEY to encrypt)");
}

VaultResult<VaultSettings> prepare_vault(const std::string& store_path,
                                         const std::string& vault_path,
                                         const std::optional<std::string>& passphrase,
                                         std::size_t keep) {
  using Result = VaultResult<VaultSettings>;
  VaultResult<VaultFolder> folder = VaultFolder::open(vault_path);
  if (!folder) return Result::fault(folder.error());
  std::optional<VaultKey> key;
  if (passphrase) {
    VaultResult<VaultSalt> salt = folder.value().salt();
    if (!salt) return Result::fault(salt.error());
    key = VaultKey::derive(*passphrase, salt.value());
    if (!key) return Result::fault("the vault key could not be derived (out of memory?)");
  }
  return VaultSettings{.store_path = store_path,
                       .folder = std::move(folder.value()),
                       .key = std::move(key),
                       .keep = keep};
}

VaultResult<StoreSnapshot> snapshot_store(const VaultSettings& settings, std::string_view domain) {
  using Result = VaultResult<StoreSnapshot>;
  // The unsealed copy is made beside the store, whose bytes it holds anyway, never in the
  // vault, which may be copied off the machine and must hold sealed files only.
  remove_stale_copies(settings.store_path);
  std::array<unsigned char, 8> random{};
  randombytes_buf(random.data(), random.size());
  const std::string copy_path = settings.store_path + std::string(kCopyInfix) + lower_hex(random);
  // Made empty first, readable by its owner only like the store; VACUUM INTO fills an empty
  // file.
  const Fd copy_fd(::open(copy_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (copy_fd.get() < 0) {
    return Result::fault("cannot write \"" + copy_path + "\": " + std::strerror(errno));
  }
  const StoreResult<StoreCounts> copied = copy_store(settings.store_path, copy_path);
  if (!copied) {
    remove_file(copy_path);
    return Result::fault(copied.failure().reason);
  }
  StoreSnapshot receipt;
  receipt.store_domain = std::string(domain);
  receipt.total_products_backed_up = copied.value().products;
  receipt.total_orders_backed_up = copied.value().orders;
  receipt.total_checkouts_backed_up = copied.value().checkouts;
  receipt.total_assessments_backed_up = copied.value().assessments;
  VaultResult<StoreSnapshot> kept = settings.folder.keep(
      copy_fd.get(), std::move(receipt), settings.key ? &*settings.key : nullptr);
  remove_file(copy_path);
  if (!kept) return kept;
  kept.value().status = vaulted_status(settings.folder.path(), kept.value().encrypted);
  // Thinning is housekeeping: the snapshot is kept whether or not it succeeds.
  settings.folder.remove_beyond(settings.keep);
  return kept;
}

VaultResult<StoreSnapshot> verify_snapshot(const VaultFolder& folder, std::string_view id_or_hash,
                                           const std::optional<std::string>& passphrase) {
  std::string work_path;
  VaultResult<int> work = folder.create_work_file(work_path);
  if (!work) return VaultResult<StoreSnapshot>::fault(work.error());
  const Fd work_fd(work.value());
  VaultResult<StoreSnapshot> checked =
      unseal_and_check(folder, id_or_hash, passphrase, work_fd.get(), work_path);
  remove_file(work_path);
  return checked;
}

VaultResult<StoreSnapshot> restore_snapshot(const VaultFolder& folder,
                                            std::string_view id_or_hash,
                                            const std::optional<std::string>& passphrase,
                                            const std::string& new_path) {
  using Result = VaultResult<StoreSnapshot>;
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(new_path, error))) {
    return Result::fault("\"" + new_path + "\" exists: a snapshot is restored to a new file only");
  }
  std::array<unsigned char, 8> random{};
  randombytes_buf(random.data(), random.size());
  // Beside the new path, so that it is linked into place on the same file system.
  const std::string work_path = new_path + ".restoring-" + lower_hex(random);
  const Fd work_fd(::open(work_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (work_fd.get() < 0) {
    return Result::fault("cannot write \"" + work_path + "\": " + std::strerror(errno));
  }
  VaultResult<StoreSnapshot> checked =
      unseal_and_check(folder, id_or_hash, passphrase, work_fd.get(), work_path);
  if (!checked) {
    remove_file(work_path);
    return checked;
  }
  // link() fails rather than replace a file that appeared meanwhile.
  const int linked = ::link(work_path.c_str(), new_path.c_str());
  const int link_errno = errno;
  remove_file(work_path);
  if (linked != 0) {
    return Result::fault("cannot create \"" + new_path + "\": " + std::strerror(link_errno));
  }
  const std::filesystem::path parent = std::filesystem::path(new_path).parent_path();
  const Fd folder_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY));
  if (folder_fd.get() >= 0) ::fsync(folder_fd.get());
  return checked;
}

}  // namespace vantorell

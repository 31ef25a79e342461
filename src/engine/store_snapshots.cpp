/*
 * Copies a live store into a sealed snapshot, sends it to a bucket when one is set, and later
 * unseals it to verify, use or restore it. Taking one runs from a private copy beside the store,
 * through the vault folder, to the upload and the thinning of old snapshots. Reading one back
 * takes the same path for folder and bucket: a source supplies the sealed file and the vault's
 * check, and the unsealed store is compared with its receipt before anyone gets it. Preparing the
 * vault must come first, since it settles the salt, derives the key and proves it against what the
 * folder and bucket already hold. In a bucket the receipt is what makes a snapshot count, so it is
 * written last and removed first.
 */
#include "engine/store_snapshots.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/hex.h"
#include "base/unique_fd.h"

namespace vantorell {
namespace {

// Joins the store's file name to a random suffix. snapshot_store builds names with it and
// remove_stale_copies finds leftovers by it, so both must use the same text.
constexpr std::string_view kCopyInfix = ".snapshot-copy-";

// Copies left by a snapshot killed midway: a day old, no snapshot can still be writing them.
void remove_stale_copies(const std::string& store_path) {
  const std::filesystem::path store(store_path);
  const std::string prefix = store.filename().string() + std::string(kCopyInfix);
  std::error_code error;
  // A bare file name has no parent path, and its copies then lie in the current folder.
  const std::filesystem::path folder = store.has_parent_path() ? store.parent_path() : ".";
  const auto now = std::filesystem::file_time_type::clock::now();
  // With the error code, a folder that cannot be opened yields an empty range, so a failed cleanup
  // does not stop the snapshot.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    const auto written = entry.last_write_time(error);
    // A copy whose age cannot be read is left alone, since it may belong to a snapshot still
    // running.
    if (!error && now - written > std::chrono::hours(24)) remove_file(entry.path().string());
  }
}

// Names the first count that differs, or returns an empty text when all agree. A receipt saying 12
// products against a copy holding 11 gives "products 11 (its receipt says 12)".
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
  // A receipt without this count stands for zero, so a snapshot taken without an export must hold
  // no exported products.
  if (receipt.total_shopify_products_backed_up.value_or(0) != counts.shopify_products) {
    return one("Shopify products", receipt.total_shopify_products_backed_up.value_or(0),
               counts.shopify_products);
  }
  return {};
}

// Checks the snapshot file at `sealed_fd` against `receipt`, unseals it into `work_path`
// (already created, open as `work_fd`) and checks the store copy.
VaultResult<StoreSnapshot> check_unsealed(const StoreSnapshot& receipt, int sealed_fd,
                                          const std::optional<std::string>& passphrase,
                                          const std::optional<std::string>& vault_check,
                                          int work_fd, const std::string& work_path) {
  using Result = VaultResult<StoreSnapshot>;
  const auto fault = [&](const std::string& why) {
    return Result::fault("snapshot " + receipt.snapshot_id + ": " + why);
  };
  // Unsealing comes first and its fault ends the check, so a file that does not unseal is never
  // read as a store.
  VaultResult<VaultDone> unsealed =
      unseal_file(sealed_fd, receipt, passphrase, work_fd, vault_check);
  if (!unsealed) return fault(unsealed.error());
  // The bytes reach the disk before the copy is checked and, in a restore, before the file is
  // given its final name.
  if (::fsync(work_fd) != 0) return fault(std::string("cannot flush it: ") + std::strerror(errno));
  const StoreResult<StoreCounts> checked = check_store_copy(work_path);
  if (!checked) return fault(checked.failure().reason);
  const std::string differ = counts_differ(receipt, checked.value());
  if (!differ.empty()) return fault("it holds " + differ);
  return receipt;
}

// Where a snapshot's sealed file is read from: the folder's file, or a download; and the
// text of that vault's check, when it has one.
struct SealedSource {
  // The descriptor returned belongs to the caller, which must close it. The sources built below
  // capture their folder or bucket by reference, so that object has to outlive the source.
  std::function<VaultResult<int>(const StoreSnapshot&)> open;
  // An empty optional means the vault has no check; a fault means it could not be asked.
  std::function<VaultResult<std::optional<std::string>>()> check;
};

// Takes the outcome of the search as it came, so callers can pass a failed search straight in and
// get its fault back.
VaultResult<StoreSnapshot> unseal_and_check(const VaultResult<StoreSnapshot>& found,
                                            const SealedSource& source,
                                            const std::optional<std::string>& passphrase,
                                            int work_fd, const std::string& work_path) {
  if (!found) return found;
  // Asked before the sealed file is opened: for a bucket, a check that cannot be read then costs
  // no download.
  const VaultResult<std::optional<std::string>> check = source.check();
  if (!check) return VaultResult<StoreSnapshot>::fault(check.error());
  const auto& open_sealed = source.open;
  VaultResult<int> sealed = open_sealed(found.value());
  if (!sealed) {
    return VaultResult<StoreSnapshot>::fault("snapshot " + found.value().snapshot_id + ": " +
                                             sealed.error());
  }
  // Takes over the descriptor from the source and closes it on each return below.
  const UniqueFd sealed_fd(sealed.value());
  return check_unsealed(found.value(), sealed_fd.get(), passphrase, check.value(), work_fd,
                        work_path);
}

SealedSource folder_source(const VaultFolder& folder) {
  SealedSource source;
  source.check = [&folder] { return folder.check_to_open(); };
  source.open = [&folder](const StoreSnapshot& receipt) -> VaultResult<int> {
    // Built from the folder and the id rather than from the receipt's location, so the file read
    // is the one in this folder.
    const std::string file = folder.path() + "/" + receipt.snapshot_id + ".snapshot";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return VaultResult<int>::fault("its file \"" + file +
                                     "\" cannot be opened: " + std::strerror(errno));
    }
    return fd;
  };
  return source;
}

constexpr std::string_view kSaltName = "vault.salt";
constexpr std::string_view kCheckName = "vault.check";

// A bucket's salt and check, each nothing when the bucket lacks it.
struct RemoteVaultFiles {
  std::optional<std::string> salt;
  std::optional<std::string> check;
};

// Lists the keys before fetching, so that an absent file leaves its field empty while a failed
// fetch is a fault. Callers depend on that difference: a bucket without a check may be given one,
// a bucket that did not answer may not.
VaultResult<RemoteVaultFiles> remote_vault_files(const RemoteVault& remote) {
  using Result = VaultResult<RemoteVaultFiles>;
  const S3Result<std::vector<std::string>> keys =
      remote.client.list_keys(remote.prefix.empty() ? "" : remote.prefix + "/");
  if (!keys) return Result::fault(keys.error());
  RemoteVaultFiles files;
  // Pairs each name with the field it fills, so both files go through the same lookup and fetch.
  for (const auto& [name, into] : {std::pair{kSaltName, &files.salt}, {kCheckName, &files.check}}) {
    const std::string key = remote.key_of(std::string(name));
    if (std::find(keys.value().begin(), keys.value().end(), key) == keys.value().end()) continue;
    S3Result<std::string> text = remote.client.get_text(key, 1024 * 1024);
    if (!text) return Result::fault(text.error());
    *into = std::move(text.value());
  }
  return files;
}

// A private file in the system's temporary folder, unlinked at once: it vanishes with its
// descriptor, whatever happens to the process.
VaultResult<int> anonymous_file() {
  // Held in a string of its own because mkstemp writes the real name over the X's, and unlink
  // needs that name.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorell-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return VaultResult<int>::fault(std::string("no work file: ") + std::strerror(errno));
  ::unlink(pattern.c_str());
  return fd;
}

SealedSource remote_source(const RemoteVault& remote) {
  SealedSource source;
  // Lists the bucket anew at each call and keeps only the check. The salt is fetched along with it
  // and dropped.
  source.check = [&remote]() -> VaultResult<std::optional<std::string>> {
    VaultResult<RemoteVaultFiles> files = remote_vault_files(remote);
    if (!files) return VaultResult<std::optional<std::string>>::fault(files.error());
    return std::move(files.value().check);
  };
  source.open = [&remote](const StoreSnapshot& receipt) -> VaultResult<int> {
    VaultResult<int> file = anonymous_file();
    if (!file) return file;
    // One byte more than the receipt says, so that a longer object is seen as longer.
    const S3Result<S3Done> got =
        remote.client.get_file(remote.key_of(receipt.snapshot_id + ".snapshot"), file.value(),
                               receipt.archive_size_bytes + 1);
    // The descriptor is still a plain number here, with no owner to close it, so the failing path
    // closes it by hand.
    if (!got) {
      ::close(file.value());
      return VaultResult<int>::fault(got.error());
    }
    return file;
  };
  return source;
}

// Accepts either the id or the full hash, and the first match wins. `where` only serves the
// message.
VaultResult<StoreSnapshot> find_in(const std::vector<StoreSnapshot>& all,
                                   std::string_view id_or_hash, const std::string& where) {
  for (const StoreSnapshot& receipt : all) {
    if (receipt.snapshot_id == id_or_hash || receipt.sha256_hash == id_or_hash) return receipt;
  }
  return VaultResult<StoreSnapshot>::fault("no snapshot \"" + std::string(id_or_hash) +
                                           "\" in the vault \"" + where + "\"");
}

// The default for verify_from, when the snapshot is to be checked and nothing more.
void no_use(const std::string&) {}

// Unseals into a work file, checks it, lends its path to `use` and deletes it. The path is good
// only during that call, so `use` must finish with the file before it returns.
VaultResult<StoreSnapshot> verify_from(const VaultResult<StoreSnapshot>& found,
                                       const SealedSource& source,
                                       const std::optional<std::string>& passphrase,
                                       const VaultFolder* work_folder,
                                       FunctionRef<void(const std::string&)> use = no_use) {
  std::string work_path;
  // A placeholder that both branches below replace.
  VaultResult<int> work = VaultResult<int>::fault("no work file");
  if (work_folder != nullptr) {
    // Fills in work_path as well as returning the descriptor; the other branch has to set the path
    // itself.
    work = work_folder->create_work_file(work_path);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorell-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    work = fd >= 0 ? VaultResult<int>(fd)
                   : VaultResult<int>::fault(std::string("no work file: ") + std::strerror(errno));
    work_path = pattern;
  }
  if (!work) return VaultResult<StoreSnapshot>::fault(work.error());
  const UniqueFd work_fd(work.value());
  VaultResult<StoreSnapshot> checked =
      unseal_and_check(found, source, passphrase, work_fd.get(), work_path);
  // Runs only on a copy that unsealed and matched its receipt, so `use` never sees a half-written
  // store.
  if (checked) use(work_path);
  // Done whether or not the check passed, since the work file holds the store unsealed.
  remove_file(work_path);
  return checked;
}

// The snapshot is unsealed and checked under a temporary name, and new_path comes into being only
// when that succeeded. A failure on the way leaves nothing at new_path.
VaultResult<StoreSnapshot> restore_from(const VaultResult<StoreSnapshot>& found,
                                        const SealedSource& source,
                                        const std::optional<std::string>& passphrase,
                                        const std::string& new_path) {
  using Result = VaultResult<StoreSnapshot>;
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link counts as existing even when its
  // target is gone.
  if (std::filesystem::exists(std::filesystem::symlink_status(new_path, error))) {
    return Result::fault("\"" + new_path + "\" exists: a snapshot is restored to a new file only");
  }
  std::array<unsigned char, 8> random{};
  randombytes_buf(random.data(), random.size());
  // Beside the new path, so that it is linked into place on the same file system.
  const std::string work_path = new_path + ".restoring-" + lower_hex(random);
  // O_EXCL refuses a name already taken, and mode 0600 keeps the unsealed store readable by its
  // owner only.
  const UniqueFd work_fd(::open(work_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (work_fd.get() < 0) {
    return Result::fault("cannot write \"" + work_path + "\": " + std::strerror(errno));
  }
  VaultResult<StoreSnapshot> checked =
      unseal_and_check(found, source, passphrase, work_fd.get(), work_path);
  if (!checked) {
    remove_file(work_path);
    return checked;
  }
  // link() fails rather than replace a file that appeared meanwhile.
  const int linked = ::link(work_path.c_str(), new_path.c_str());
  // Saved at once, because remove_file below may change errno before the message is made.
  const int link_errno = errno;
  // After a successful link the file has two names, and this drops the temporary one. After a
  // failed link it was the only name, so the unsealed copy goes.
  remove_file(work_path);
  if (linked != 0) {
    return Result::fault("cannot create \"" + new_path + "\": " + std::strerror(link_errno));
  }
  const std::filesystem::path parent = std::filesystem::path(new_path).parent_path();
  const UniqueFd folder_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY));
  // Writes the folder entry to disk, so the new name outlasts a crash. It is best effort: the
  // restored file is already complete and stays if this fails.
  if (folder_fd.get() >= 0) ::fsync(folder_fd.get());
  return checked;
}

// Uploads a kept snapshot and then its receipt, which names where it now is.
VaultResult<StoreSnapshot> upload(const RemoteVault& remote, StoreSnapshot receipt) {
  using Result = VaultResult<StoreSnapshot>;
  // Kept apart because receipt.location is overwritten further down, while a fault after that must
  // still name the local file.
  const std::string local = receipt.location;
  const auto not_uploaded = [&](const std::string& why) {
    return Result::fault("snapshot " + receipt.snapshot_id + " is kept in \"" + local +
                         "\" but was not uploaded to " + remote.url + ": " + why);
  };
  const UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return not_uploaded(std::strerror(errno));
  const std::string key = remote.key_of(receipt.snapshot_id + ".snapshot");
  // The sealed file goes up before its receipt. list_remote goes by receipts, so an upload broken
  // off in between is not listed, and upload_pending sends it again while it is among the newest.
  const S3Result<S3Done> put =
      remote.client.put_file(key, fd.get(), receipt.archive_size_bytes, receipt.sha256_hash);
  if (!put) return not_uploaded(put.error());
  // The service checked the bytes against x-amz-content-sha256; the size is asked back.
  const S3Result<std::uint64_t> size = remote.client.head_size(key);
  if (!size) return not_uploaded(size.error());
  if (size.value() != receipt.archive_size_bytes) {
    return not_uploaded("the object has " + std::to_string(size.value()) + " bytes, not " +
                        std::to_string(receipt.archive_size_bytes));
  }
  // `receipt` is this function's own copy, so these changes go into the uploaded receipt and the
  // returned one; the caller's receipt keeps its local location.
  receipt.location = remote.url + "/" + receipt.snapshot_id + ".snapshot";
  receipt.status = vaulted_status(remote.url, receipt.encrypted);
  JsonWriter out(JsonLayout::pretty);
  write_snapshot(out, receipt);
  const S3Result<S3Done> put_receipt =
      remote.client.put_text(remote.key_of(receipt.snapshot_id + ".json"), out.text() + "\n");
  if (!put_receipt) return not_uploaded(put_receipt.error());
  return receipt;
}

}  // namespace

// "/data/shop.db" gives "/data/vault", and a bare "shop.db" gives "vault" in the current folder.
std::string default_vault_path(const std::string& store_path) {
  const std::filesystem::path parent = std::filesystem::path(store_path).parent_path();
  return (parent.empty() ? std::filesystem::path("vault") : parent / "vault").string();
}

// `where` is a folder path or a bucket's address and is printed as it stands. The text becomes the
// status of a receipt, so it must tell whether that snapshot was really encrypted, not whether a
// key is set now.
std::string vaulted_status(const std::string& where, bool encrypted) {
  return "STORE VAULTED TO " + where +
         (encrypted ? " (ENCRYPTED)" : " (NOT ENCRYPTED: set VANTORELL_VAULT_KEY to encrypt)");
}

namespace {

// The bucket's salt and check are the vault's, as the folder's are: a bucket with another
// salt than the folder's, or a check the key does not match, is refused; a bucket without a
// check is given one listing its encrypted snapshots, all sealed before checks were kept.
VaultResult<VaultDone> prove_bucket(const VaultSalt& salt, const RemoteVault& remote,
                                    const VaultKey& key, const RemoteVaultFiles& files) {
  using Result = VaultResult<VaultDone>;
  // The salt is stored as raw bytes, so the object can be compared with this string directly,
  // length included.
  const std::string salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  if (files.check && !files.salt) {
    return Result::fault(remote.url + " has a vault.check but no vault.salt: it is damaged");
  }
  // A bucket with no salt passes here and is given this one below.
  if (files.salt && *files.salt != salt_bytes) {
    return Result::fault("the vault folder and " + remote.url + " have different salts: seal " +
                         "into a new folder, which takes the bucket's, or name another bucket " +
                         "prefix");
  }
  if (files.check) {
    // Reading the check with the key is the proof: it succeeds only for the key that matches. The
    // list it returns is not needed here.
    const Fallible<std::vector<EarlierSnapshot>> read = read_vault_check(*files.check, key);
    if (read) return VaultDone{};
    return Result::fault("VANTORELL_VAULT_KEY is not the passphrase of the vault " + remote.url +
                         " (" + read.error() + " there); a new passphrase needs a new vault: " +
                         "name another bucket prefix");
  }
  // Reached only when the bucket has no check. A listing that fails ends the matter, since a check
  // made from it would leave out snapshots sealed earlier.
  const VaultResult<std::vector<StoreSnapshot>> listed = list_remote(remote);
  if (!listed) return Result::fault(listed.error());
  std::vector<EarlierSnapshot> earlier;
  for (const StoreSnapshot& receipt : listed.value()) {
    // Plain snapshots are left out, as no key was used on them.
    if (receipt.encrypted) earlier.push_back({receipt.snapshot_id, receipt.sha256_hash});
  }
  // The salt first: a check is never there without its salt.
  if (!files.salt) {
    const S3Result<S3Done> put =
        remote.client.put_text(remote.key_of(std::string(kSaltName)), salt_bytes);
    if (!put) return Result::fault(put.error());
  }
  // If this fails after the salt went up, the next call finds a matching salt and no check, comes
  // down the same path and writes only the check.
  const S3Result<S3Done> put = remote.client.put_text(remote.key_of(std::string(kCheckName)),
                                                      make_vault_check(key, earlier));
  if (!put) return Result::fault(put.error());
  return VaultDone{};
}

// Before anything goes up with a key: the bucket asked again, as it may have changed (or
// been out of reach when the vault was prepared).
VaultResult<VaultDone> bucket_takes(const VaultSettings& settings) {
  // Without a key there is nothing to prove, and without a bucket nothing to ask.
  if (!settings.key || !settings.remote) return VaultDone{};
  const VaultResult<RemoteVaultFiles> files = remote_vault_files(*settings.remote);
  if (!files) return VaultResult<VaultDone>::fault(files.error());
  return prove_bucket(settings.key->salt(), *settings.remote, *settings.key, files.value());
}

}  // namespace

// The order of the steps is fixed: the salt must be settled before the key is derived from it, and
// the key must exist before folder or bucket can prove it. Without a passphrase all of this is
// skipped, the settings carry no key and the bucket is not contacted.
VaultResult<VaultSettings> prepare_vault(const std::string& store_path,
                                         const std::string& vault_path,
                                         const std::optional<std::string>& passphrase,
                                         std::size_t keep, std::optional<RemoteVault> remote) {
  using Result = VaultResult<VaultSettings>;
  VaultResult<VaultFolder> folder = VaultFolder::open(vault_path);
  if (!folder) return Result::fault(folder.error());
  std::optional<VaultKey> key;
  if (passphrase) {
    // A bucket out of reach is no reason not to start: the uploader asks it again before
    // sending anything (bucket_takes).
    std::optional<RemoteVaultFiles> bucket;
    // On failure `bucket` stays empty, which skips each bucket step below and leaves the proof to
    // the folder alone.
    if (remote) {
      VaultResult<RemoteVaultFiles> files = remote_vault_files(*remote);
      if (files) bucket = std::move(files.value());
    }
    // Done before salt() is read, so that a key derived for this folder can also open what the
    // bucket holds. Both files are needed, since adopt_salt is given the check along with the
    // salt.
    if (bucket && bucket->salt && bucket->check) {
      VaultResult<bool> adopted = folder.value().adopt_salt(*bucket->salt, *bucket->check);
      if (!adopted) return Result::fault(adopted.error());
    }
    VaultResult<VaultSalt> salt = folder.value().salt();
    if (!salt) return Result::fault(salt.error());
    key = VaultKey::derive(*passphrase, salt.value());
    if (!key) return Result::fault("the vault key could not be derived (out of memory?)");
    // The bucket's check, when it has one, is asked first, so that the fault names it; a
    // bucket is given a check only once the folder has proven the key.
    if (bucket && bucket->check) {
      // With a check present, prove_bucket only compares and writes nothing to the bucket.
      VaultResult<VaultDone> proven = prove_bucket(salt.value(), *remote, *key, *bucket);
      if (!proven) return Result::fault(proven.error());
    }
    VaultResult<VaultDone> proven = folder.value().prove_key(*key);
    if (!proven) return Result::fault(proven.error());
    // The other half of the pair: here prove_bucket writes the missing check, and the salt too if
    // the bucket has none. Only one of the two calls runs for a given bucket.
    if (bucket && !bucket->check) {
      proven = prove_bucket(salt.value(), *remote, *key, *bucket);
      if (!proven) return Result::fault(proven.error());
    }
  }
  return VaultSettings{.store_path = store_path,
                       .folder = std::move(folder.value()),
                       .key = std::move(key),
                       .keep = keep,
                       .remote = std::move(remote)};
}

namespace {

// Drops the snapshots beyond the newest `keep`. The listing is newest first, so with keep at 3 and
// five listed, positions 3 and 4 go. If the listing fails nothing is removed, and the next
// thinning makes up for it.
void thin_remote(const VaultSettings& settings) {
  if (const auto listed = list_remote(*settings.remote)) {
    // Receipt first: a snapshot is listed only while its file is whole.
    for (std::size_t i = settings.keep; i < listed.value().size(); ++i) {
      const std::string& id = listed.value()[i].snapshot_id;
      // The sealed file goes only once its receipt is gone. Were the receipt left behind alone,
      // the listing would show a snapshot that cannot be opened.
      if (settings.remote->client.remove(settings.remote->key_of(id + ".json"))) {
        settings.remote->client.remove(settings.remote->key_of(id + ".snapshot"));
      }
    }
  }
}

}  // namespace

namespace {

// Why a kept snapshot must not leave the machine: with a key, only files sealed with it go.
std::optional<std::string> upload_refusal(const VaultSettings& settings,
                                          const StoreSnapshot& receipt) {
  // An empty result means the snapshot may go; without a key, plain snapshots may go too.
  if (!settings.key) return std::nullopt;
  if (!receipt.encrypted) {
    return "snapshot " + receipt.snapshot_id +
           " is a plain (unencrypted) copy, kept before VANTORELL_VAULT_KEY was set";
  }
  // The receipt's word is not enough: the file's own header must read as sealed and must match the
  // key in use.
  const UniqueFd fd(::open(receipt.location.c_str(), O_RDONLY | O_CLOEXEC));
  const std::optional<SealedHeader> header =
      fd.get() >= 0 ? read_sealed_header(fd.get()) : std::nullopt;
  if (!header) return "snapshot " + receipt.snapshot_id + " is not an encrypted file";
  if (!sealed_with(*header, *settings.key)) {
    return "snapshot " + receipt.snapshot_id + " was sealed with another passphrase";
  }
  return std::nullopt;
}

}  // namespace

// Sends what the bucket lacks among the newest local snapshots. A refused snapshot is noted and
// passed over, while a failed upload ends the round. What went up before the failure is listed
// next time and so is not sent twice.
VaultResult<UploadRound> upload_pending(const VaultSettings& settings) {
  using Result = VaultResult<UploadRound>;
  if (!settings.remote) return UploadRound{};
  const VaultResult<std::vector<StoreSnapshot>> local = settings.folder.list();
  if (!local) return Result::fault(local.error());
  const VaultResult<std::vector<StoreSnapshot>> remote = list_remote(*settings.remote);
  if (!remote) return Result::fault(remote.error());
  UploadRound round;
  // Asked before the first upload, so nothing is sent to a bucket that belongs to another key or
  // salt.
  if (const VaultResult<VaultDone> takes = bucket_takes(settings); !takes) {
    return Result::fault(takes.error());
  }
  // Older ones are not sent, because thin_remote would remove them again. With keep at 3 and five
  // local snapshots, positions 2, 1 and 0 are looked at.
  const std::size_t newest = std::min(settings.keep, local.value().size());
  // Counts down from the oldest of these to the newest. Testing before the decrement lets the
  // unsigned index stop at zero without wrapping, and an empty folder runs no turn at all.
  for (std::size_t i = newest; i-- > 0;) {
    const StoreSnapshot& receipt = local.value()[i];
    const bool there =
        std::any_of(remote.value().begin(), remote.value().end(), [&](const StoreSnapshot& r) {
          // Id and hash must both match, so an object listed under the same id with another hash
          // does not count as uploaded.
          return r.snapshot_id == receipt.snapshot_id && r.sha256_hash == receipt.sha256_hash;
        });
    if (there) continue;
    if (std::optional<std::string> refused = upload_refusal(settings, receipt)) {
      round.refused.push_back(std::move(*refused));
      continue;
    }
    VaultResult<StoreSnapshot> done = upload(*settings.remote, receipt);
    if (!done) return Result::fault(done.error());
    ++round.uploaded;
  }
  // A round that added nothing cannot have pushed the bucket over its limit, so the extra listing
  // is spared.
  if (round.uploaded > 0) thin_remote(settings);
  return round;
}

// The snapshot counts as kept once folder.keep succeeds. Faults before that leave nothing in the
// vault; faults after it concern the upload only, and their text says where the local snapshot
// lies.
VaultResult<StoreSnapshot> snapshot_store(const VaultSettings& settings, std::string_view domain,
                                          RemoteUpload upload_mode,
                                          const ShopifyExportRows* shopify) {
  using Result = VaultResult<StoreSnapshot>;
  // The unsealed copy is made beside the store, whose bytes it holds anyway, never in the
  // vault, which may be copied off the machine and must hold sealed files only.
  remove_stale_copies(settings.store_path);
  std::array<unsigned char, 8> random{};
  randombytes_buf(random.data(), random.size());
  // For a store "shop.db" the name is "shop.db.snapshot-copy-" and 16 hex digits, so two snapshots
  // running at once do not share a file.
  const std::string copy_path = settings.store_path + std::string(kCopyInfix) + lower_hex(random);
  // Made empty first, readable by its owner only like the store; VACUUM INTO fills an empty
  // file.
  const UniqueFd copy_fd(::open(copy_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (copy_fd.get() < 0) {
    return Result::fault("cannot write \"" + copy_path + "\": " + std::strerror(errno));
  }
  StoreResult<StoreCounts> copied = copy_store(settings.store_path, copy_path);
  // Added before the copy is sealed and hashed, so that the receipt's hash covers it.
  if (copied && shopify != nullptr) copied = add_shopify_export(copy_path, *shopify);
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
  // Set only when an export was given, so an export with no products is recorded as zero and
  // differs from no export at all.
  if (shopify != nullptr)
    receipt.total_shopify_products_backed_up = copied.value().shopify_products;
  // A null key asks for a plain snapshot. The pointer refers into `settings`, which outlives the
  // call.
  VaultResult<StoreSnapshot> kept = settings.folder.keep(copy_fd.get(), std::move(receipt),
                                                         settings.key ? &*settings.key : nullptr);
  // Removed before the result is looked at, so the unsealed copy goes on failure as well as on
  // success.
  remove_file(copy_path);
  if (!kept) return kept;
  kept.value().status = vaulted_status(settings.folder.path(), kept.value().encrypted);
  // Thinning is housekeeping: the snapshot is kept whether or not it succeeds.
  settings.folder.remove_beyond(settings.keep);
  if (!settings.remote) return kept;
  // Returns before any network call. The new status goes to the caller only, and the snapshot
  // waits in the folder for upload_pending.
  if (upload_mode == RemoteUpload::later) {
    kept.value().status = "KEPT IN " + settings.folder.path() +
                          (kept.value().encrypted ? " (ENCRYPTED)" : " (NOT ENCRYPTED)") +
                          "; UPLOAD TO " + settings.remote->url + " QUEUED";
    return kept;
  }
  if (const VaultResult<VaultDone> takes = bucket_takes(settings); !takes) {
    return Result::fault("snapshot " + kept.value().snapshot_id + " is kept in \"" +
                         kept.value().location + "\" but was not uploaded to " +
                         settings.remote->url + ": " + takes.error());
  }
  VaultResult<StoreSnapshot> uploaded = upload(*settings.remote, std::move(kept.value()));
  if (!uploaded) return uploaded;
  // Runs only after a successful upload, so a failing one never costs the bucket an old snapshot.
  thin_remote(settings);
  return uploaded;
}

VaultResult<StoreSnapshot> verify_snapshot(const VaultFolder& folder, std::string_view id_or_hash,
                                           const std::optional<std::string>& passphrase) {
  // The folder serves twice: as the source of the sealed file and as the place for the work file.
  return verify_from(folder.find(id_or_hash), folder_source(folder), passphrase, &folder);
}

VaultResult<StoreSnapshot> use_snapshot_copy(const VaultFolder& folder, std::string_view id_or_hash,
                                             const std::optional<std::string>& passphrase,
                                             FunctionRef<void(const std::string&)> use) {
  // The same path as verify_snapshot, with `use` called on the checked copy before it is deleted.
  // When the check fails, `use` is not called and the fault is returned.
  return verify_from(folder.find(id_or_hash), folder_source(folder), passphrase, &folder, use);
}

VaultResult<StoreSnapshot> restore_snapshot(const VaultFolder& folder, std::string_view id_or_hash,
                                            const std::optional<std::string>& passphrase,
                                            const std::string& new_path) {
  // No work folder is passed: restore_from writes beside new_path, because a hard link cannot
  // cross file systems.
  return restore_from(folder.find(id_or_hash), folder_source(folder), passphrase, new_path);
}

// Builds the listing from the receipts alone, so a sealed file without one does not appear. Each
// receipt is fetched by itself, which makes the cost grow with the number of snapshots.
VaultResult<std::vector<StoreSnapshot>> list_remote(const RemoteVault& remote) {
  using Result = VaultResult<std::vector<StoreSnapshot>>;
  const S3Result<std::vector<std::string>> keys =
      remote.client.list_keys(remote.prefix.empty() ? "" : remote.prefix + "/");
  if (!keys) return Result::fault(keys.error());
  std::vector<StoreSnapshot> receipts;
  for (const std::string& key : keys.value()) {
    if (!key.ends_with(".json")) continue;
    // A receipt is a few hundred bytes; a larger object is not one.
    const S3Result<std::string> text = remote.client.get_text(key, 16 * 1024);
    // One failed fetch fails the whole listing. A shorter list would make thin_remote miscount and
    // upload_pending send snapshots again.
    if (!text) return Result::fault(text.error());
    std::optional<StoreSnapshot> receipt = read_snapshot_json(text.value());
    // The key must be the one this receipt would be stored under, so unrelated JSON and receipts
    // copied to another name are passed over.
    if (!receipt || remote.key_of(receipt->snapshot_id + ".json") != key) continue;
    // Set from the bucket as it is addressed now, whatever location the stored text gives.
    receipt->location = remote.url + "/" + receipt->snapshot_id + ".snapshot";
    receipts.push_back(std::move(*receipt));
  }
  std::sort(receipts.begin(), receipts.end(), [](const StoreSnapshot& a, const StoreSnapshot& b) {
    // Newest first, with the id settling equal times, so the order is the same at each listing.
    // thin_remote relies on it to choose what to remove.
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.snapshot_id > b.snapshot_id;
  });
  return receipts;
}

namespace {

// Goes through the full listing even for an id, since a hash can only be found by reading the
// receipts.
VaultResult<StoreSnapshot> find_remote(const RemoteVault& remote, std::string_view id_or_hash) {
  const VaultResult<std::vector<StoreSnapshot>> all = list_remote(remote);
  if (!all) return VaultResult<StoreSnapshot>::fault(all.error());
  return find_in(all.value(), id_or_hash, remote.url);
}

}  // namespace

VaultResult<StoreSnapshot> verify_remote(const RemoteVault& remote, std::string_view id_or_hash,
                                         const std::optional<std::string>& passphrase) {
  // There is no vault folder here, so the null makes verify_from put its work file in the system's
  // temporary folder. The download goes to a second file there.
  return verify_from(find_remote(remote, id_or_hash), remote_source(remote), passphrase, nullptr);
}

VaultResult<StoreSnapshot> restore_remote(const RemoteVault& remote, std::string_view id_or_hash,
                                          const std::optional<std::string>& passphrase,
                                          const std::string& new_path) {
  // Only the sealed download passes through the temporary folder; the unsealed store is written
  // beside new_path, as in a restore from the folder.
  return restore_from(find_remote(remote, id_or_hash), remote_source(remote), passphrase, new_path);
}

}  // namespace vantorell

// Snapshots of a store file kept in a vault folder: taken while the store is in use, sealed
// with a passphrase when one is given, listed, verified, restored and thinned. Snapshots::create
// calls snapshot_store when it has a vault; the commands call the rest.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "outside/s3_client.h"
#include "store/store_copy.h"
#include "vault/vault_folder.h"

namespace vantorell {

// A vault in object storage: the snapshots and their receipts under one prefix.
struct RemoteVault {
  S3Client client;
  std::string prefix;  // without a trailing "/"; may be empty
  std::string url;     // "s3://bucket/prefix", for receipts

  std::string key_of(const std::string& name) const {
    return prefix.empty() ? name : prefix + "/" + name;
  }
};

// Constant once made; shared by every snapshot of a process.
struct VaultSettings {
  std::string store_path;       // the store file the snapshots copy
  VaultFolder folder;           // with a remote vault, where each snapshot is sealed before upload
  std::optional<VaultKey> key;  // nothing: kept unencrypted
  std::size_t keep = kDefaultKeptSnapshots;
  std::optional<RemoteVault> remote;
};

// The vault's folder when none is named: "vault" beside the store file.
std::string default_vault_path(const std::string& store_path);

// Opens (creating) the vault folder and, with a passphrase, derives its key from the vault's
// salt: once, here, so that a snapshot never waits for it; and proves the key is the
// vault's (VaultFolder::prove_key), and with `remote` the bucket's too: the bucket keeps its
// salt and check as the folder does (vault.salt, vault.check under the prefix), a folder
// without a salt takes the bucket's, and a bucket without a check gets one. A passphrase
// that is not the vault's is a fault saying so: a new passphrase needs a new vault.
VaultResult<VaultSettings> prepare_vault(const std::string& store_path,
                                         const std::string& vault_path,
                                         const std::optional<std::string>& passphrase,
                                         std::size_t keep,
                                         std::optional<RemoteVault> remote = std::nullopt);

// Copies the store (consistently, while it is written), keeps the copy in the vault as the
// newest snapshot of `domain`, then removes the oldest beyond settings.keep. With a remote
// vault the sealed file is uploaded, its size checked with the service, then its receipt;
// only then does the receipt say it is vaulted there (a failed upload is a fault naming the
// local copy). Returns the receipt, its status line saying where it went and whether it is
// encrypted.
// With RemoteUpload::later the upload is left to upload_pending: the receipt says the
// snapshot is kept in the folder and its upload queued.
// With `shopify`, Shopify's exported catalogue is added to the copy before it is sealed, and
// the receipt counts its products.
enum class RemoteUpload { now, later };
VaultResult<StoreSnapshot> snapshot_store(const VaultSettings& settings, std::string_view domain,
                                          RemoteUpload upload = RemoteUpload::now,
                                          const ShopifyExportRows* shopify = nullptr);

// Uploads the folder's newest snapshots (at most settings.keep) that the remote vault lacks,
// oldest of them first, then thins the bucket. With a key, a snapshot not sealed with it (a
// plain copy kept before the key was set, one sealed with another passphrase) is never
// uploaded: it is named in `refused`, with why. Returns what was done, or the first fault
// (those before it stay uploaded).
struct UploadRound {
  std::size_t uploaded = 0;
  std::vector<std::string> refused;  // "snapshot <id> is ..."
};
VaultResult<UploadRound> upload_pending(const VaultSettings& settings);

// Rehashes the snapshot (an id or a full hash), decrypts it, checks the store copy's
// integrity and compares its counts with the receipt. Returns the receipt when all hold,
// else the first fault.
VaultResult<StoreSnapshot> verify_snapshot(const VaultFolder& folder, std::string_view id_or_hash,
                                           const std::optional<std::string>& passphrase);

// Checks the snapshot as verify_snapshot does, then hands the path of its checked, decrypted
// copy (a work file in the vault folder, removed once `use` returns) to `use`.
VaultResult<StoreSnapshot> use_snapshot_copy(const VaultFolder& folder, std::string_view id_or_hash,
                                             const std::optional<std::string>& passphrase,
                                             FunctionRef<void(const std::string&)> use);

// Writes the store the snapshot holds to `new_path`, after the checks of verify_snapshot;
// never over an existing file (the path is claimed only when the copy is whole and checked).
VaultResult<StoreSnapshot> restore_snapshot(const VaultFolder& folder, std::string_view id_or_hash,
                                            const std::optional<std::string>& passphrase,
                                            const std::string& new_path);

// The same for a vault in object storage: every receipt under the prefix, newest first; a
// snapshot downloaded (no longer than its receipt says) and checked; restored to a new file.
VaultResult<std::vector<StoreSnapshot>> list_remote(const RemoteVault& remote);
VaultResult<StoreSnapshot> verify_remote(const RemoteVault& remote, std::string_view id_or_hash,
                                         const std::optional<std::string>& passphrase);
VaultResult<StoreSnapshot> restore_remote(const RemoteVault& remote, std::string_view id_or_hash,
                                          const std::optional<std::string>& passphrase,
                                          const std::string& new_path);

// The status line of a receipt that was kept, and of one for which nothing was.
std::string vaulted_status(const std::string& where, bool encrypted);
inline constexpr std::string_view kNothingStoredStatus =
    "NOTHING STORED: a fingerprint only (keep snapshots of a store file with --data PATH)";

}  // namespace vantorell

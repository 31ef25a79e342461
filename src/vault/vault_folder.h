// The vault on disk: a folder (mode 0700) of snapshot files, each beside its receipt.
//
//   <id>.snapshot   the store copy as kept: an SQLite file, or a sealed one (sealed_file.h)
//   <id>.json       its receipt; written after the snapshot file, so a listed snapshot is
//                   always whole
//   vault.salt      the salt of the passphrase's key, made with the first encrypted snapshot
//   vault.check     the check of that key (vault_check.h), written with the salt or, in a
//                   vault made before checks were kept, by the first snapshot with the key
//   .tmp-*          work in progress; never listed, removed when a day old
//
// Every file is written under a temporary name, flushed and renamed, and the folder flushed
// after: a crash leaves no half file under a final name. Several processes may write one
// vault: an id is claimed by the rename itself, which never replaces a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fallible.h"
#include "vault/sealed_file.h"
#include "vault/snapshot_vault.h"
#include "vault/vault_check.h"

namespace vantorell {

template <typename T>
using VaultResult = Fallible<T>;

struct VaultDone {};

// How many snapshots a vault keeps unless told otherwise.
inline constexpr std::size_t kDefaultKeptSnapshots = 50;

class VaultFolder {
 public:
  // The folder at `path`, created (mode 0700, with its parents) when missing.
  static VaultResult<VaultFolder> open(const std::string& path);

  const std::string& path() const { return path_; }

  // The vault's salt, made (and flushed) when the vault has none yet.
  VaultResult<VaultSalt> salt() const;

  // The text of the vault's check; nothing when it has none.
  VaultResult<std::optional<std::string>> check_text() const;

  // The check to open the vault's snapshots with (unseal_file): as check_text, but a fault
  // when the check is missing while the vault holds files it sealed in the bound format (the
  // check was removed).
  VaultResult<std::optional<std::string>> check_to_open() const;

  // Proves that `key` (derived with this vault's salt) is the vault's: its check matches, or,
  // when the vault has none yet, every encrypted snapshot in it was sealed with the key, and
  // a check listing those sealed by the earlier format is written. A vault that holds files
  // sealed in the bound format but has no check lost it: refused, as a check is never
  // removed. The fault says which snapshot or file disagrees.
  VaultResult<VaultDone> prove_key(const VaultKey& key) const;

  // Writes the salt and the check of another copy of this vault (the bucket's), when this
  // folder has no salt yet; true when it wrote them.
  VaultResult<bool> adopt_salt(const std::string& salt_bytes, const std::string& check) const;

  // A new file for work in progress in the folder (mode 0600), open for reading and
  // writing; its path in `path`. The caller removes it (remove_file) when done.
  VaultResult<int> create_work_file(std::string& path) const;

  // Keeps the store copy at `copy_fd` (an SQLite file) as a new snapshot: sealed with `key`
  // and bound to its receipt (snapshot_binding) when given, else as it is; flushed; named by the
  // domain and the time, with a suffix
  // ("_2", "_3"...) when another snapshot of the domain took that second. `receipt` brings
  // the domain and the counts; the rest (id, size, hash of the bytes as stored, time,
  // location, encryption) is filled in. Returns the receipt once both files are in place.
  VaultResult<StoreSnapshot> keep(int copy_fd, StoreSnapshot receipt, const VaultKey* key) const;

  // Every receipt in the folder, newest first. Receipts that cannot be read are skipped.
  VaultResult<std::vector<StoreSnapshot>> list() const;

  // The snapshot whose id, or whose full hash, is `id_or_hash`.
  VaultResult<StoreSnapshot> find(std::string_view id_or_hash) const;

  // Checks the snapshot file against its receipt (size and SHA-256), then writes the store
  // copy it holds into `plain_fd`, decrypting it with the passphrase when it is sealed.
  // The vault's check is read here and applied as unseal_file says.
  VaultResult<VaultDone> unseal(const StoreSnapshot& receipt,
                                const std::optional<std::string>& passphrase, int plain_fd) const;

  // Removes the oldest snapshots (both files) beyond the newest `keep`, and work files a day
  // old; returns the ids removed.
  VaultResult<std::vector<std::string>> remove_beyond(std::size_t keep) const;

 private:
  explicit VaultFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// What a sealed snapshot's header binds it to: its id, domain, counts and time, as one line.
std::string snapshot_binding(const StoreSnapshot& receipt);

// Checks the sealed or plain snapshot file at `sealed_fd` against its receipt (size and
// SHA-256), then writes the store copy it holds into `plain_fd`, decrypting it with the
// passphrase when the receipt says it is encrypted. `vault_check` is the text of the vault's
// check, when it has one. Refused: a plain copy when a passphrase is given or the vault has a
// check (an encrypted vault holds no plain copy); a file whose binding is not its receipt's
// (another snapshot's file, or an older one renamed); a file sealed by the earlier format
// that the vault's check does not list under this id and hash; a key that does not match
// the vault's check.
VaultResult<VaultDone> unseal_file(int sealed_fd, const StoreSnapshot& receipt,
                                   const std::optional<std::string>& passphrase, int plain_fd,
                                   const std::optional<std::string>& vault_check);

// Removes a file, ignoring a missing one.
void remove_file(const std::string& path);

// SHA-256 of a file's bytes from its start, as 64 hexadecimal digits, and its size.
VaultResult<std::pair<std::string, std::uint64_t>> sha256_of_file(int fd);

}  // namespace vantorell

// The vault on disk: a folder (mode 0700) of snapshot files, each beside its receipt.
//
//   <id>.snapshot   the store copy as kept: an SQLite file, or a sealed one (sealed_file.h)
//   <id>.json       its receipt; written after the snapshot file, so a listed snapshot is
//                   always whole
//   vault.salt      the salt of the passphrase's key, made with the first encrypted snapshot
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

  // A new file for work in progress in the folder (mode 0600), open for reading and
  // writing; its path in `path`. The caller removes it (remove_file) when done.
  VaultResult<int> create_work_file(std::string& path) const;

  // Keeps the store copy at `copy_fd` (an SQLite file) as a new snapshot: sealed with `key`
  // when given, else as it is; flushed; named by the domain and the time, with a suffix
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
  VaultResult<VaultDone> unseal(const StoreSnapshot& receipt,
                                const std::optional<std::string>& passphrase, int plain_fd) const;

  // Removes the oldest snapshots (both files) beyond the newest `keep`, and work files a day
  // old; returns the ids removed.
  VaultResult<std::vector<std::string>> remove_beyond(std::size_t keep) const;

 private:
  explicit VaultFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Checks the sealed or plain snapshot file at `sealed_fd` against its receipt (size and
// SHA-256), then writes the store copy it holds into `plain_fd`, decrypting it with the
// passphrase when the receipt says it is encrypted.
VaultResult<VaultDone> unseal_file(int sealed_fd, const StoreSnapshot& receipt,
                                   const std::optional<std::string>& passphrase, int plain_fd);

// Removes a file, ignoring a missing one.
void remove_file(const std::string& path);

// SHA-256 of a file's bytes from its start, as 64 hexadecimal digits, and its size.
VaultResult<std::pair<std::string, std::uint64_t>> sha256_of_file(int fd);

}  // namespace vantorell

// The check of a vault's key, kept beside its salt as `vault.check`: a passphrase is proven to
// be the vault's before anything is sealed with it, and snapshots sealed before files were
// bound to their receipts (sealed file version 1) are listed there, so that each is trusted
// under its own id and hash only.
//
// The text: "vantorell vault check 1", one line "earlier <id> <sha256>" per such snapshot,
// then "mac <64 hex>": BLAKE2b (crypto_generichash) of every line before it, keyed with the
// vault's key. It holds neither the key nor the passphrase; guessing the passphrase from it
// costs an Argon2id derivation per guess, as from any sealed file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fallible.h"
#include "vault/sealed_file.h"

namespace vantorell {

struct EarlierSnapshot {
  std::string snapshot_id;
  std::string sha256_hash;  // of the sealed file, as its receipt says

  friend bool operator==(const EarlierSnapshot&, const EarlierSnapshot&) = default;
};

// The text of a vault's check for `key`, listing `earlier`.
std::string make_vault_check(const VaultKey& key, const std::vector<EarlierSnapshot>& earlier);

// The snapshots a check lists, once its MAC holds under `key`; else the fault: "does not
// match" (another passphrase, or a changed file) or "does not read".
Fallible<std::vector<EarlierSnapshot>> read_vault_check(std::string_view text, const VaultKey& key);

}  // namespace vantorell

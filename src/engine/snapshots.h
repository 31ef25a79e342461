// Snapshots: the store copied into its vault (store_snapshots.h) and its receipt recorded, or,
// with no vault, a fingerprint of the payload with the engine's own counts; the receipts, the
// vault's listing, and the background upload of a vault in object storage.
//
// Owned by the engine, over its ledger and catalogue (the product count), which outlive it.
// Thread-safe: the vault is set under this object's lock and used outside it. A snapshot
// blocks for the copy; the engine's threads run the periodic snapshots and the uploader.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "engine/catalogue_search.h"
#include "engine/store_snapshots.h"
#include "store/ledger.h"
#include "vault/snapshot_vault.h"

namespace vantorell {

class Snapshots {
 public:
  Snapshots(Ledger& ledger, const CatalogueSearch& catalogue);

  // With a vault (set_vault): a snapshot of the store file kept in it (snapshot_store), its
  // receipt recorded. Without one: a fingerprint of the payload (take_snapshot) with the
  // engine's own counts, its status saying that nothing was stored. Returns the receipt once
  // recorded, or the failure (nothing claimed). Blocks for the copy: call it from a command, a
  // background worker or a request that may wait for the disk. With `shopify` (a vault is
  // then needed), Shopify's exported catalogue is kept in the snapshot too.
  StoreResult<StoreSnapshot> create(std::string_view store_domain, std::string_view payload,
                                    const ShopifyExportRows* shopify = nullptr);
  // The receipts recorded, as the ledger keeps them.
  std::vector<StoreSnapshot> list() const;
  // The snapshots in the vault, newest first; nothing when there is no vault.
  std::optional<VaultResult<std::vector<StoreSnapshot>>> in_vault() const;

  // Snapshots go to this vault from now on. With a vault in object storage, `upload` says
  // whether create() uploads before it returns (a command), or leaves it to the background
  // uploader (a server: no request waits for the network). Whether that uploader is wanted.
  enum class VaultUpload { before_answer, in_background };
  bool set_vault(std::shared_ptr<const VaultSettings> vault, VaultUpload upload);
  // The uploader's loop, until `stop`: what is pending in `vault` at once, after each snapshot
  // and every minute. The engine runs it on a thread of its own.
  void upload_until_stopped(std::stop_token stop, const VaultSettings& vault);

 private:
  Ledger& ledger_;
  const CatalogueSearch& catalogue_;

  mutable std::mutex vault_mutex_;
  // Guarded by vault_mutex_; the settings themselves are constant.
  std::shared_ptr<const VaultSettings> vault_;
  VaultUpload upload_ = VaultUpload::before_answer;
  bool upload_wanted_ = false;
  std::condition_variable_any upload_wake_;
};

}  // namespace vantorell

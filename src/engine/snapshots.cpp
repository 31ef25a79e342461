/*
 * Turns one request for a snapshot into a receipt in the ledger, by way of the vault when one is
 * set and by counting when none is. The vault, its upload mode and the wanted flag share one
 * mutex, held only to read or change them, so copying and network work run unlocked. Setting a
 * vault or keeping a snapshot raises the flag, and the uploader loop lowers it before each round.
 */
#include "engine/snapshots.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace vantorell {

Snapshots::Snapshots(Ledger& ledger, const CatalogueSearch& catalogue)
    : ledger_(ledger), catalogue_(catalogue) {}

StoreResult<StoreSnapshot> Snapshots::create(std::string_view store_domain,
                                             std::string_view payload,
                                             const ShopifyExportRows* shopify) {
  std::shared_ptr<const VaultSettings> vault;
  VaultUpload upload = VaultUpload::before_answer;
  {
    // Vault and mode are read under one lock, so they belong together. The shared pointer keeps
    // these settings alive if set_vault replaces them during the copy.
    const std::scoped_lock lock(vault_mutex_);
    vault = vault_;
    upload = upload_;
  }
  if (vault) {
    VaultResult<StoreSnapshot> kept = snapshot_store(
        *vault, store_domain,
        upload == VaultUpload::in_background ? RemoteUpload::later : RemoteUpload::now, shopify);
    if (!kept) return StoreFailure{kept.error()};
    if (vault->remote && upload == VaultUpload::in_background) {
      {
        // Set under the mutex, so the uploader cannot miss it between testing the flag and going
        // to sleep.
        const std::scoped_lock lock(vault_mutex_);
        upload_wanted_ = true;
      }
      upload_wake_.notify_one();
    }
    return ledger_.record_snapshot(std::move(kept.value()));
  }
  if (shopify != nullptr) {
    return StoreFailure{"Shopify's catalogue is kept in a snapshot of a store file (--data PATH)"};
  }
  StoreSnapshot snapshot = take_snapshot(store_domain, payload);
  snapshot.total_products_backed_up = catalogue_.product_count();
  const StoreResult<RecoveryAnalytics> checkouts = ledger_.recovery_analytics();
  if (!checkouts) return checkouts.failure();
  const RecoveryAnalytics& seen = checkouts.value();
  // With 3 open, 2 abandoned, 4 converted, 1 recovered and 5 closed, this gives 5 orders and 15
  // checkouts.
  snapshot.total_orders_backed_up = seen.converted + seen.recovered;
  snapshot.total_checkouts_backed_up =
      seen.open + seen.abandoned + seen.converted + seen.recovered + seen.closed;
  snapshot.total_assessments_backed_up =
      ledger_.figures(WithRecent::no).total_abandoned_carts_intercepted;
  snapshot.status = std::string(kNothingStoredStatus);
  return ledger_.record_snapshot(std::move(snapshot));
}

std::vector<StoreSnapshot> Snapshots::list() const { return ledger_.list_snapshots(); }

std::optional<VaultResult<std::vector<StoreSnapshot>>> Snapshots::in_vault() const {
  std::shared_ptr<const VaultSettings> vault;
  {
    const std::scoped_lock lock(vault_mutex_);
    vault = vault_;
  }
  if (!vault) return std::nullopt;
  return vault->folder.list();
}

bool Snapshots::set_vault(std::shared_ptr<const VaultSettings> vault, VaultUpload upload) {
  const bool background = vault && vault->remote && upload == VaultUpload::in_background;
  const std::scoped_lock lock(vault_mutex_);
  vault_ = std::move(vault);
  upload_ = upload;
  upload_wanted_ = background;
  return background;
}

void Snapshots::upload_until_stopped(std::stop_token stop, const VaultSettings& vault) {
  std::unique_lock lock(vault_mutex_);
  while (!stop.stop_requested()) {
    // The result is ignored on purpose: a timeout with no flag set also leads to a round, which is
    // how failed uploads get retried.
    upload_wake_.wait_for(lock, stop, std::chrono::minutes(1), [this] { return upload_wanted_; });
    if (stop.stop_requested()) return;
    // Lowered before unlocking, so a snapshot kept while the round runs raises it again and gets a
    // round of its own.
    upload_wanted_ = false;
    lock.unlock();
    // A failure (the service down) is tried again after the next snapshot or minute: the
    // snapshots wait in the folder meanwhile.
    const VaultResult<UploadRound> done = upload_pending(vault);
    if (!done) std::fprintf(stderr, "error: snapshots not uploaded: %s\n", done.error().c_str());
    for (const std::string& refused : done ? done.value().refused : std::vector<std::string>{}) {
      std::fprintf(stderr, "error: not uploaded, and never will be with this key: %s\n",
                   refused.c_str());
    }
    lock.lock();
  }
}

}  // namespace vantorell

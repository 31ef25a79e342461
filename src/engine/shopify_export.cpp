/*
 * Copies a shop's product catalogue out of Shopify and puts single products back from a snapshot.
 * The export starts a bulk operation, polls until it completes, downloads its JSONL and rebuilds
 * the products from it. The restore goes the other way: it reads one product's JSON from a
 * snapshot copy in the vault and sends it to Shopify. Both block the calling thread, and both turn
 * the failures they are handed into a VaultResult fault with a readable reason.
 */
#include "engine/shopify_export.h"

#include <algorithm>
#include <thread>
#include <variant>
#include <vector>

#include "engine/store_snapshots.h"
#include "json/json_reader.h"
#include "shopify/bulk_products.h"

namespace vantorell {
namespace {

// Calls `request` again while Shopify answers that it is throttled, after the wait it names
// (else the poll interval), at most `pacing.throttled_retries` times in a row.
template <typename Request>
auto patiently(const ShopifyExportPacing& pacing, Request request) {
  // The first request is not a retry: with throttled_retries at 3, up to 4 requests are sent. A
  // failure other than throttling is returned at once. A named wait of 2.5 seconds becomes 2500
  // ms, and one of 600 is cut to 60 seconds.
  auto result = request();
  for (int retry = 0; !result && result.fault().throttled && retry < pacing.throttled_retries;
       ++retry) {
    const auto wait = result.fault().retry_after_seconds
                          ? std::chrono::milliseconds(static_cast<std::int64_t>(
                                std::min(*result.fault().retry_after_seconds, 60.0) * 1000))
                          : pacing.poll_every;
    std::this_thread::sleep_for(wait);
    result = request();
  }
  return result;
}

}  // namespace

VaultResult<ShopifyExportRows> export_shopify_catalogue(const ShopifyAdmin& admin,
                                                        std::string_view shop,
                                                        const ShopifyExportPacing& pacing) {
  using Result = VaultResult<ShopifyExportRows>;
  const auto not_exported = [](const std::string& why) {
    return Result::fault("Shopify's catalogue was not exported: " + why);
  };
  const ShopifyResult<BulkOperation> started =
      patiently(pacing, [&] { return admin.run_bulk_query(kBulkProductsQuery); });
  if (!started) return not_exported(started.error());
  // Kept apart from op, which each poll replaces, so that later answers can be compared with the
  // operation started here.
  const std::string id = started.value().id;
  const auto deadline = std::chrono::steady_clock::now() + pacing.wait_at_most;
  BulkOperation op = started.value();
  for (;;) {
    // Completion is tested before the deadline, so a result that arrives with the last poll is
    // still used. A status named in neither test, such as RUNNING, leads to another poll.
    if (op.status == "COMPLETED") break;
    if (op.status == "FAILED" || op.status == "CANCELED" || op.status == "CANCELING" ||
        op.status == "EXPIRED") {
      return not_exported("the bulk operation " + id + " ended " + op.status +
                          (op.error_code.empty() ? "" : " (" + op.error_code + ")"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return not_exported("the bulk operation " + id + " is still " + op.status + " after " +
                          std::to_string(pacing.wait_at_most.count()) + " s");
    }
    std::this_thread::sleep_for(pacing.poll_every);
    const ShopifyResult<BulkOperation> now =
        patiently(pacing, [&] { return admin.current_bulk_operation(); });
    if (!now) return not_exported(now.error());
    // The poll asks for the shop's current operation, not for one by id. Without this check, the
    // file of someone else's query could be downloaded and kept as this catalogue.
    if (now.value().id != id) {
      return not_exported("the shop's current bulk operation is " + now.value().id +
                          ", not ours (" + id + "): another export ran meanwhile");
    }
    op = now.value();
  }
  ShopifyExportRows rows{
      .shop = std::string(shop), .bulk_operation_id = id, .jsonl = {}, .products = {}};
  // An operation that found no objects has no file.
  if (!op.url.empty()) {
    ShopifyResult<std::string> jsonl = admin.download(op.url, pacing.max_bytes);
    if (!jsonl) return not_exported(jsonl.error());
    rows.jsonl = std::move(jsonl.value());
  }
  // Reads the text already stored in rows, so the raw export and the products built from it stay
  // together. Without a file the text is empty.
  auto rebuilt = rebuild_products(rows.jsonl);
  if (const auto* fault = std::get_if<BulkExportFault>(&rebuilt)) {
    return not_exported("its JSONL, line " + std::to_string(fault->line) + ": " + fault->why);
  }
  for (ExportedProduct& product : std::get<std::vector<ExportedProduct>>(rebuilt)) {
    rows.products.push_back({.id = std::move(product.id),
                             .handle = std::move(product.handle),
                             .title = std::move(product.title),
                             .json = product.product.dump()});
  }
  return rows;
}

VaultResult<std::string> restore_exported_product(const VaultFolder& folder,
                                                  std::string_view id_or_hash,
                                                  const std::optional<std::string>& passphrase,
                                                  const std::string& handle,
                                                  const ShopifyAdmin& admin) {
  using Result = VaultResult<std::string>;
  // Three layers tell the outcomes apart: unset when the callback never ran, a failure when the
  // copy could not be read, and an empty value when it holds no product with this handle. They are
  // tested in that order below, after the vault's own result.
  std::optional<StoreResult<std::optional<std::string>>> found;
  const VaultResult<StoreSnapshot> checked = use_snapshot_copy(
      folder, id_or_hash, passphrase,
      [&](const std::string& path) { found = exported_product_json(path, handle); });
  if (!checked) return Result::fault(checked.error());
  const std::string snapshot = "snapshot " + checked.value().snapshot_id;
  if (!found || !*found) {
    return Result::fault(snapshot + ": " + (found ? found->failure().reason : "not read"));
  }
  if (!found->value()) {
    return Result::fault(snapshot + " holds no Shopify product with the handle \"" + handle + "\"");
  }
  JsonResult<Json> product = read_json(*found->value());
  if (!product) return Result::fault(snapshot + ": the product's JSON does not read");
  // The handle, not the id kept in the snapshot, tells Shopify which product to set.
  const ShopifyResult<std::string> set =
      admin.product_set(Json{{"handle", handle}}, product_set_input(product.value()));
  if (!set) return Result::fault(set.error());
  return set.value();
}

}  // namespace vantorell

// Shopify's own catalogue, exported by a bulk operation into a snapshot, and one product put
// back from a snapshot with productSet. Both block on Shopify's Admin API: commands call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outside/shopify_admin.h"
#include "store/store_copy.h"
#include "vault/vault_folder.h"

namespace vantorell {

struct ShopifyExportPacing {
  std::chrono::milliseconds poll_every{2000};  // between two looks at the bulk operation
  std::chrono::seconds wait_at_most{std::chrono::hours(4)};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // the JSONL downloaded
  int throttled_retries = 5;  // in a row, each after the wait Shopify names (at most a minute)
};

// Runs bulkOperationRunQuery for the products with their variants and images, polls
// currentBulkOperation until it is COMPLETED, downloads its JSONL and rebuilds the products.
// A FAILED, CANCELED or EXPIRED operation, userErrors, a refused or dropped request, an
// export that does not read, or a wait beyond `wait_at_most` is a fault naming it.
VaultResult<ShopifyExportRows> export_shopify_catalogue(const ShopifyAdmin& admin,
                                                        std::string_view shop,
                                                        const ShopifyExportPacing& pacing);

// The product with `handle` of the Shopify export in a snapshot of `folder` (checked as
// verify_snapshot checks it), put back with productSet under its handle: created, or
// updated to what was exported. Its id, or the fault (productSet's userErrors named).
VaultResult<std::string> restore_exported_product(const VaultFolder& folder,
                                                  std::string_view id_or_hash,
                                                  const std::optional<std::string>& passphrase,
                                                  const std::string& handle,
                                                  const ShopifyAdmin& admin);

}  // namespace vantorell

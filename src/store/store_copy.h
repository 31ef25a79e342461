// Whole copies of a store file, for the snapshot vault: taken while the store is in use, and
// checked before a copy is trusted or put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/ledger.h"

namespace vantorell {

// What a store file holds, counted in one read transaction.
struct StoreCounts {
  std::uint64_t products = 0;  // the merchant's catalogue rows
  std::uint64_t orders = 0;    // orders kept (the checkouts that became orders)
  std::uint64_t checkouts = 0;
  std::uint64_t assessments = 0;
  std::uint64_t shopify_products = 0;  // of a Shopify export kept with the copy; 0 without one

  friend bool operator==(const StoreCounts&, const StoreCounts&) = default;
};

// Writes a consistent copy of the store at `store_path` to `copy_path` (which must not exist)
// from one read transaction of a connection of its own, so that writers of the store (this
// process's or another's) go on meanwhile and the copy holds every commit before it began and
// none after. The copy is compact and has no write-ahead log; it is not flushed to disk (the
// caller seals it). Returns its counts, or the failure (a partial copy may be left at
// `copy_path`, for the caller to remove).
StoreResult<StoreCounts> copy_store(const std::string& store_path, const std::string& copy_path);

// Opens `path` read-only and runs PRAGMA integrity_check over the whole file; returns its
// counts, or the fault (not a database, the check's first complaint, a missing table).
StoreResult<StoreCounts> check_store_copy(const std::string& path);

// Shopify's catalogue as exported, kept beside the store in a copy: the bulk operation's
// JSONL as it came, and the products rebuilt from it, one row each.
struct ShopifyExportRows {
  struct Product {
    std::string id;  // "gid://shopify/Product/…"
    std::string handle;
    std::string title;
    std::string json;  // the product with its variants and images
  };
  std::string shop;
  std::string bulk_operation_id;
  std::string jsonl;
  std::vector<Product> products;
};

// Adds the tables shopify_export (one row: the shop, the operation, the JSONL) and
// shopify_products to the copy at `copy_path` (made by copy_store, before it is sealed), in
// one transaction. Returns the copy's counts with them.
StoreResult<StoreCounts> add_shopify_export(const std::string& copy_path,
                                            const ShopifyExportRows& rows);

// The product with `handle` of the Shopify export kept in the copy at `path`: its JSON,
// nothing when the export has no such product, or the failure (no export in the copy).
StoreResult<std::optional<std::string>> exported_product_json(const std::string& path,
                                                              const std::string& handle);

}  // namespace vantorell

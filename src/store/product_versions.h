// Which product changes a store's webhooks may still apply. Shopify promises neither order
// nor a single delivery: a retried or late older update must not bring back what a newer one
// replaced, nor a product the store deleted. Each product's last applied change is kept with
// the store's time of it; the products taken out stay known (bounded, expiring with the
// delivery ids). Used by both ledgers on their own database; private to the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/ledger.h"
#include "store/sqlite.h"

namespace vantorell {

// What is known of a product's last applied change.
struct ProductVersion {
  ProductChangeKind kind = ProductChangeKind::kept;
  std::optional<std::int64_t> changed_at;  // the store's time (seconds), when it gave one
};

// Whether a change of `kind` stamped `changed_at` is to be applied over `last`. A deletion
// always is. Over a deletion, only a change stamped after it (a product the store made
// again). Otherwise any change not stamped before the last one: a change without a time is
// taken in the order it arrives, as is one stamped the same second.
bool is_applicable(const std::optional<ProductVersion>& last, ProductChangeKind kind,
                   std::optional<std::int64_t> changed_at);

class ProductVersions {
 public:
  // The products taken out that are remembered at most, the newest.
  static constexpr std::size_t kMaxTakenOut = 100'000;

  explicit ProductVersions(sqlite::Database& db, std::size_t max_taken_out = kMaxTakenOut);

  std::optional<ProductVersion> find(std::string_view id);
  // Records the change as the product's last; a change without a time keeps the time known.
  void record(std::string_view id, ProductChangeKind kind, std::optional<std::int64_t> changed_at,
              std::int64_t received_at);
  // Forgets the products taken out that were received before `cutoff`.
  void expire(std::int64_t cutoff);

 private:
  sqlite::Statement find_;
  sqlite::Statement put_;
  sqlite::Statement trim_;
  sqlite::Statement expire_;
  const std::size_t max_taken_out_;
};

}  // namespace vantorell

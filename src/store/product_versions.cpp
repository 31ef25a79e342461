/*
 * Remembers the last change recorded for each product, so that stale ones can be turned away. A
 * caller reads it with find, asks is_applicable, and calls record once the change is taken; record
 * itself checks nothing and overwrites the state. Rows of products taken out are bounded by record
 * and aged out by expire, while kept ones stay.
 */
#include "store/product_versions.h"

namespace vantorell {
namespace {

std::string_view kind_name(ProductChangeKind kind) {
  switch (kind) {
    case ProductChangeKind::kept:
      return "kept";
    case ProductChangeKind::inactive:
      return "inactive";
    case ProductChangeKind::deleted:
      return "deleted";
  }
  return "kept";
}

// An unknown name reads as kept.
ProductChangeKind kind_of(std::string_view name) {
  if (name == "inactive") return ProductChangeKind::inactive;
  if (name == "deleted") return ProductChangeKind::deleted;
  return ProductChangeKind::kept;
}

}  // namespace

// Over a deletion stamped 100, an update stamped 100 or without a time is refused and one stamped
// 101 applies. Over a kept change stamped 100, 99 is refused, while 100 or no time applies.
bool is_applicable(const std::optional<ProductVersion>& last, ProductChangeKind kind,
                   std::optional<std::int64_t> changed_at) {
  if (kind == ProductChangeKind::deleted || !last) return true;
  if (last->kind == ProductChangeKind::deleted) {
    return changed_at && last->changed_at && *changed_at > *last->changed_at;
  }
  return !(changed_at && last->changed_at && *changed_at < *last->changed_at);
}

ProductVersions::ProductVersions(sqlite::Database& db, std::size_t max_taken_out)
    : find_(db.prepare("SELECT state, changed_at FROM product_versions WHERE id = ?1")),
      put_(db.prepare(
          "INSERT INTO product_versions (id, changed_at, state, received_at) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (id) DO UPDATE SET "
          "changed_at = COALESCE(excluded.changed_at, changed_at), state = excluded.state, "
          "received_at = excluded.received_at")),
      // The newest kMaxTakenOut stay; the partial index walks them.
      trim_(db.prepare(
          "DELETE FROM product_versions WHERE state <> 'kept' AND received_at <= (SELECT "
          "received_at FROM product_versions WHERE state <> 'kept' ORDER BY received_at DESC "
          "LIMIT 1 OFFSET ?1)")),
      expire_(db.prepare(
          "DELETE FROM product_versions WHERE state <> 'kept' AND received_at < ?1")),
      max_taken_out_(max_taken_out) {}

std::optional<ProductVersion> ProductVersions::find(std::string_view id) {
  sqlite::Statement& row = find_.fresh().bind(1, id);
  std::optional<ProductVersion> version;
  if (row.step()) {
    version = ProductVersion{.kind = kind_of(row.column_text(0)),
                             .changed_at = row.column_is_null(1)
                                               ? std::nullopt
                                               : std::optional<std::int64_t>(row.column_int(1))};
  }
  row.reset();
  return version;
}

void ProductVersions::record(std::string_view id, ProductChangeKind kind,
                             std::optional<std::int64_t> changed_at, std::int64_t received_at) {
  sqlite::Statement& put = put_.fresh().bind(1, id);
  // Left NULL without a time, which the upsert's COALESCE turns into the time already stored.
  if (changed_at) put.bind(2, *changed_at);
  put.bind(3, kind_name(kind)).bind(4, received_at).run();
  if (kind != ProductChangeKind::kept) {
    // With a bound of 2 and rows received at 10, 20 and 30, the offset lands on 10 and that row
    // goes. With no row at the offset the comparison is with NULL, so nothing is deleted.
    trim_.fresh().bind(1, static_cast<std::int64_t>(max_taken_out_)).run();
  }
}

void ProductVersions::expire(std::int64_t cutoff) { expire_.fresh().bind(1, cutoff).run(); }

}  // namespace vantorell

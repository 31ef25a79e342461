// Store snapshots: their receipts, newest first, and what a store domain is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_writer.h"

namespace vantorell {

struct StoreSnapshot {
  std::string snapshot_id;
  std::string store_domain;
  std::uint64_t total_products_backed_up = 0;
  std::uint64_t total_orders_backed_up = 0;
  std::uint64_t archive_size_bytes = 0;
  std::string sha256_hash;
  std::string created_at;
  // Beyond the first seven: what else was kept, and where.
  std::uint64_t total_checkouts_backed_up = 0;
  std::uint64_t total_assessments_backed_up = 0;
  bool encrypted = false;
  std::string location;  // the snapshot file's path; empty when nothing was stored
  std::string status;    // one line: where it went and whether encrypted, or why nothing was
  // The products of Shopify's own catalogue exported into the snapshot; absent (and not
  // written) when it holds no export.
  std::optional<std::uint64_t> total_shopify_products_backed_up;

  friend bool operator==(const StoreSnapshot&, const StoreSnapshot&) = default;
};

// The receipt of a fingerprint: the payload's SHA-256, an id from the domain and the time,
// and the time as RFC 3339; no counts, nothing stored. Pure but for the clock.
StoreSnapshot take_snapshot(std::string_view store_domain, std::string_view payload);

// "snap_store_", the domain with each "." as "_", "_", the seconds.
std::string snapshot_id(std::string_view store_domain, std::int64_t seconds);

// A store's domain as a shop's host name: 1 to 253 characters of letters, digits, "-" and
// ".", at least two labels, none empty, none starting or ending with "-". Nothing when it is
// one, else why not (for the error line).
std::optional<std::string> store_domain_problem(std::string_view domain);

// The receipts kept, newest first. A plain value: not synchronised; the engine keeps the one
// shared vault behind its lock.
class SnapshotVault {
 public:
  static constexpr std::size_t kMaxSnapshots = 50;

  // take_snapshot, then record; returns the receipt.
  StoreSnapshot create_snapshot(std::string_view store_domain, std::string_view payload);

  // Puts a copy at the front, dropping the oldest beyond kMaxSnapshots.
  void record(const StoreSnapshot& snapshot);

  std::vector<StoreSnapshot> list_snapshots() const;
  std::size_t snapshot_count() const { return snapshots_.size(); }

 private:
  std::deque<StoreSnapshot> snapshots_;  // newest first
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// JSON form, members in declaration order.
// The receipt read back from its JSON form; nothing when a member is missing or mistyped.
std::optional<StoreSnapshot> read_snapshot_json(std::string_view text);

void write_snapshot(JsonWriter& out, const StoreSnapshot& snapshot);

}  // namespace vantorell

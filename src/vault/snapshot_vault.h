// Store snapshots: SHA-256 receipts of a store's payload, newest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

  friend bool operator==(const StoreSnapshot&, const StoreSnapshot&) = default;
};

// The receipt of a snapshot: the payload's SHA-256, an id from the domain and the time, and
// the time as RFC 3339. Pure but for the clock; safe from any thread.
StoreSnapshot take_snapshot(std::string_view store_domain, std::string_view payload);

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
void write_snapshot(JsonWriter& out, const StoreSnapshot& snapshot);

}  // namespace vantorell

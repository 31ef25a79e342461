// In-memory store snapshots: SHA-256 receipts of a store's payload, newest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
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

class SnapshotVault {
 public:
  static constexpr std::size_t kMaxSnapshots = 50;

  // Fingerprints the payload, stamps it with an id and the time, records a copy at the front
  // (dropping the oldest beyond 50) and returns the receipt. Takes the vault lock briefly;
  // hashing and clock reads happen outside it.
  StoreSnapshot create_snapshot(std::string_view store_domain, std::string_view payload);

  // A copy of the recorded snapshots, newest first.
  std::vector<StoreSnapshot> list_snapshots() const;
  std::size_t snapshot_count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<StoreSnapshot> snapshots_;  // guarded by mutex_
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// JSON form, members in declaration order.
void write_snapshot(JsonWriter& out, const StoreSnapshot& snapshot);

}  // namespace vantorell

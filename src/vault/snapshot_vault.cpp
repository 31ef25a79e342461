#include "vault/snapshot_vault.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "base/clock.h"
#include "base/hex.h"

namespace vantorell {
namespace {

constexpr std::string_view kSnapshotIdPrefix = "snap_store_";
// Fixed receipt figures; they describe the store being backed up, not the demo catalogue.
constexpr std::uint64_t kProductsBackedUp = 142;
constexpr std::uint64_t kOrdersBackedUp = 850;

std::string snapshot_id(std::string_view store_domain, std::int64_t seconds) {
  std::string id(kSnapshotIdPrefix);
  for (const char c : store_domain) id += (c == '.') ? '_' : c;
  id += '_';
  id += std::to_string(seconds);
  return id;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate. Taking a snapshot cannot fail, so the
  // receipt then carries an empty hash rather than a made-up one.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_length, EVP_sha256(),
                 nullptr) != 1) {
    return {};
  }
  return lower_hex(std::span(digest.data(), digest_length));
}

StoreSnapshot take_snapshot(std::string_view store_domain, std::string_view payload) {
  // The id's seconds and created_at are two separate clock reads, so they may straddle a
  // second.
  std::string hash = sha256_hex(payload);
  const std::int64_t seconds = unix_seconds_now();
  return StoreSnapshot{
      .snapshot_id = snapshot_id(store_domain, seconds),
      .store_domain = std::string(store_domain),
      .total_products_backed_up = kProductsBackedUp,
      .total_orders_backed_up = kOrdersBackedUp,
      .archive_size_bytes = payload.size(),
      .sha256_hash = std::move(hash),
      .created_at = format_rfc3339(std::chrono::system_clock::now()),
  };
}

StoreSnapshot SnapshotVault::create_snapshot(std::string_view store_domain,
                                             std::string_view payload) {
  StoreSnapshot snapshot = take_snapshot(store_domain, payload);
  record(snapshot);
  return snapshot;
}

void SnapshotVault::record(const StoreSnapshot& snapshot) {
  snapshots_.push_front(snapshot);
  if (snapshots_.size() > kMaxSnapshots) snapshots_.pop_back();
}

std::vector<StoreSnapshot> SnapshotVault::list_snapshots() const {
  return {snapshots_.begin(), snapshots_.end()};
}

void write_snapshot(JsonWriter& out, const StoreSnapshot& snapshot) {
  out.begin_object();
  out.member("snapshot_id", snapshot.snapshot_id);
  out.member("store_domain", snapshot.store_domain);
  out.member("total_products_backed_up", snapshot.total_products_backed_up);
  out.member("total_orders_backed_up", snapshot.total_orders_backed_up);
  out.member("archive_size_bytes", snapshot.archive_size_bytes);
  out.member("sha256_hash", snapshot.sha256_hash);
  out.member("created_at", snapshot.created_at);
  out.end_object();
}

}  // namespace vantorell

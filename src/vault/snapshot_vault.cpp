/*
 * Makes receipts for store snapshots, keeps them in memory newest first, and carries them to JSON
 * and back. take_snapshot hashes the payload and then reads the clock for the id and the time;
 * create_snapshot hands its result to record, which bounds the list. write_snapshot and
 * read_snapshot_json share one set of member names, so a required member renamed in one alone
 * makes the reader refuse what the writer made. store_domain_problem stands apart: snapshot_id
 * does not call it and takes the domain as it comes.
 */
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

}  // namespace

// For "a-b.example.com" and 1700000000 this gives "snap_store_a-b_example_com_1700000000".
// store_domain_problem admits no "_", so two different accepted domains never come out as the same
// text here.
std::string snapshot_id(std::string_view store_domain, std::int64_t seconds) {
  std::string id(kSnapshotIdPrefix);
  for (const char c : store_domain) id += (c == '.') ? '_' : c;
  id += '_';
  id += std::to_string(seconds);
  return id;
}

std::optional<std::string> store_domain_problem(std::string_view domain) {
  if (domain.empty()) return "the store domain is empty";
  if (domain.size() > 253) return "the store domain is longer than 253 characters";
  std::size_t labels = 0;
  std::size_t start = 0;
  // The loop runs one step past the last character, so the end closes the last label just as a dot
  // does. In "shop.example" the label "shop" closes at 4, start becomes 5, and "example" closes at
  // 12, which makes two labels.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i < domain.size() && domain[i] != '.') {
      const char c = domain[i];
      const bool allowed =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) {
        return "'" + std::string(domain) + "' is not a store domain (a host name such as " +
               "your-store.myshopify.com: letters, digits, '-' and '.')";
      }
      continue;
    }
    const std::string_view label = domain.substr(start, i - start);
    // The empty test comes first because front() and back() need at least one character. A
    // leading, doubled or trailing dot ends up here as an empty label.
    if (label.empty() || label.front() == '-' || label.back() == '-' || label.size() > 63) {
      return "'" + std::string(domain) + "' is not a store domain (a host name such as " +
             "your-store.myshopify.com)";
    }
    ++labels;
    start = i + 1;
  }
  if (labels < 2) {
    return "'" + std::string(domain) + "' is not a store domain (it has no dot; a store " +
           "domain is a host name such as your-store.myshopify.com)";
  }
  return std::nullopt;
}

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
  StoreSnapshot snapshot;
  snapshot.snapshot_id = snapshot_id(store_domain, seconds);
  snapshot.store_domain = std::string(store_domain);
  snapshot.archive_size_bytes = payload.size();
  snapshot.sha256_hash = std::move(hash);
  snapshot.created_at = format_rfc3339(std::chrono::system_clock::now());
  return snapshot;
}

StoreSnapshot SnapshotVault::create_snapshot(std::string_view store_domain,
                                             std::string_view payload) {
  StoreSnapshot snapshot = take_snapshot(store_domain, payload);
  record(snapshot);
  return snapshot;
}

void SnapshotVault::record(const StoreSnapshot& snapshot) {
  snapshots_.push_front(snapshot);
  // Each call adds one receipt, so a single pop is enough to restore the limit: the 51st receipt
  // pushes out the first.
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
  out.member("total_checkouts_backed_up", snapshot.total_checkouts_backed_up);
  out.member("total_assessments_backed_up", snapshot.total_assessments_backed_up);
  out.member("encrypted", snapshot.encrypted);
  out.member("location", snapshot.location);
  out.member("status", snapshot.status);
  if (snapshot.total_shopify_products_backed_up) {
    out.member("total_shopify_products_backed_up", *snapshot.total_shopify_products_backed_up);
  }
  out.end_object();
}

// With exceptions off, text that is not JSON parses to a discarded value, which is not an object,
// so it falls out at the first test. Unknown members are ignored.
std::optional<StoreSnapshot> read_snapshot_json(std::string_view text) {
  const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  StoreSnapshot s;
  const auto text_of = [&](const char* name, std::string& out) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // The unsigned test refuses -1 and 3.0 as well as text, so a count is never taken over wrapped
  // or rounded.
  const auto count_of = [&](const char* name, std::uint64_t& out) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  const auto encrypted = json.find("encrypted");
  if (encrypted == json.end() || !encrypted->is_boolean()) return std::nullopt;
  s.encrypted = encrypted->get<bool>();
  // The chain stops at the first missing or mistyped member; the half-filled receipt is then
  // dropped, not returned.
  if (text_of("snapshot_id", s.snapshot_id) && text_of("store_domain", s.store_domain) &&
      count_of("total_products_backed_up", s.total_products_backed_up) &&
      count_of("total_orders_backed_up", s.total_orders_backed_up) &&
      count_of("archive_size_bytes", s.archive_size_bytes) &&
      text_of("sha256_hash", s.sha256_hash) && text_of("created_at", s.created_at) &&
      count_of("total_checkouts_backed_up", s.total_checkouts_backed_up) &&
      count_of("total_assessments_backed_up", s.total_assessments_backed_up) &&
      text_of("location", s.location) && text_of("status", s.status)) {
    // Absence is allowed and leaves the optional unset, but a member that is there must be a
    // count: null or a text refuses the whole receipt.
    if (json.contains("total_shopify_products_backed_up")) {
      std::uint64_t shopify_products = 0;
      if (!count_of("total_shopify_products_backed_up", shopify_products)) return std::nullopt;
      s.total_shopify_products_backed_up = shopify_products;
    }
    return s;
  }
  return std::nullopt;
}

}  // namespace vantorell

// Whole copies of a store file, for the snapshot vault: taken while the store is in use, and
// checked before a copy is trusted or put back.
#pragma once

#include <cstdint>
#include <string>

#include "store/ledger.h"

namespace vantorell {

// What a store file holds, counted in one read transaction.
struct StoreCounts {
  std::uint64_t products = 0;  // the merchant's catalogue rows
  std::uint64_t orders = 0;    // orders kept (the checkouts that became orders)
  std::uint64_t checkouts = 0;
  std::uint64_t assessments = 0;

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

}  // namespace vantorell

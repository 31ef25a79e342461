// The ledger in memory: everything recorded lives as long as the process, and nothing is
// written to disk. It is the store file's ledger (sqlite_ledger.h) over an SQLite database in
// memory: the same tables and the same code, bounded as a process's memory is.
#pragma once

#include <cstddef>
#include <memory>

#include "store/ledger.h"

namespace vantorell {

// How many answered deliveries the ledger in memory remembers, and the bytes of their ids and
// answers it holds at most (each retried delivery keeps a whole answer, and answers grow with
// what senders put in their payloads, so the count alone does not bound the memory).
inline constexpr std::size_t kRememberedDeliveries = 1000;
inline constexpr std::size_t kRememberedDeliveryBytes = 16 * 1024 * 1024;

// Counters from zero; the recent list keeps the newest Ledger::kRecentLimit assessments and
// the listing the newest Ledger::kMaxSnapshots receipts, whole; the latest deliveries are
// remembered (kRememberedDeliveries, kRememberedDeliveryBytes; the oldest forgotten first),
// and the newest model. Pages of assessments reach back as far as the recent list. No
// catalogue is kept (the engine's index is the only one), and no delivery or early checkout
// expires with time. Every record is stored on the caller's thread before it returns, and
// `done` is called there; a failure is SQLite's own (out of memory).
std::unique_ptr<Ledger> make_memory_ledger();

}  // namespace vantorell

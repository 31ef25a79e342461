// The ledger in memory: everything recorded lives as long as the process.
#pragma once

#include <memory>

#include "store/ledger.h"

namespace vantorell {

// Counters from zero; the recent list keeps the newest Ledger::kRecentLimit assessments and
// the vault the newest Ledger::kMaxSnapshots receipts; a DeliveryLog remembers the answers
// to the latest deliveries (bounded in count and bytes). Pages of assessments reach back as
// far as the recent list. Every record succeeds, before it returns.
std::unique_ptr<Ledger> make_memory_ledger();

}  // namespace vantorell

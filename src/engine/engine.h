// The one in-memory engine that every front end works on.
//
// Created once at start-up and never replaced; shared by reference counting. All change
// happens inside its parts, each behind its own lock. Lock order: the index lock before the
// counter lock; no awaitable lock is waited for while a blocking lock is held.
#pragma once

#include <cstdint>
#include <memory>

#include "cart_interceptor/cart_interceptor.h"
#include "base/async_mutex.h"
#include "search/inverted_index.h"
#include "vault/snapshot_vault.h"

namespace vantorell {

struct SuiteEngine {
  // The catalogue and its postings, behind the index lock.
  std::shared_ptr<AsyncLocked<InvertedIndex>> search_index;
  // Counters and recent assessments, behind the interceptor's own blocking locks.
  std::shared_ptr<CartInterceptor> cart_interceptor;
  // Snapshots of this process, behind the vault's blocking lock.
  std::shared_ptr<SnapshotVault> vault;
  // Requests served by the dashboard's search route, behind the counter lock.
  std::shared_ptr<AsyncLocked<std::uint64_t>> total_searches_executed;
};

// A ready engine: demo catalogue indexed, counters zero, vault and recent list empty.
std::shared_ptr<const SuiteEngine> create_engine();

}  // namespace vantorell

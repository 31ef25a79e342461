/*
 * Serves the ledger's summary figures from a cache that is rebuilt only when the data version
 * moves or the recent assessments are first asked for. Under read_mutex_, figures refreshes the
 * cache, copies it and adds the searches not yet written. A refresh fills a new cache inside one
 * read transaction, then moves over the lists that are still current and replaces the old cache.
 */
#include "store/internal/sqlite_ledger_impl.h"

namespace vantorell::ledger_internal {

// Takes no lock; the count shows up in figures at once through the pending total.
void SqliteLedger::count_searches(std::uint64_t count) { pending_searches_ += count; }

LedgerFigures SqliteLedger::figures(WithRecent with_recent) {
  const std::scoped_lock lock(read_mutex_);
  refresh(with_recent);
  // The additions below go to a copy. With 40 stored and 3 pending searches the caller sees 43
  // while the cache keeps 40, so repeated calls do not add the 3 again.
  LedgerFigures figures = cache_.figures;
  // Read under read_mutex_, which a flush holds from taking the pending count to its commit.
  figures.total_searches_executed += pending_searches_.load();
  // Only the copy loses the list; the cache keeps it for later calls.
  if (with_recent == WithRecent::no) figures.recent_assessments.clear();
  return figures;
}

// A SqliteError ends here: callers get the last good figures, and since the cached version is
// unchanged, the next call tries again.
void SqliteLedger::refresh(WithRecent with_recent) {
  try {
    // Read before the transaction begins. A commit landing in between leaves newer rows under an
    // older version, which costs one extra refresh instead of hiding the change.
    const std::int64_t version = data_version();
    const bool needs_recent = with_recent == WithRecent::yes && !cache_.has_recent;
    if (version == cache_.data_version && !needs_recent) return;
    Cache fresh;
    fresh.data_version = version;
    // A recent list once read is kept up to date: the rows added since are all it reads.
    fresh.has_recent = with_recent == WithRecent::yes || cache_.has_recent;
    // One transaction makes the counters, assessments and snapshots come from the same state.
    reader_db_->exec("BEGIN");
    try {
      read_figures(fresh, cache_);
      reader_db_->exec("COMMIT");
    } catch (const SqliteError&) {
      reader_db_->exec("ROLLBACK");
      throw;
    }
    // What is still current is moved over only now that nothing can fail.
    if (fresh.has_recent && cache_.has_recent) {
      std::vector<RiskAssessment>& recent = fresh.figures.recent_assessments;
      // The new rows are already in front, and older ones fill up the rest. With a limit of 5, two
      // new rows keep the first three old ones.
      for (RiskAssessment& kept : cache_.figures.recent_assessments) {
        if (recent.size() == kRecentLimit) break;
        recent.push_back(std::move(kept));
      }
    }
    // Equal ids mean read_figures skipped the snapshots, so the old list must be carried over or
    // it would be lost.
    if (fresh.newest_snapshot == cache_.newest_snapshot) {
      fresh.snapshots = std::move(cache_.snapshots);
    }
    fresh.figures.store_snapshots_count = fresh.snapshots.size();
    cache_ = std::move(fresh);
  } catch (const SqliteError&) {
  }
}

void SqliteLedger::read_figures(Cache& cache, const Cache& previous) {
  Statement& counters = figure_sql_.counters.fresh();
  while (counters.step()) {
    const std::string name = counters.column_text(0);
    const auto value = static_cast<std::uint64_t>(counters.column_int(1));
    if (name == "searches_executed") cache.figures.total_searches_executed = value;
    if (name == "carts_intercepted") cache.figures.total_abandoned_carts_intercepted = value;
    if (name == "cod_blocked") cache.figures.high_risk_cod_blocked = value;
  }
  counters.reset();
  if (cache.has_recent) {
    // Without an earlier list the read starts from 0; otherwise only rows after the last one seen
    // are wanted.
    const std::int64_t after = previous.has_recent ? previous.newest_assessment : 0;
    Statement& newer = figure_sql_.newer_assessments.fresh().bind(1, after).bind(
        2, static_cast<std::int64_t>(kRecentLimit));
    std::vector<RiskAssessment>& recent = cache.figures.recent_assessments;
    cache.newest_assessment = after;
    while (newer.step()) {
      // Relies on rows arriving newest first: after 40, rows 43, 42 and 41 set the mark to 43.
      // With no new rows the earlier mark stays.
      if (recent.empty()) cache.newest_assessment = newer.column_int(0);
      recent.push_back(cut_for_display(assessment_row(newer)));
    }
    newer.reset();
  }
  Statement& newest = figure_sql_.newest_snapshot.fresh();
  cache.newest_snapshot = newest.step() ? newest.column_int(0) : 0;
  newest.reset();
  // This early return leaves the snapshots empty for refresh to fill from the old cache.
  if (cache.newest_snapshot == previous.newest_snapshot) return;
  Statement& snapshots = figure_sql_.snapshots.fresh();
  snapshots.bind(1, static_cast<std::int64_t>(kMaxSnapshots));
  while (snapshots.step()) {
    cache.snapshots.push_back(StoreSnapshot{
        .snapshot_id = snapshots.column_text(0),
        .store_domain = snapshots.column_text(1),
        .total_products_backed_up = static_cast<std::uint64_t>(snapshots.column_int(2)),
        .total_orders_backed_up = static_cast<std::uint64_t>(snapshots.column_int(3)),
        .archive_size_bytes = static_cast<std::uint64_t>(snapshots.column_int(4)),
        .sha256_hash = snapshots.column_text(5),
        .created_at = snapshots.column_text(6),
        // The receipts table keeps the first seven fields; the vault (or, in memory,
        // receipt_rest) keeps the rest.
        .total_checkouts_backed_up = 0,
        .total_assessments_backed_up = 0,
        .encrypted = false,
        .location = {},
        .status = {},
        .total_shopify_products_backed_up = std::nullopt,
    });
    // Columns 7 to 12 are read only for an in-memory ledger.
    if (in_memory_) {
      StoreSnapshot& receipt = cache.snapshots.back();
      receipt.total_checkouts_backed_up = static_cast<std::uint64_t>(snapshots.column_int(7));
      receipt.total_assessments_backed_up = static_cast<std::uint64_t>(snapshots.column_int(8));
      receipt.encrypted = snapshots.column_int(9) != 0;
      receipt.location = snapshots.column_text(10);
      receipt.status = snapshots.column_text(11);
      // A null stays nullopt, so an unrecorded product count differs from a count of zero.
      if (!snapshots.column_is_null(12)) {
        receipt.total_shopify_products_backed_up =
            static_cast<std::uint64_t>(snapshots.column_int(12));
      }
    }
  }
  snapshots.reset();
}

}  // namespace vantorell::ledger_internal

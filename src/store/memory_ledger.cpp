#include "store/memory_ledger.h"

#include <mutex>
#include <utility>

#include "cart_interceptor/cart_interceptor.h"
#include "store/delivery_log.h"

namespace vantorell {
namespace {

static_assert(CartInterceptor::kRecentLimit == Ledger::kRecentLimit);
static_assert(SnapshotVault::kMaxSnapshots == Ledger::kMaxSnapshots);

class MemoryLedger final : public Ledger {
 public:
  void count_searches(std::uint64_t count) override {
    const std::scoped_lock lock(mutex_);
    total_searches_executed_ += count;
  }

  void record_assessment(AssessmentRecord record, AnswerDone done) override {
    std::string answer;
    {
      const std::scoped_lock lock(mutex_);
      answer = deliveries_.answer_once(record.delivery_id, [&] {
        cart_interceptor_.record(record.assessment);
        return std::move(record.answer);
      });
    }
    done(std::move(answer));
  }

  StoreResult<StoreSnapshot> record_snapshot(StoreSnapshot snapshot) override {
    const std::scoped_lock lock(mutex_);
    vault_.record(snapshot);
    return snapshot;
  }

  LedgerFigures figures(WithRecent with_recent) override {
    const std::scoped_lock lock(mutex_);
    const InterceptorCounts& counts = cart_interceptor_.interceptor_counts();
    LedgerFigures figures{
        .total_searches_executed = total_searches_executed_,
        .total_abandoned_carts_intercepted = counts.total_abandoned_carts_intercepted,
        .high_risk_cod_blocked = counts.high_risk_cod_blocked,
        .store_snapshots_count = vault_.snapshot_count(),
        .recent_assessments = {},
    };
    if (with_recent == WithRecent::yes) {
      figures.recent_assessments = cart_interceptor_.interceptor_stats().recent_assessments;
    }
    return figures;
  }

  std::vector<StoreSnapshot> list_snapshots() override {
    const std::scoped_lock lock(mutex_);
    return vault_.list_snapshots();
  }

  // The catalogue lives in the engine's index only.
  StoreResult<StoredCatalogue> stored_catalogue() override { return StoredCatalogue{}; }
  std::optional<StoreFailure> replace_catalogue(const std::vector<CatalogueRecord>&) override {
    return std::nullopt;
  }
  void change_products(std::vector<std::string>, std::optional<CatalogueRecord>,
                       AnswerDone done) override {
    done(std::string());
  }

  StoreResult<AssessmentPage> assessments(std::size_t limit,
                                          std::optional<std::uint64_t> before) override {
    const InterceptorStats stats = [&] {
      const std::scoped_lock lock(mutex_);
      return cart_interceptor_.interceptor_stats();
    }();
    // The i-th newest assessment is the (total - i)-th ever recorded: that number is its
    // cursor, as the row id is in the file.
    AssessmentPage page;
    std::uint64_t id = stats.total_abandoned_carts_intercepted;
    for (const RiskAssessment& assessment : stats.recent_assessments) {
      if (!before || id < *before) {
        if (page.items.size() == limit) {
          page.next_before = id + 1;
          break;
        }
        page.items.push_back(assessment);
      }
      --id;
    }
    return page;
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  std::uint64_t total_searches_executed_ = 0;
  CartInterceptor cart_interceptor_;
  SnapshotVault vault_;
  DeliveryLog deliveries_;
};

}  // namespace

std::unique_ptr<Ledger> make_memory_ledger() { return std::make_unique<MemoryLedger>(); }

}  // namespace vantorell

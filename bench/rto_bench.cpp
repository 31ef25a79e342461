// The COD risk model at 10,000 and 100,000 labelled orders: training (features in time order,
// the fit, the held-out evaluation against the rules) and one order's score at arrival, with
// its p50 and p99.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "rto/model.h"
#include "rto_testing/synthetic_orders.h"

namespace vantorell {
namespace {

constexpr std::int64_t kNow = 1'900'000'000;

// Every order labelled, so that the count is the number of labelled orders.
const std::vector<OrderRow>& history(std::size_t labelled) {
  static std::map<std::size_t, std::vector<OrderRow>> kept;
  auto it = kept.find(labelled);
  if (it == kept.end()) {
    it = kept.emplace(
                 labelled,
                 synthetic_orders({.orders = labelled, .cancelled_share = 0.0, .open_share = 0.0}))
             .first;
  }
  return it->second;
}

// New orders to score: the newest of a larger history, placed after every labelled one.
std::vector<OrderRow> arrivals(std::size_t labelled) {
  std::vector<OrderRow> rows = synthetic_orders({.orders = labelled + 2000, .seed = 11});
  rows.erase(rows.begin(), rows.end() - 2000);
  for (OrderRow& row : rows) {
    row.outcome = OrderOutcome::open;
    row.order.created_at += 365 * 86'400;
  }
  return rows;
}

void BM_Train(benchmark::State& state) {
  const auto labelled = static_cast<std::size_t>(state.range(0));
  const std::vector<OrderRow>& rows = history(labelled);
  RtoModel model;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<OrderRow> copy = rows;
    state.ResumeTiming();
    model = RtoModel::train(std::move(copy), kNow);
    benchmark::DoNotOptimize(model);
  }
  const ModelCard& card = model.card();
  state.counters["learned_active"] = model.learned() ? 1 : 0;
  state.counters["auc_learned"] = card.learned ? card.learned->auc : 0.0;
  state.counters["auc_rules"] = card.rules ? card.rules->auc : 0.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Train)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each call timed alone: the percentiles are over single scores, not batches.
void BM_ScoreOne(benchmark::State& state) {
  const auto labelled = static_cast<std::size_t>(state.range(0));
  const RtoModel model = RtoModel::train(history(labelled), kNow);
  const std::vector<OrderRow> orders = arrivals(labelled);
  const ScoreOptions options{std::nullopt, "PAY10"};
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t next = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    OrderScore score = model.score(orders[next], options);
    const auto took = std::chrono::steady_clock::now() - started;
    benchmark::DoNotOptimize(score);
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    next = (next + 1) % orders.size();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["learned_active"] = model.learned() ? 1 : 0;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_ScoreOne)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50'000);

}  // namespace
}  // namespace vantorell

BENCHMARK_MAIN();

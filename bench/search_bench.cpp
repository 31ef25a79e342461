// Micro-benchmarks of the tokenizer and the search on the demo catalogue.
#include <benchmark/benchmark.h>

#include "search/catalogue.h"
#include "search/inverted_index.h"
#include "search/tokenize.h"

namespace vantorell {
namespace {

void BM_Tokenize(benchmark::State& state) {
  const std::string text = "Active Noise-Cancelling Wireless Headphones Pro Audio & Electronics";
  for (auto _ : state) benchmark::DoNotOptimize(tokenize(text));
}
BENCHMARK(BM_Tokenize);

// The index is built before the loop, so only the search is timed; the query comes from the
// capture lines below.
void BM_Search(benchmark::State& state, const char* query) {
  const InvertedIndex index = build_index(demo_catalogue());
  for (auto _ : state) benchmark::DoNotOptimize(index.search(query, 10));
}
// The second argument becomes the suffix of the reported name, as in BM_Search/exact, and the
// third is passed as the query.
BENCHMARK_CAPTURE(BM_Search, exact, "wireless headphones");
BENCHMARK_CAPTURE(BM_Search, typo, "headphon");
BENCHMARK_CAPTURE(BM_Search, two_typos, "wireles snekers");
BENCHMARK_CAPTURE(BM_Search, no_match, "laptop");

}  // namespace
}  // namespace vantorell

BENCHMARK_MAIN();

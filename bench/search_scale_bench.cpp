// The search on synthetic catalogues of 1,000, 10,000 and 100,000 products: per-query
// latency (median and 99th percentile over many timed queries) for each kind of query,
// index build time and memory, and the former full walk over the postings, run on the same
// index and the same queries, as the baseline of the speed-up.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "search/internal/levenshtein_rows.h"
#include "search/inverted_index.h"
#include "search/tokenize.h"
#include "search/synthetic_catalogue.h"

namespace vantorell {
namespace {

constexpr std::uint64_t kCatalogueSeed = 2026;
constexpr std::size_t kQueriesPerKind = 200;
constexpr std::size_t kLimit = 10;

// The typo step as it was before the trie: every postings entry is decoded and compared
// (bounded Levenshtein with the length-gap cut), then the same accumulation and ranking.
std::vector<SearchHit> walk_every_entry(const InvertedIndex& index, std::string_view query,
                                        std::size_t limit) {
  const std::vector<std::string> tokens = tokenize(query);
  std::unordered_map<std::string_view, std::pair<float, bool>> accumulator;
  search_detail::Levenshtein levenshtein;
  std::u32string query_chars;
  std::u32string index_chars;
  for (const std::string& token : tokens) {
    if (const auto* ids = index.postings_for(token)) {
      for (const std::string& id : *ids) accumulator[id].first += 10.0f;
      continue;
    }
    const std::size_t reach = std::min<std::size_t>(2, token.size() - 1);
    search_detail::decode_into(token, query_chars);
    index.for_each_posting([&](const std::string& index_token, const auto& ids) {
      search_detail::decode_into(index_token, index_chars);
      const std::size_t d = levenshtein.distance(query_chars, index_chars, reach);
      if (d > reach) return;
      for (const std::string& id : ids) {
        auto& entry = accumulator[id];
        entry.first += d == 1 ? 6.0f : 3.0f;
        entry.second = true;
      }
    });
  }
  struct Ranked {
    std::string_view id;
    float score;
    bool typo;
    std::size_t position;
  };
  std::vector<Ranked> ranked;
  for (const auto& [id, entry] : accumulator) {
    ranked.push_back({id, entry.first, entry.second, *index.first_indexed_position(id)});
  }
  const std::size_t kept = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                    ranked.end(), [](const Ranked& a, const Ranked& b) {
                      return a.score != b.score ? a.score > b.score : a.position < b.position;
                    });
  std::vector<SearchHit> hits;
  for (std::size_t i = 0; i < kept; ++i) {
    hits.push_back({*index.find_product(ranked[i].id), ranked[i].score, ranked[i].typo});
  }
  return hits;
}

enum class Kind { exact, one_typo, two_typo, three_words, no_match };

struct Fixture {
  std::unique_ptr<InvertedIndex> index;
  std::vector<Product> catalogue;
  std::map<Kind, std::vector<std::string>> queries;
};

std::string edited(std::string word, std::mt19937_64& rng, std::size_t edits) {
  // ASCII words only, so a byte edit is a character edit.
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = rng() % word.size();
    const char c = static_cast<char>('a' + rng() % 26);
    switch (rng() % 3) {
      case 0: word.insert(word.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 1: word.erase(word.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: word[at] = c; break;
    }
  }
  return word;
}

bool plain_ascii(const std::string& word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Queries built from the catalogue itself: a word of a random product (so common words
// come up as often as they occur), edited to the wanted distance from every index token.
std::map<Kind, std::vector<std::string>> make_queries(const std::vector<Product>& catalogue,
                                                      const InvertedIndex& index) {
  std::mt19937_64 rng(99);
  const auto product_word = [&](std::size_t min_bytes) {
    for (;;) {
      const Product& p = catalogue[rng() % catalogue.size()];
      const std::vector<std::string> words = tokenize(p.title + " " + p.category);
      const std::string& word = words[rng() % words.size()];
      if (word.size() >= min_bytes && plain_ascii(word)) return word;
    }
  };
  // A word whose nearest index token is exactly `distance` edits away.
  search_detail::Levenshtein levenshtein;
  std::u32string word_chars;
  std::u32string token_chars;
  const auto nearest = [&](const std::string& word) {
    std::size_t best = 3;
    search_detail::decode_into(word, word_chars);
    index.for_each_posting([&](const std::string& token, const auto&) {
      search_detail::decode_into(token, token_chars);
      best = std::min(best, levenshtein.distance(word_chars, token_chars, best - 1));
    });
    return best;
  };
  const auto typo_word = [&](std::size_t distance) {
    for (;;) {
      const std::string word = edited(product_word(5), rng, distance);
      if (word.size() >= 3 && nearest(word) == distance) return word;
    }
  };

  std::map<Kind, std::vector<std::string>> queries;
  for (std::size_t i = 0; i < kQueriesPerKind; ++i) {
    queries[Kind::exact].push_back(product_word(2));
    queries[Kind::one_typo].push_back(typo_word(1));
    queries[Kind::two_typo].push_back(typo_word(2));
    queries[Kind::three_words].push_back(product_word(2) + " " + typo_word(1 + i % 2) + " " +
                                         product_word(2));
    for (;;) {
      std::string word;
      for (std::size_t n = 6 + rng() % 4; n > 0; --n) word += static_cast<char>('a' + rng() % 26);
      if (walk_every_entry(index, word, 1).empty()) {
        queries[Kind::no_match].push_back(word);
        break;
      }
    }
  }
  return queries;
}

Fixture& fixture(std::size_t size) {
  static std::map<std::size_t, Fixture> fixtures;
  Fixture& f = fixtures[size];
  if (!f.index) {
    f.catalogue = synthetic_catalogue(size, kCatalogueSeed);
    f.index = std::make_unique<InvertedIndex>(build_index(f.catalogue));
    f.queries = make_queries(f.catalogue, *f.index);
  }
  return f;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[at];
}

double elapsed_us(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void BM_Query(benchmark::State& state, Kind kind) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Fixture& f = fixture(size);
  const std::vector<std::string>& queries = f.queries.at(kind);

  std::vector<double> samples;
  for (auto _ : state) {
    double total = 0.0;
    for (const std::string& query : queries) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(f.index->search(query, kLimit));
      const double us = elapsed_us(start);
      samples.push_back(us);
      total += us;
    }
    state.SetIterationTime(total / 1e6 / static_cast<double>(queries.size()));
  }

  // The baseline on the same index and queries, once each; it also checks the answers.
  std::vector<double> baseline;
  for (const std::string& query : queries) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<SearchHit> expected = walk_every_entry(*f.index, query, kLimit);
    baseline.push_back(elapsed_us(start));
    if (f.index->search(query, kLimit) != expected) {
      state.SkipWithError(("answers differ for query \"" + query + "\"").c_str());
      return;
    }
  }
  const double p50 = percentile(samples, 0.5);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["walk_p50_us"] = percentile(baseline, 0.5);
  state.counters["walk_p99_us"] = percentile(baseline, 0.99);
  state.counters["speedup_p50"] = percentile(baseline, 0.5) / p50;
  state.counters["speedup_p99"] = percentile(baseline, 0.99) / percentile(samples, 0.99);
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_BuildIndex(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<Product> catalogue = synthetic_catalogue(size, kCatalogueSeed);
  std::size_t index_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before = heap_in_use();
    std::vector<Product> copy = catalogue;
    state.ResumeTiming();
    InvertedIndex index = build_index(std::move(copy));
    state.PauseTiming();
    // The vector passed in is gone: what is left is the index with its product records.
    index_bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(index);
    state.ResumeTiming();
  }
  const std::size_t before = heap_in_use();
  const std::vector<Product> records = synthetic_catalogue(size, kCatalogueSeed);
  const std::size_t record_bytes = heap_in_use() - before;
  state.counters["bytes_per_product"] = static_cast<double>(index_bytes) / static_cast<double>(size);
  state.counters["record_bytes_per_product"] =
      static_cast<double>(record_bytes) / static_cast<double>(size);
  state.counters["tokens"] = static_cast<double>(build_index(records).token_count());
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(10000)->Arg(100000); }

BENCHMARK(BM_BuildIndex)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Query, exact, Kind::exact)->Apply(sizes)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, one_typo, Kind::one_typo)->Apply(sizes)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, two_typo, Kind::two_typo)->Apply(sizes)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, three_words, Kind::three_words)->Apply(sizes)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, no_match, Kind::no_match)->Apply(sizes)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantorell

BENCHMARK_MAIN();

// The search on synthetic catalogues of 1,000, 10,000 and 100,000 products: per-query
// latency (median and 99th percentile over many timed queries) for each kind of query,
// index build time and memory, and the plain walk over every postings entry (the tests'
// reference query) on the same catalogue and queries, as the baseline of the speed-up. The
// merchant rules on the same products with descriptions, SKUs and options, built directly and
// read from a generated Shopify CSV export of them.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalog/catalogue_file.h"
#include "search/inverted_index.h"
#include "search/search_rules.h"
#include "search/tokenize.h"
#include "search_testing/posting_ids.h"
#include "search_testing/search_oracle.h"
#include "search_testing/synthetic_catalogue.h"

namespace vantorell {
namespace {

constexpr std::uint64_t kCatalogueSeed = 2026;
constexpr std::size_t kQueriesPerKind = 200;
constexpr std::size_t kLimit = 10;

enum class Kind { exact, one_typo, two_typo, three_words, no_match };

struct Fixture {
  std::unique_ptr<InvertedIndex> index;
  oracle::OracleIndex walk;  // the plain walk over every postings entry, the baseline
  std::vector<Product> catalogue;
  std::map<Kind, std::vector<std::string>> queries;
};

std::string edited(std::string word, std::mt19937_64& rng, std::size_t edits) {
  // ASCII words only, so a byte edit is a character edit.
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = rng() % word.size();
    const char c = static_cast<char>('a' + rng() % 26);
    switch (rng() % 3) {
      case 0:
        word.insert(word.begin() + static_cast<std::ptrdiff_t>(at), c);
        break;
      case 1:
        word.erase(word.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        word[at] = c;
        break;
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
                                                      const InvertedIndex& index,
                                                      const oracle::OracleIndex& walk) {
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
  std::vector<std::u32string> vocabulary;
  index.for_each_posting([&](const std::string& token, std::span<const std::uint32_t>) {
    vocabulary.push_back(oracle::code_points(token));
  });
  const auto nearest = [&](const std::string& word) {
    std::size_t best = 3;
    const std::u32string word_chars = oracle::code_points(word);
    for (const std::u32string& token : vocabulary) {
      // The length gap bounds the distance from below and rules out most tokens.
      const std::size_t gap = word_chars.size() > token.size() ? word_chars.size() - token.size()
                                                               : token.size() - word_chars.size();
      if (gap < best) best = std::min(best, oracle::plain_levenshtein(word_chars, token));
    }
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
      if (walk.search(word, 1).empty()) {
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
    for (const Product& product : f.catalogue) f.walk.index_product(product);
    f.queries = make_queries(f.catalogue, *f.index, f.walk);
  }
  return f;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[at];
}

double elapsed_us(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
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
    const std::vector<SearchHit> expected = f.walk.search(query, kLimit);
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
  state.counters["bytes_per_product"] =
      static_cast<double>(index_bytes) / static_cast<double>(size);
  state.counters["record_bytes_per_product"] =
      static_cast<double>(record_bytes) / static_cast<double>(size);
  state.counters["tokens"] = static_cast<double>(search_testing::token_count(build_index(records)));
}

// A merchant's catalogue: the same products with descriptions (80 words on average), SKUs,
// options and tags, searched by the merchant rules. The baseline is the full walk the trie
// replaces: every distinct index token compared with the query word (a swap of neighbours
// as one edit, rows reused, the length gap skipping most tokens), every product of a token
// within the word's allowance gathered. Checked against the index: the same number of
// products matched.
struct MerchantFixture {
  std::unique_ptr<InvertedIndex> index;
  std::vector<std::u32string> vocabulary;
  std::vector<std::vector<std::uint32_t>> vocabulary_ordinals;
  std::map<Kind, std::vector<std::string>> queries;
};

// Bounded optimal string alignment distance with three reused rows.
std::size_t swap_distance(const std::u32string& a, const std::u32string& b, std::size_t bound,
                          std::vector<std::size_t> (&rows)[3]) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > bound) return gap;
  for (auto& row : rows) row.assign(b.size() + 1, 0);
  std::vector<std::size_t>* two_back = &rows[0];
  std::vector<std::size_t>* previous = &rows[1];
  std::vector<std::size_t>* current = &rows[2];
  for (std::size_t j = 0; j <= b.size(); ++j) (*previous)[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    (*current)[0] = i;
    std::size_t row_min = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t d = std::min({(*previous)[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1),
                                (*previous)[j] + 1, (*current)[j - 1] + 1});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d = std::min(d, (*two_back)[j - 2] + 1);
      }
      (*current)[j] = d;
      row_min = std::min(row_min, d);
    }
    if (row_min > bound) return row_min;
    std::swap(two_back, previous);
    std::swap(previous, current);
  }
  return (*previous)[b.size()];
}

// How many products the walk finds for one query word, as the typo step finds them.
std::size_t walk_total(const MerchantFixture& f, const std::string& word) {
  thread_local std::vector<std::size_t> rows[3];
  thread_local std::vector<std::uint8_t> seen;
  const std::u32string chars = oracle::code_points(word);
  const std::size_t allowance = typo_allowance(merchant_search_rules(), word.size(), chars.size());
  seen.assign(f.index->product_count(), 0);
  std::size_t total = 0;
  for (std::size_t t = 0; t < f.vocabulary.size(); ++t) {
    const std::size_t d = swap_distance(chars, f.vocabulary[t], allowance, rows);
    if (d == 0 || d > allowance) continue;
    for (const std::uint32_t ordinal : f.vocabulary_ordinals[t]) {
      if (seen[ordinal] == 0) ++total;
      seen[ordinal] = 1;
    }
  }
  return total;
}

// Fills the fixture's walk vocabulary and queries from its index and the titles' words.
void prepare(MerchantFixture& f, const std::vector<std::string>& words) {
  f.index->for_each_posting([&](const std::string& token, std::span<const std::uint32_t> ords) {
    f.vocabulary.push_back(oracle::code_points(token));
    f.vocabulary_ordinals.emplace_back(ords.begin(), ords.end());
  });
  std::mt19937_64 rng(99);
  const auto title_word = [&](std::size_t min_letters) {
    for (;;) {
      const std::string& word = words[rng() % words.size()];
      if (word.size() >= min_letters && plain_ascii(word)) return word;
    }
  };
  // A word the typo step must answer: no exact match, no word form, nearest token exactly
  // `distance` edits away.
  const auto typo_word = [&](std::size_t distance, std::size_t min_letters) {
    thread_local std::vector<std::size_t> rows[3];
    for (;;) {
      const std::string word = edited(title_word(min_letters), rng, distance);
      if (word.size() < min_letters) continue;
      const SearchPage page =
          f.index->search_page(word, {.limit = 1, .offset = 0, .prefix = false});
      if (page.hits.empty() || !page.hits.front().is_typo_match) continue;
      const std::u32string chars = oracle::code_points(word);
      std::size_t nearest = 3;
      for (const std::u32string& token : f.vocabulary) {
        nearest = std::min(nearest, swap_distance(chars, token, nearest, rows));
      }
      if (nearest == distance) return word;
    }
  };
  for (std::size_t i = 0; i < kQueriesPerKind; ++i) {
    f.queries[Kind::exact].push_back(title_word(2));
    f.queries[Kind::one_typo].push_back(typo_word(1, 4));
    f.queries[Kind::two_typo].push_back(typo_word(2, 8));
  }
}

std::vector<std::string> title_words(const std::vector<IndexEntry>& entries) {
  std::vector<std::string> words;
  for (const IndexEntry& entry : entries) {
    for (const std::string& word : tokenize(entry.product.title)) words.push_back(word);
  }
  return words;
}

MerchantFixture& merchant_fixture(std::size_t size) {
  static std::map<std::size_t, MerchantFixture> fixtures;
  MerchantFixture& f = fixtures[size];
  if (f.index) return f;
  std::vector<IndexEntry> entries = synthetic_entries(size, kCatalogueSeed);
  const std::vector<std::string> words = title_words(entries);
  f.index = std::make_unique<InvertedIndex>(
      build_entry_index(std::move(entries), merchant_search_rules()));
  prepare(f, words);
  return f;
}

// The synthetic merchant catalogue as Shopify's product CSV export writes it: a product row
// with its description as HTML (paragraphs, a list, emphasis, entities), vendor, type,
// category path and tags, and three variant rows with their SKUs and sizes.
std::string csv_cell(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string export_csv(const std::vector<IndexEntry>& entries) {
  std::string out =
      "Handle,Title,Body (HTML),Vendor,Product Category,Type,Tags,Variant SKU,Option1 Value,"
      "Variant Price,Variant Inventory Qty,Image Src,Status\n";
  constexpr std::array<std::string_view, 3> kSizes = {"S", "M", "L"};
  for (const IndexEntry& entry : entries) {
    const Product& p = entry.product;
    const std::string& description = entry.texts.back().text;
    // Split the copy into a paragraph, an emphasised phrase and a list of three items.
    const std::size_t first = description.find(' ', description.size() / 3);
    const std::size_t second = description.find(' ', 2 * description.size() / 3);
    std::string html = "<p>" + description.substr(0, first) + " &amp; <strong>" +
                       description.substr(first + 1, second - first - 1) +
                       "</strong>.</p><ul><li>" + description.substr(second + 1) +
                       "</li><li>Care: hand wash&nbsp;only</li></ul>";
    const std::string vendor = p.title.substr(0, p.title.find(' '));
    const std::string price = std::to_string(static_cast<long>(p.price)) + ".00";
    const std::string& sku = entry.texts[1].text;
    for (std::size_t v = 0; v < kSizes.size(); ++v) {
      out += p.id + ",";
      if (v == 0) {
        out += csv_cell(p.title) + "," + csv_cell(html) + "," + csv_cell(vendor) + "," +
               csv_cell("Apparel & Accessories > " + p.category) + "," + csv_cell(p.category) +
               "," + csv_cell(entry.texts[0].text + ", festive") + ",";
      } else {
        out += ",,,,,,";
      }
      out += sku + "-" + std::string(kSizes[v]) + "," + std::string(kSizes[v]) + "," + price + "," +
             (p.in_stock ? "5" : "0") + ",";
      out += v == 0 ? p.image_url : "";
      out += v == 0 ? ",active\n" : ",\n";
    }
  }
  return out;
}

struct ExportFixture {
  MerchantFixture search;
  std::size_t csv_bytes = 0;
  double read_ms = 0;
  double build_ms = 0;
};

ExportFixture& export_fixture() {
  static ExportFixture f;
  if (f.search.index) return f;
  const std::string csv = export_csv(synthetic_entries(100000, kCatalogueSeed));
  f.csv_bytes = csv.size();
  const auto start = std::chrono::steady_clock::now();
  CatalogueResult read = read_catalogue_text(csv);
  if (!read) {
    std::fprintf(stderr, "%s\n", format_catalogue_error("export", read.error()).c_str());
    std::abort();
  }
  std::vector<IndexEntry> entries;
  entries.reserve(read.records().size());
  for (const CatalogueRecord& record : read.records()) entries.push_back(index_entry(record));
  f.read_ms = elapsed_us(start) / 1e3;
  const std::vector<std::string> words = title_words(entries);
  const auto built = std::chrono::steady_clock::now();
  f.search.index = std::make_unique<InvertedIndex>(
      build_entry_index(std::move(entries), merchant_search_rules()));
  f.build_ms = elapsed_us(built) / 1e3;
  prepare(f.search, words);
  return f;
}

// The calling thread's CPU time in microseconds: on a machine shared with other work, a
// query's wall time includes the time slices the scheduler gave to others.
double thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void run_merchant_queries(benchmark::State& state, MerchantFixture& f, Kind kind) {
  const std::vector<std::string>& queries = f.queries.at(kind);
  const SearchRequest request{.limit = kLimit, .offset = 0, .prefix = false};

  std::vector<double> samples;
  std::vector<double> cpu_samples;
  for (auto _ : state) {
    double total = 0.0;
    for (const std::string& query : queries) {
      const double cpu_start = thread_cpu_us();
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(f.index->search_page(query, request));
      const double us = elapsed_us(start);
      cpu_samples.push_back(thread_cpu_us() - cpu_start);
      samples.push_back(us);
      total += us;
    }
    state.SetIterationTime(total / 1e6 / static_cast<double>(queries.size()));
  }
  state.counters["p50_us"] = percentile(samples, 0.5);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["cpu_p99_us"] = percentile(cpu_samples, 0.99);
  if (kind == Kind::exact) return;  // the walk is the typo step's baseline
  std::vector<double> baseline;
  std::vector<double> cpu_baseline;
  for (const std::string& query : queries) {
    const double cpu_start = thread_cpu_us();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t expected = walk_total(f, query);
    baseline.push_back(elapsed_us(start));
    cpu_baseline.push_back(thread_cpu_us() - cpu_start);
    if (f.index->search_page(query, request).total != expected) {
      state.SkipWithError(("totals differ for query \"" + query + "\"").c_str());
      return;
    }
  }
  state.counters["walk_p50_us"] = percentile(baseline, 0.5);
  state.counters["walk_p99_us"] = percentile(baseline, 0.99);
  state.counters["speedup_p50"] = percentile(baseline, 0.5) / percentile(samples, 0.5);
  state.counters["speedup_p99"] = percentile(baseline, 0.99) / percentile(samples, 0.99);
  state.counters["cpu_speedup_p99"] =
      percentile(cpu_baseline, 0.99) / percentile(cpu_samples, 0.99);
}

void BM_MerchantQuery(benchmark::State& state, Kind kind) {
  run_merchant_queries(state, merchant_fixture(static_cast<std::size_t>(state.range(0))), kind);
}

// The same queries' kinds on the index imported from the export: what a merchant's
// searches cost on the catalogue as the program reads it.
void BM_ExportQuery(benchmark::State& state, Kind kind) {
  ExportFixture& f = export_fixture();
  run_merchant_queries(state, f.search, kind);
  state.counters["csv_mb"] = static_cast<double>(f.csv_bytes) / 1e6;
  state.counters["read_ms"] = f.read_ms;
  state.counters["build_ms"] = f.build_ms;
}

void BM_BuildMerchantIndex(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<IndexEntry> entries = synthetic_entries(size, kCatalogueSeed);
  std::size_t index_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<IndexEntry> copy = entries;
    const std::size_t before = heap_in_use();
    state.ResumeTiming();
    InvertedIndex index = build_entry_index(std::move(copy), merchant_search_rules());
    state.PauseTiming();
    // The entries' texts are gone with the vector; the index keeps the product records.
    index_bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(index);
    state.ResumeTiming();
  }
  std::size_t description_words = 0;
  for (const IndexEntry& entry : entries)
    description_words += tokenize(entry.texts.back().text).size();
  state.counters["bytes_per_product"] =
      static_cast<double>(index_bytes) / static_cast<double>(size);
  state.counters["description_words_per_product"] =
      static_cast<double>(description_words) / static_cast<double>(size);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(10000)->Arg(100000); }

BENCHMARK(BM_BuildIndex)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Query, exact, Kind::exact)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, one_typo, Kind::one_typo)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, two_typo, Kind::two_typo)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, three_words, Kind::three_words)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Query, no_match, Kind::no_match)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_BuildMerchantIndex)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_MerchantQuery, exact, Kind::exact)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MerchantQuery, one_typo, Kind::one_typo)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MerchantQuery, two_typo, Kind::two_typo)
    ->Apply(sizes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExportQuery, exact, Kind::exact)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExportQuery, one_typo, Kind::one_typo)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExportQuery, two_typo, Kind::two_typo)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantorell

BENCHMARK_MAIN();

// The merchant's catalogue at 100,000 products: importing Shopify's CSV export (3 variants a
// product) into a ready index, against building the same index from records already in
// memory; and one live product update on that index, with its p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "catalog/catalogue_file.h"
#include "search/inverted_index.h"
#include "search_testing/synthetic_catalogue.h"

namespace vantorell {
namespace {

constexpr std::size_t kProducts = 100'000;

// Wraps the text in quotes and doubles each quote inside, so commas and quotes stay within one CSV
// cell: 5" pan becomes "5"" pan".
std::string csv_cell(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The export of the synthetic catalogue: a product row and two more variant rows each.
const std::string& export_csv() {
  // A function-local static, so the text is built on the first call and shared by both benchmarks
  // that read it; they call this before their timed loops.
  static const std::string text = [] {
    std::string out =
        "Handle,Title,Body (HTML),Vendor,Product Category,Type,Tags,Variant Price,"
        "Variant Compare At Price,Variant Inventory Qty,Image Src,Status\n";
    for (const Product& p : synthetic_catalogue(kProducts, 7)) {
      // The cast drops any fraction, so a price of 499.9 is written as 499.00.
      const std::string price = std::to_string(static_cast<long>(p.price)) + ".00";
      // Twelve cells in header order; Type and Variant Compare At Price are left empty.
      out += p.id + "," + csv_cell(p.title) + ",\"<p>Made with care, \"\"by hand\"\".</p>\",Acme," +
             csv_cell("Home > " + p.category) + ",," + "\"gift, festive\"," + price + ",," +
             (p.in_stock ? "5" : "0") + ",https://cdn.example.com/" + p.id + ".jpg,active\n";
      for (int v = 1; v <= 2; ++v) {
        // The handle ties the row to its product; six empty cells then put the price in the eighth
        // column.
        out += p.id + ",,,,,,," + price + ",,1,,\n";
      }
    }
    return out;
  }();
  return text;
}

void BM_ImportCsvIntoIndex(benchmark::State& state) {
  const std::string& text = export_csv();
  for (auto _ : state) {
    // Parsing sits inside the loop, so the time covers reading, conversion to entries and the
    // index build.
    CatalogueResult read = read_catalogue_text(text);
    if (!read) {
      state.SkipWithError(format_catalogue_error("export", read.error()).c_str());
      break;
    }
    std::vector<IndexEntry> entries;
    entries.reserve(read.records().size());
    for (const CatalogueRecord& record : read.records()) entries.push_back(index_entry(record));
    benchmark::DoNotOptimize(build_entry_index(std::move(entries), merchant_search_rules()));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ImportCsvIntoIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildIndexFromRecords(benchmark::State& state) {
  // Parsed once outside the loop, which leaves parsing and conversion out of the measured time.
  CatalogueResult read = read_catalogue_text(export_csv());
  if (!read) {
    state.SkipWithError(format_catalogue_error("export", read.error()).c_str());
    return;
  }
  std::vector<IndexEntry> entries;
  for (const CatalogueRecord& record : read.records()) entries.push_back(index_entry(record));
  for (auto _ : state) {
    // The build consumes its argument, so each iteration needs a fresh copy, and that copy is part
    // of the measured time.
    std::vector<IndexEntry> copy = entries;
    benchmark::DoNotOptimize(build_entry_index(std::move(copy), merchant_search_rules()));
  }
}
BENCHMARK(BM_BuildIndexFromRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

// Renames products of the 100,000 one at a time; p50 and p99 over the iterations.
void BM_UpdateOneProduct(benchmark::State& state) {
  std::vector<Product> products = synthetic_catalogue(kProducts, 7);
  InvertedIndex index = build_index(products);
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so the 20,000 iterations each pick a different product:
    // 0, 7919, 15838 and so on.
    Product changed = products[(i * 7919) % products.size()];
    changed.title += i % 2 == 0 ? " limited edition" : " festive pack";
    // The clock starts after the copy and rename, so the samples hold the upsert alone, while the
    // benchmark's own time includes both.
    const auto start = std::chrono::steady_clock::now();
    index.upsert_product(std::move(changed));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    ++i;
  }
  std::sort(micros.begin(), micros.end());
  // With 20,000 sorted samples, p50 is element 10,000 and p99 is element 19,800.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_UpdateOneProduct)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
}  // namespace vantorell

BENCHMARK_MAIN();

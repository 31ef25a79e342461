// The tokenizer and the typo-tolerant search over the demo catalogue, on arbitrary queries
// and limits. The first byte picks the limit; the rest is the query.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "search/catalogue.h"
#include "search/inverted_index.h"
#include "search/tokenize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorell;
  static const InvertedIndex index = build_index(demo_catalogue());
  if (size == 0) return 0;

  // 0..15 as is (the catalogue has 3 products), 255 as the largest size_t, others modulo 16.
  const std::size_t limit =
      data[0] == 0xff ? std::numeric_limits<std::size_t>::max() : std::size_t{data[0]} % 16;
  const std::string_view query(reinterpret_cast<const char*>(data + 1), size - 1);

  for (const std::string& token : tokenize(query)) FUZZ_CHECK(token.size() >= 2);

  const std::vector<SearchHit> hits = index.search(query, limit);
  FUZZ_CHECK(hits.size() <= limit);
  FUZZ_CHECK(hits.size() <= index.product_count());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    FUZZ_CHECK(index.find_product(hits[i].product.id) != nullptr);
    FUZZ_CHECK(hits[i].score > 0.0f);
    if (i > 0) FUZZ_CHECK(hits[i - 1].score >= hits[i].score);
  }
  return 0;
}

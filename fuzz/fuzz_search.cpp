// The tokenizer, the word forms and the typo-tolerant search by both rule sets, on arbitrary
// queries, limits and slices. The first byte picks the limit; the rest is the query.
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

  const std::vector<std::string> runs = tokenize_runs(query);
  FUZZ_CHECK(runs.size() >= tokenize(query).size());
  for (const std::string& run : runs) {
    const std::vector<std::string> forms = word_forms(run);
    FUZZ_CHECK(!forms.empty() && forms.front() == run);
  }

  // The demo rules, and the merchant rules (word forms, joins, prefixes, a description)
  // on a catalogue whose words the dictionary shares; the second byte's bits pick the slice.
  static const InvertedIndex merchant = [] {
    std::vector<IndexEntry> entries;
    for (Product& product : demo_catalogue()) {
      entries.push_back(
          {product,
           {{SearchField::description, "Soft noise cancelling arm chair t-shirt boxes"},
            {SearchField::detail, "SKU-1L 32GB"}}});
    }
    return build_entry_index(std::move(entries), merchant_search_rules());
  }();
  const std::size_t offset = size > 1 ? data[1] % 4 : 0;
  const bool prefix = size > 1 && (data[1] & 0x80) != 0;
  for (const InvertedIndex* searched : {&index, &merchant}) {
    const SearchPage page =
        searched->search_page(query, {.limit = limit, .offset = offset, .prefix = prefix});
    const std::vector<SearchHit>& hits = page.hits;
    FUZZ_CHECK(hits.size() <= limit);
    FUZZ_CHECK(page.total <= searched->product_count());
    FUZZ_CHECK(offset + hits.size() <= page.total || hits.empty());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      FUZZ_CHECK(searched->find_product(hits[i].product.id) != nullptr);
      FUZZ_CHECK(hits[i].score > 0.0f);
      if (i > 0) FUZZ_CHECK(hits[i - 1].score >= hits[i].score);
    }
  }
  return 0;
}

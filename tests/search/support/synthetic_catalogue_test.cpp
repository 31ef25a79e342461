/*
 * Checks that a generated product list is repeatable, well formed and searchable. The first test
 * compares lists made with different sizes and seeds, the second inspects the fields of 2000
 * products and then looks words up in an index built from those same products, and the third
 * compares token counts at two sizes. The tests share no state, since each generates its own list
 * from a fixed seed.
 */
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/inverted_index.h"
#include "search/tokenize.h"
#include "search_testing/posting_ids.h"
#include "search_testing/synthetic_catalogue.h"

namespace vantorell {
namespace {

using search_testing::posting_ids;
using search_testing::token_count;

TEST(SyntheticCatalogueTest, SameSeedSameProductsAndPrefixesAgree) {
  const std::vector<Product> small = synthetic_catalogue(300, 42);
  EXPECT_EQ(small, synthetic_catalogue(300, 42));
  const std::vector<Product> large = synthetic_catalogue(1000, 42);
  ASSERT_EQ(large.size(), 1000u);
  // The requested size must not disturb the sequence: the list of 300 has to equal the first 300
  // entries of the list of 1000. The size assertion above keeps begin() + 300 inside the vector.
  EXPECT_EQ(small, std::vector<Product>(large.begin(), large.begin() + 300));
  EXPECT_NE(small, synthetic_catalogue(300, 43));
  EXPECT_TRUE(synthetic_catalogue(0, 42).empty());
}

TEST(SyntheticCatalogueTest, ProductsAreWellFormedAndSearchable) {
  const std::vector<Product> products = synthetic_catalogue(2000, 1);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < products.size(); ++i) {
    const Product& p = products[i];
    char expected_id[32];
    // Ids count from 1 and are padded to six digits, so index 0 must give syn_000001 and index
    // 1999 syn_002000.
    std::snprintf(expected_id, sizeof expected_id, "syn_%06zu", i + 1);
    EXPECT_EQ(p.id, expected_id);
    ids.insert(p.id);
    EXPECT_GE(tokenize(p.title).size(), 2u) << "title: " << p.title;
    EXPECT_FALSE(tokenize(p.category).empty()) << "category: " << p.category;
    EXPECT_FALSE(p.handle.empty()) << "title: " << p.title;
    EXPECT_GT(p.price, 0.0) << "id: " << p.id;
    if (p.compare_at_price) {
      EXPECT_GT(*p.compare_at_price, p.price) << "id: " << p.id;
    }
  }
  EXPECT_EQ(ids.size(), products.size());

  // Hindi product words are part of the vocabulary, so the benchmarks' queries find them.
  const InvertedIndex index = build_index(products);
  for (const std::string word : {"kurta", "saree", "chappal", "dupatta", "ethnic", "kitchen"}) {
    EXPECT_TRUE(posting_ids(index, word).has_value()) << "word: " << word;
  }
}

TEST(SyntheticCatalogueTest, VocabularyGrowsWithTheCatalogue) {
  // A marketplace keeps adding brands and model codes; a fixed word list would make the
  // typo step look cheaper at scale than it is.
  const std::size_t small = token_count(build_index(synthetic_catalogue(1000, 5)));
  const std::size_t large = token_count(build_index(synthetic_catalogue(10000, 5)));
  EXPECT_GT(large, 3 * small);
}

}  // namespace
}  // namespace vantorell

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "search/catalogue.h"
#include "search/inverted_index.h"

namespace vantorell {
namespace {

// The tokens of the demo catalogue, by the one product that holds each.
const std::map<std::string, std::vector<std::string>>& demo_tokens() {
  static const std::map<std::string, std::vector<std::string>> tokens = {
      {"prod_001",
       {"active", "noise", "cancelling", "wireless", "headphones", "pro", "audio", "electronics"}},
      {"prod_002", {"breathable", "knit", "orthopedic", "running", "sneakers", "footwear"}},
      {"prod_003",
       {"smart", "ergonomic", "stainless", "steel", "water", "bottle", "1l", "home", "fitness"}},
  };
  return tokens;
}

std::vector<std::string> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& hit : hits) ids.push_back(hit.product.id);
  return ids;
}

TEST(InvertedIndexTest, DemoIndexHoldsThreeProductsAndTwentyThreeSingleIdTokens) {
  const InvertedIndex index = build_index(demo_catalogue());
  EXPECT_EQ(index.product_count(), 3u);
  EXPECT_EQ(index.token_count(), 23u);
  for (const auto& [id, tokens] : demo_tokens()) {
    for (const std::string& token : tokens) {
      const auto* ids = index.postings_for(token);
      ASSERT_NE(ids, nullptr) << "token: " << token;
      EXPECT_EQ(*ids, std::unordered_set<std::string>{id}) << "token: " << token;
    }
  }
  for (const Product& product : demo_catalogue()) {
    const Product* stored = index.find_product(product.id);
    ASSERT_NE(stored, nullptr) << "id: " << product.id;
    EXPECT_EQ(*stored, product);
  }
  EXPECT_EQ(index.find_product("prod_004"), nullptr);
  // Handles are not indexed.
  EXPECT_EQ(index.postings_for("anc"), nullptr);
}

TEST(InvertedIndexTest, RepeatedWordPostsTheIdOnce) {
  InvertedIndex index;
  index.index_product({"p1", "Pro Pro", "", "Pro", 1.0, {}, true, ""});
  EXPECT_EQ(index.token_count(), 1u);
  ASSERT_NE(index.postings_for("pro"), nullptr);
  EXPECT_EQ(*index.postings_for("pro"), std::unordered_set<std::string>{"p1"});
}

TEST(InvertedIndexTest, ReindexingAnIdReplacesTheRecordAndKeepsOldTokens) {
  InvertedIndex index = build_index(demo_catalogue());
  const Product replacement{
      "prod_002", "Trail Sneakers", "trail-sneakers", "Outdoor", 999.0, {}, false, ""};
  index.index_product(replacement);

  EXPECT_EQ(index.product_count(), 3u);
  EXPECT_EQ(index.token_count(), 25u);  // trail and outdoor are new; sneakers was there
  ASSERT_NE(index.find_product("prod_002"), nullptr);
  EXPECT_EQ(*index.find_product("prod_002"), replacement);
  for (const std::string token : {"trail", "outdoor", "sneakers", "footwear", "knit"}) {
    const auto* ids = index.postings_for(token);
    ASSERT_NE(ids, nullptr) << "token: " << token;
    EXPECT_EQ(*ids, std::unordered_set<std::string>{"prod_002"}) << "token: " << token;
  }
  // An old token now finds the new record.
  const std::vector<SearchHit> hits = index.search("footwear", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].product, replacement);
}

TEST(InvertedIndexTest, EqualScoresFollowFirstIndexedOrder) {
  // Enough products that a hash-ordered answer would almost surely differ, indexed in an
  // order unrelated to their ids.
  std::vector<Product> products;
  std::vector<std::string> indexing_order;
  for (const char* id : {"k", "c", "x", "a", "q", "m", "z", "b", "t", "f", "w", "d"}) {
    products.push_back({id, std::string("Lamp ") + id + id, "", "Lighting", 1.0, {}, true, ""});
    indexing_order.push_back(id);
  }
  InvertedIndex index = build_index(products);
  EXPECT_EQ(hit_ids(index.search("lamp", 100)), indexing_order);
  EXPECT_EQ(hit_ids(index.search("lamps", 100)), indexing_order);  // typo hits tie too

  // Indexing the first product again does not move it behind the others.
  index.index_product(products[0]);
  EXPECT_EQ(hit_ids(index.search("lighting", 100)), indexing_order);
}

}  // namespace
}  // namespace vantorell

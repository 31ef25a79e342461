/*
 * Exercises the inverted index through its stored records, its postings and its ranked answers.
 * Products get ordinals in the order they are first indexed, postings list those ordinals
 * ascending, and equal scores are returned in that same order. Indexing a known id again swaps the
 * record but keeps both its ordinal and the tokens it was posted under, so several tests index,
 * reindex and then look at old and new tokens together.
 */
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "search/catalogue.h"
#include "search/inverted_index.h"
#include "search_testing/posting_ids.h"

namespace vantorell {
namespace {

using search_testing::posting_ids;
using search_testing::token_count;

// The tokens of the demo catalogue, by the one product that holds each.
const std::map<std::string, std::vector<std::string>>& demo_tokens() {
  // The lists hold 8, 6 and 9 tokens, the 23 that the index test expects. No token appears under
  // two products, which is why each posting can be compared with a single id.
  static const std::map<std::string, std::vector<std::string>> tokens = {
      {"prod_001",
       {"active", "noise", "cancelling", "wireless", "headphones", "pro", "audio", "electronics"}},
      {"prod_002", {"breathable", "knit", "orthopedic", "running", "sneakers", "footwear"}},
      {"prod_003",
       {"smart", "ergonomic", "stainless", "steel", "water", "bottle", "1l", "home", "fitness"}},
  };
  return tokens;
}

// Keeps the order of the hits, which the tie test depends on.
std::vector<std::string> hit_ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& hit : hits) ids.push_back(hit.product.id);
  return ids;
}

TEST(InvertedIndexTest, DemoIndexHoldsThreeProductsAndTwentyThreeSingleIdTokens) {
  const InvertedIndex index = build_index(demo_catalogue());
  EXPECT_EQ(index.product_count(), 3u);
  EXPECT_EQ(token_count(index), 23u);
  for (const auto& [id, tokens] : demo_tokens()) {
    for (const std::string& token : tokens) {
      const auto ids = posting_ids(index, token);
      // Stops the test before an empty optional is dereferenced below.
      ASSERT_TRUE(ids.has_value()) << "token: " << token;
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
  EXPECT_FALSE(posting_ids(index, "anc").has_value());
}

TEST(InvertedIndexTest, RepeatedWordPostsTheIdOnce) {
  InvertedIndex index;
  index.index_product({"p1", "Pro Pro", "", "Pro", 1.0, {}, true, ""});
  // "Pro" occurs twice in the title and once in the category, yet all three fold into one token.
  EXPECT_EQ(token_count(index), 1u);
  ASSERT_TRUE(posting_ids(index, "pro").has_value());
  EXPECT_EQ(*posting_ids(index, "pro"), std::unordered_set<std::string>{"p1"});
}

TEST(InvertedIndexTest, ReindexingAnIdReplacesTheRecordAndKeepsOldTokens) {
  InvertedIndex index = build_index(demo_catalogue());
  const Product replacement{
      "prod_002", "Trail Sneakers", "trail-sneakers", "Outdoor", 999.0, {}, false, ""};
  index.index_product(replacement);

  EXPECT_EQ(index.product_count(), 3u);
  EXPECT_EQ(token_count(index), 25u);  // trail and outdoor are new; sneakers was there
  ASSERT_NE(index.find_product("prod_002"), nullptr);
  EXPECT_EQ(*index.find_product("prod_002"), replacement);
  // The first two tokens come from the new record, "sneakers" from both, and the last two only
  // from the replaced one.
  for (const std::string token : {"trail", "outdoor", "sneakers", "footwear", "knit"}) {
    const auto ids = posting_ids(index, token);
    ASSERT_TRUE(ids.has_value()) << "token: " << token;
    EXPECT_EQ(*ids, std::unordered_set<std::string>{"prod_002"}) << "token: " << token;
  }
  // An old token now finds the new record.
  const std::vector<SearchHit> hits = index.search("footwear", 10);
  // Neither the new title nor the new category contains "footwear", so the hit comes from the
  // posting left by the old record.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].product, replacement);
}

struct PostingsCase {
  std::string token;
  // Left empty for a token that was never indexed.
  std::vector<std::uint32_t> ordinals;
};

TEST(InvertedIndexTest, PostingsListOrdinalsAscendingAlsoAfterReindexing) {
  InvertedIndex index = build_index({
      {"a", "Lamp", "", "", 1.0, {}, true, ""},
      {"b", "Lamp Desk", "", "", 1.0, {}, true, ""},
      {"c", "Desk", "", "", 1.0, {}, true, ""},
  });
  // "a" keeps ordinal 0, so it lands in front of ordinals already posted under desk; indexed
  // twice, it is still listed once.
  index.index_product({"a", "Desk Chair", "", "", 1.0, {}, true, ""});
  index.index_product({"a", "Desk", "", "", 1.0, {}, true, ""});

  // Product "a" ends up titled just "Desk", but ordinal 0 stays under "lamp" and "chair" from its
  // earlier titles.
  const std::vector<PostingsCase> cases = {
      {"lamp", {0, 1}},
      {"desk", {0, 1, 2}},
      {"chair", {0}},
      {"sofa", {}},
  };
  for (const PostingsCase& c : cases) {
    const std::span<const std::uint32_t> ordinals = index.postings(c.token);
    // Copied into a vector because std::span has no equality operator.
    EXPECT_EQ(std::vector<std::uint32_t>(ordinals.begin(), ordinals.end()), c.ordinals)
        << "token: " << c.token;
  }
  // Must hold before the loop, which asks for the ids at ordinals 0 to 2.
  ASSERT_EQ(index.product_count(), 3u);
  const std::vector<std::string> ids = {"a", "b", "c"};
  for (std::uint32_t ordinal = 0; ordinal < ids.size(); ++ordinal) {
    EXPECT_EQ(index.id_at(ordinal), ids[ordinal]) << "ordinal: " << ordinal;
  }
}

// All twelve products share "lamp" and "lighting" and differ in a doubled-letter word such as
// "kk", so each query should score them alike. The limit of 100 exceeds twelve, so no hit is cut
// off.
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
  // No product contains "lamps"; it reaches "lamp" by one deletion.
  EXPECT_EQ(hit_ids(index.search("lamps", 100)), indexing_order);  // typo hits tie too

  // Indexing the first product again does not move it behind the others.
  index.index_product(products[0]);
  EXPECT_EQ(hit_ids(index.search("lighting", 100)), indexing_order);
}

}  // namespace
}  // namespace vantorell

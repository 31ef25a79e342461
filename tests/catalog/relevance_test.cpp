// What a shopper finds in a merchant's catalogue: a small export written for these tests
// (furniture, apparel, electronics, with descriptions, SKUs, options and category paths),
// read, indexed and searched by the merchant rules, each query with the products that must
// come first. The demo catalogue's answers are pinned in tests/search.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/catalogue_file.h"
#include "search/inverted_index.h"
#include "search/search_rules.h"
#include "search/synonyms.h"

namespace vantorell {
namespace {

InvertedIndex relevance_index() {
  const CatalogueResult read =
      read_catalogue_file(std::string(VANTORELL_CATALOG_FIXTURES) + "/relevance_catalogue.csv");
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
  std::vector<IndexEntry> entries;
  if (read.ok()) {
    for (const CatalogueRecord& record : read.records()) entries.push_back(index_entry(record));
  }
  return build_entry_index(std::move(entries), merchant_search_rules());
}

struct Hit {
  std::string id;
  float score;
  bool typo;
  friend bool operator==(const Hit&, const Hit&) = default;
  friend void PrintTo(const Hit& h, std::ostream* os) {
    *os << h.id << "/" << h.score << (h.typo ? "/typo" : "");
  }
};

std::vector<Hit> hits_of(const std::vector<SearchHit>& hits) {
  std::vector<Hit> out;
  for (const SearchHit& hit : hits) out.push_back({hit.product.id, hit.score, hit.is_typo_match});
  return out;
}

TEST(Relevance, QueriesFindWhatAShopperMeans) {
  const InvertedIndex index = relevance_index();
  ASSERT_EQ(index.product_count(), 15u);
  const struct {
    std::string query;
    std::vector<Hit> expected;  // the whole answer, best first
  } rows[] = {
      // A word only the description holds (a script's words are not the description's).
      {"wicker", {{"lounge-chair", 2, false}}},
      {"aluminium", {{"bar-chair", 2, false}}},
      // The broadest level of the category.
      {"apparel",
       {{"cotton-tshirt", 6, false},
        {"formal-shirt", 6, false},
        {"running-shoes", 6, false},
        {"silk-kurta", 6, false}}},
      // Found by its description and vendor (the heavier counts), not the near misses case,
      // cone and care, which a word matched exactly somewhere never falls through to.
      {"cane", {{"rattan-armchair", 4, false}}},
      // A plural and its singular are one word, wherever the catalogue holds which.
      {"stools", {{"teak-stool", 10, false}, {"bar-chair", 6, false}}},
      {"stool", {{"teak-stool", 10, false}, {"bar-chair", 6, false}}},
      {"boxes", {{"jute-box", 10, false}}},
      {"shoe", {{"running-shoes", 10, false}}},
      // Split or joined: the armchair is both words of "arm chair".
      {"arm chair",
       {{"rattan-armchair", 20, false}, {"bar-chair", 10, false}, {"lounge-chair", 10, false}}},
      {"armchair", {{"rattan-armchair", 10, false}}},
      {"tshirt", {{"cotton-tshirt", 10, false}}},
      {"t-shirt", {{"cotton-tshirt", 20, false}, {"formal-shirt", 10, false}}},
      // Sizes and numbers whole: 32gb is no typo of 64gb; an option value is found.
      {"32gb", {{"phone-32gb", 10, false}}},
      {"xl", {{"cotton-tshirt", 4, false}}},
      // A swap of neighbouring letters is one edit.
      {"headphnoes", {{"wireless-headphones", 6, true}}},
      // Typo allowance by length: none under 4 letters, one from 4.
      {"cse", {}},
      {"shrt", {{"cotton-tshirt", 6, true}, {"formal-shirt", 6, true}}},
      // By SKU.
      {"ph-10-32", {{"phone-32gb", 12, false}, {"phone-64gb", 4, false}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hits_of(index.search(row.query, 10)), row.expected) << "query: " << row.query;
  }
}

TEST(Relevance, CountsEveryMatchAndPagesThroughThem) {
  const InvertedIndex index = relevance_index();
  const auto ids = [](const SearchPage& page) {
    std::vector<std::string> out;
    for (const SearchHit& hit : page.hits) out.push_back(hit.product.id);
    return out;
  };
  // chair: two titles, the armchair's category ("Arm Chairs") and type ("Chairs").
  const SearchPage all = index.search_page("chair", {.limit = 10, .offset = 0, .prefix = false});
  EXPECT_EQ(all.total, 3u);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"bar-chair", "lounge-chair", "rattan-armchair"}));
  const SearchPage second = index.search_page("chair", {.limit = 1, .offset = 1, .prefix = false});
  EXPECT_EQ(second.total, 3u);
  EXPECT_EQ(ids(second), std::vector<std::string>{"lounge-chair"});
  const SearchPage past = index.search_page("chair", {.limit = 5, .offset = 9, .prefix = false});
  EXPECT_EQ(past.total, 3u);
  EXPECT_TRUE(past.hits.empty());
  // A limit of 0 still counts.
  EXPECT_EQ(index.search_page("chair", {.limit = 0, .offset = 0, .prefix = false}).total, 3u);
}

TEST(Relevance, TiesGoToWhatSellsThenTitle) {
  InvertedIndex index = relevance_index();
  const auto first_two = [&](const std::string& query) {
    const std::vector<SearchHit> hits = index.search(query, 2);
    std::vector<std::string> out;
    for (const SearchHit& hit : hits) out.push_back(hit.product.id);
    return out;
  };
  // Without sales figures, catalogue order.
  EXPECT_EQ(first_two("chair"), (std::vector<std::string>{"bar-chair", "lounge-chair"}));
  index.set_units_sold({{"lounge-chair", 3}, {"phone-64gb", 1}});
  EXPECT_EQ(first_two("chair"), (std::vector<std::string>{"lounge-chair", "bar-chair"}));
  // Equal sales (none): by title, whatever the catalogue order.
  EXPECT_EQ(first_two("display"), (std::vector<std::string>{"phone-64gb", "phone-32gb"}));
  index.set_units_sold({{"phone-32gb", 1}, {"phone-64gb", 1}});
  EXPECT_EQ(first_two("display"), (std::vector<std::string>{"phone-32gb", "phone-64gb"}));
}

TEST(Relevance, TheLastWordAsTyped) {
  const InvertedIndex index = relevance_index();
  const auto ids = [&](const std::string& query, bool prefix) {
    std::vector<std::string> out;
    for (const SearchHit& hit :
         index.search_page(query, {.limit = 10, .offset = 0, .prefix = prefix}).hits) {
      out.push_back(hit.product.id);
    }
    return out;
  };
  EXPECT_EQ(ids("wireless headp", true), std::vector<std::string>{"wireless-headphones"});
  EXPECT_EQ(ids("smartph", true), (std::vector<std::string>{"phone-32gb", "phone-64gb"}));
  // Only the last word, and only with prefix asked for.
  EXPECT_TRUE(ids("smartph", false).empty());
  EXPECT_EQ(ids("smartph 32gb", true), std::vector<std::string>{"phone-32gb"});
}

TEST(Relevance, SynonymsReadAtQueryTime) {
  const InvertedIndex index = relevance_index();
  const SynonymsRead read = parse_synonyms(
      "kurti, kurta\n"
      "tee, t-shirt\n"
      "cell phone, smartphone\n"
      "seating => chair, stool\n"
      "hamper => jute box\n");
  ASSERT_TRUE(read.synonyms) << read.error;
  const struct {
    std::string query;
    std::vector<Hit> expected;  // the whole answer, best first
  } rows[] = {
      // Exact through the synonym, not a typo of kurta.
      {"kurti", {{"silk-kurta", 10, false}}},
      // A phrase: written as one word in the catalogue (T-Shirt), or every word of it held;
      // a plural through its singular.
      {"tee", {{"cotton-tshirt", 10, false}}},
      {"tees", {{"cotton-tshirt", 10, false}}},
      {"hamper", {{"jute-box", 10, false}}},
      // A phrase in the query: each of its words takes the synonym's match.
      {"cell phone",
       {{"phone-32gb", 20, false}, {"phone-64gb", 20, false}, {"phone-case", 10, false}}},
      // One way: seating finds the chairs and stools, chair does not find the stools.
      {"seating",
       {{"bar-chair", 10, false},
        {"lounge-chair", 10, false},
        {"teak-stool", 10, false},
        {"rattan-armchair", 6, false}}},
      {"chair",
       {{"bar-chair", 10, false}, {"lounge-chair", 10, false}, {"rattan-armchair", 6, false}}},
  };
  for (const auto& row : rows) {
    const SearchPage page = index.search_page(
        row.query, {.limit = 10, .offset = 0, .prefix = false, .synonyms = read.synonyms.get()});
    EXPECT_EQ(hits_of(page.hits), row.expected) << "query: " << row.query;
    EXPECT_EQ(page.total, row.expected.size()) << "query: " << row.query;
  }
  // Without them, the same index answers as before: kurti is a typo of kurta.
  EXPECT_EQ(hits_of(index.search("kurti", 10)), (std::vector<Hit>{{"silk-kurta", 6, true}}));
}

}  // namespace
}  // namespace vantorell

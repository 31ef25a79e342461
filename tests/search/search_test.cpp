#include <algorithm>
#include <cstddef>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "search/catalogue.h"
#include "search/inverted_index.h"
#include "search/levenshtein.h"
#include "search/tokenize.h"

namespace vantorell {
namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

struct ExpectedHit {
  std::string id;
  float score;
  bool is_typo_match;

  friend bool operator<(const ExpectedHit& a, const ExpectedHit& b) {
    return std::tie(b.score, a.id) < std::tie(a.score, b.id);  // best first, then id
  }
  friend bool operator==(const ExpectedHit&, const ExpectedHit&) = default;
  friend void PrintTo(const ExpectedHit& hit, std::ostream* out) {
    *out << hit.id << '/' << hit.score << '/' << (hit.is_typo_match ? "typo" : "exact");
  }
};

struct SearchCase {
  std::string query;
  // Best first; hits with equal scores may be listed in any order.
  std::vector<ExpectedHit> hits;
};

std::vector<ExpectedHit> summarize(const std::vector<SearchHit>& hits) {
  std::vector<ExpectedHit> summary;
  for (const SearchHit& hit : hits) {
    summary.push_back({hit.product.id, hit.score, hit.is_typo_match});
  }
  return summary;
}

// Checks that the hits run best first and match `expected` up to the order of equal scores.
void expect_hits(const std::vector<SearchHit>& actual, std::vector<ExpectedHit> expected,
                 const std::string& query) {
  std::vector<ExpectedHit> got = summarize(actual);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_GE(got[i - 1].score, got[i].score) << "query: \"" << query << '"';
  }
  std::stable_sort(got.begin(), got.end());
  std::stable_sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected) << "query: \"" << query << '"';
}

TEST(SearchTest, DemoCatalogueQueries) {
  const std::vector<SearchCase> cases = {
      {"wireless", {{"prod_001", 10.0f, false}}},
      {"Wireless HEADPHONES", {{"prod_001", 20.0f, false}}},
      {"noise-cancelling", {{"prod_001", 20.0f, false}}},
      {"pro pro", {{"prod_001", 20.0f, false}}},
      {"headphon", {{"prod_001", 3.0f, true}}},
      {"sneaker", {{"prod_002", 6.0f, true}}},
      // Distance in characters: é for e is one edit although it adds a byte.
      {"sneakérs", {{"prod_002", 6.0f, true}}},
      {"pr", {{"prod_001", 6.0f, true}}},
      {"1x", {{"prod_003", 6.0f, true}}},
      {"ab", {}},
      {"water bottel", {{"prod_003", 13.0f, true}}},
      {"home fitnes", {{"prod_003", 16.0f, true}}},
      {"steel stell", {{"prod_003", 16.0f, true}}},
      // One typo token reaches bottle and home, both at distance 2, and both add.
      {"bote", {{"prod_003", 6.0f, true}}},
      // One typo token reaches noise at distance 1 and home at distance 2.
      {"nose", {{"prod_001", 6.0f, true}, {"prod_003", 3.0f, true}}},
      {"wireles sneakers", {{"prod_002", 10.0f, false}, {"prod_001", 6.0f, true}}},
      {"wireless sneakers", {{"prod_001", 10.0f, false}, {"prod_002", 10.0f, false}}},
      {"zzzzzz", {}},
      {"", {}},
      {"a", {}},
      {"&&", {}},
      {" - & ", {}},
  };
  const InvertedIndex index = build_index(demo_catalogue());
  for (const SearchCase& c : cases) expect_hits(index.search(c.query, 10), c.hits, c.query);
}

Product bare_product(std::string id, std::string title) {
  return {std::move(id), std::move(title), "", "", 1.0, {}, true, ""};
}

TEST(SearchTest, TypoReachAndExactPrecedence) {
  const InvertedIndex index = build_index({
      bare_product("c1", "Steel Bolt Boat"),
      bare_product("c2", "Steal"),
      bare_product("c3", "é"),
      bare_product("c4", "語語"),
  });
  const std::vector<SearchCase> cases = {
      // An exact entry stops the typo step: steal is one edit away but adds nothing.
      {"steel", {{"c1", 10.0f, false}}},
      {"stel", {{"c1", 6.0f, true}, {"c2", 6.0f, true}}},
      {"stel stel", {{"c1", 12.0f, true}, {"c2", 12.0f, true}}},
      {"bost", {{"c1", 12.0f, true}}},
      // Reach is measured in the query token's bytes: è is one character but two bytes,
      // so distance 1 is within reach while distance 2 (to 語語) is not.
      {"è", {{"c3", 6.0f, true}}},
      // 日本 is two characters but six bytes, so distance 2 is within reach.
      {"日本", {{"c3", 3.0f, true}, {"c4", 3.0f, true}}},
  };
  for (const SearchCase& c : cases) expect_hits(index.search(c.query, 10), c.hits, c.query);
}

TEST(SearchTest, LimitKeepsTheBestHits) {
  const InvertedIndex index = build_index(demo_catalogue());
  // sneakers exact (10), nose reaches noise (6) and home (3): three distinct scores.
  const std::string query = "nose sneakers";
  const std::vector<SearchHit> all = index.search(query, kNoLimit);
  expect_hits(all, {{"prod_002", 10.0f, false}, {"prod_001", 6.0f, true}, {"prod_003", 3.0f, true}},
              query);

  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, kNoLimit}) {
    const std::vector<SearchHit> limited = index.search(query, limit);
    const std::size_t kept = std::min(limit, all.size());
    EXPECT_EQ(limited, std::vector<SearchHit>(all.begin(), all.begin() + kept))
        << "limit: " << limit;
  }
}

// A brute-force model of the query, product by product instead of through the postings:
// every query token is looked up in the whole vocabulary, then compared with each
// product's own tokens. Ties follow catalogue order.
std::vector<SearchHit> model_search(const std::vector<Product>& catalogue, const std::string& query,
                                    std::size_t limit) {
  std::vector<std::set<std::string>> product_tokens;
  std::set<std::string> vocabulary;
  for (const Product& product : catalogue) {
    const std::vector<std::string> tokens = tokenize(product.title + " " + product.category);
    product_tokens.emplace_back(tokens.begin(), tokens.end());
    vocabulary.insert(tokens.begin(), tokens.end());
  }
  std::vector<SearchHit> hits;
  for (std::size_t p = 0; p < catalogue.size(); ++p) {
    SearchHit hit{catalogue[p], 0.0f, false};
    bool matched = false;
    for (const std::string& q : tokenize(query)) {
      if (vocabulary.count(q) != 0) {
        if (product_tokens[p].count(q) != 0) {
          hit.score += 10.0f;
          matched = true;
        }
        continue;
      }
      for (const std::string& t : product_tokens[p]) {
        const std::size_t d = edit_distance(q, t);
        if (d <= 2 && d < q.size()) {
          hit.score += d == 1 ? 6.0f : 3.0f;
          hit.is_typo_match = true;
          matched = true;
        }
      }
    }
    if (matched) hits.push_back(hit);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A vocabulary word with up to three random character edits, sometimes upper-cased.
std::string mutated_word(const std::vector<std::string>& words, std::mt19937& rng) {
  static const std::u32string kAlphabet = U"aeoslnrt1éèσςΣ日語";
  const std::string& word =
      words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
  std::u32string chars;
  for (std::size_t pos = 0; pos < word.size();) chars.push_back(next_code_point(word, pos));

  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n)(rng);
  };
  const std::size_t edits = pick(3);
  for (std::size_t e = 0; e < edits; ++e) {
    const char32_t c = kAlphabet[pick(kAlphabet.size() - 1)];
    switch (pick(2)) {
      case 0:
        chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(pick(chars.size())), c);
        break;
      case 1:
        if (!chars.empty())
          chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(pick(chars.size() - 1)));
        break;
      default:
        if (!chars.empty()) chars[pick(chars.size() - 1)] = c;
        break;
    }
  }
  std::string out;
  for (char32_t c : chars) {
    if (c >= U'a' && c <= U'z' && pick(7) == 0) c = c - U'a' + U'A';
    append_utf8(out, c);
  }
  return out;
}

TEST(SearchTest, AgreesWithBruteForceModel) {
  std::vector<Product> catalogue = demo_catalogue();
  catalogue.push_back(bare_product("x1", "Steel Bottle Stand Home Kitchen"));
  catalogue.push_back(bare_product("x2", "Café Crème Mug"));
  catalogue.push_back(bare_product("x3", "ΟΔΟΣ Σακίδιο Τσάντες"));
  catalogue.push_back(bare_product("x4", "日本 茶碗 陶器 語語"));
  catalogue.push_back(bare_product("x5", "Running Shorts 2XL Footwear & Apparel"));
  catalogue.push_back(bare_product("x6", "Sneaker Laces Pro Pack"));
  const InvertedIndex index = build_index(catalogue);

  std::vector<std::string> words;
  for (const Product& product : catalogue) {
    for (std::string& token : tokenize(product.title + " " + product.category)) {
      words.push_back(std::move(token));
    }
  }
  const std::vector<std::string> separators = {" ", "-", " & ", ", ", "  "};
  const std::vector<std::size_t> limits = {0, 1, 3, 10, kNoLimit};

  std::mt19937 rng(20240611);  // fixed: a failure must reproduce
  for (int round = 0; round < 3000; ++round) {
    std::string query;
    const std::size_t word_count = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
    for (std::size_t w = 0; w < word_count; ++w) {
      if (w > 0) query += separators[rng() % separators.size()];
      query += mutated_word(words, rng);
    }
    const std::size_t limit = limits[rng() % limits.size()];
    const std::vector<SearchHit> actual = index.search(query, limit);
    const std::vector<SearchHit> expected = model_search(catalogue, query, limit);
    ASSERT_EQ(summarize(actual), summarize(expected))
        << "query: \"" << query << "\", limit: " << limit;
    ASSERT_EQ(actual, expected) << "query: \"" << query << "\", limit: " << limit;
  }
}

}  // namespace
}  // namespace vantorell

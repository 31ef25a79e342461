/*
 * Checks the trie's bounded edit-distance search against a plain scan that measures the distance
 * to each token. Both sides are reduced to a map from token number to distance, so the order in
 * which the trie reports matches doesn't matter. The numbers agree only because a word goes into
 * the trie under the position it takes in the token list.
 */
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/internal/token_trie.h"
#include "search_testing/search_oracle.h"

namespace vantorell {
namespace {

using search_detail::TokenTrie;

std::map<std::uint32_t, std::uint32_t> walk(const TokenTrie& trie, const std::u32string& query,
                                            std::uint32_t bound, bool swaps = false) {
  TokenTrie::Scratch scratch;
  std::vector<TokenTrie::Match> matches;
  trie.within(query, bound, scratch, matches, swaps);
  std::map<std::uint32_t, std::uint32_t> found;
  for (const TokenTrie::Match& match : matches) {
    // A second report of a token would vanish in the map, so the failed insertion is what reveals
    // it.
    EXPECT_TRUE(found.emplace(match.token_number, match.distance).second)
        << "token " << match.token_number << " reported twice";
  }
  return found;
}

std::map<std::uint32_t, std::uint32_t> brute_force(const std::vector<std::u32string>& tokens,
                                                   const std::u32string& query, std::uint32_t bound,
                                                   bool swaps = false) {
  std::map<std::uint32_t, std::uint32_t> found;
  for (std::uint32_t t = 0; t < tokens.size(); ++t) {
    // With swaps, "ab" to "ba" costs one edit; without them it costs two.
    const std::size_t d =
        swaps ? oracle::plain_osa(query, tokens[t]) : oracle::plain_levenshtein(query, tokens[t]);
    if (d <= bound) found.emplace(t, static_cast<std::uint32_t>(d));
  }
  return found;
}

std::string printable(const std::u32string& text) {
  std::string out;
  // Code points past ASCII appear as decimal numbers, so σ prints as <963> and can't be confused
  // with ς, <962>.
  for (const char32_t c : text)
    out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "<" + std::to_string(c) + ">";
  return out;
}

// Short words over a tiny alphabet crowd the trie with near neighbours; long words (well past
// 64 characters) and the empty query exercise the band at its ends.
TEST(TokenTrieTest, FindsExactlyTheTokensWithinTheBound) {
  std::mt19937 rng(7);
  const std::u32string alphabet = U"abcσς語";
  const auto random_word = [&](std::size_t max_length) {
    std::u32string word;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(1, max_length)(rng);
    for (std::size_t i = 0; i < length; ++i) word += alphabet[rng() % alphabet.size()];
    return word;
  };

  std::vector<std::u32string> tokens;
  TokenTrie trie;
  std::map<std::u32string, bool> seen;
  const auto add = [&](const std::u32string& word) {
    // A repeated word would hold two numbers in the token list and brute_force would expect both,
    // so repeats are dropped before numbering.
    if (!seen.emplace(word, true).second) return;
    trie.insert(word, static_cast<std::uint32_t>(tokens.size()));
    tokens.push_back(word);
  };
  for (int i = 0; i < 400; ++i) add(random_word(6));
  const std::u32string long_word(90, U'a');
  add(long_word);
  add(long_word + U"b");
  add(std::u32string(70, U'σ') + U"ς");

  // These sit near the long tokens: 90 letters plus "bc" is one edit from the token ending in "b"
  // and two from the plain one; 88 letters are two deletions short of 90; 71 sigmas differ from
  // the last token in one letter.
  std::vector<std::u32string> queries = {U"", long_word, long_word + U"bc",
                                         U"a" + long_word.substr(3), std::u32string(71, U'σ')};
  for (int i = 0; i < 300; ++i) queries.push_back(random_word(8));
  for (const std::u32string& query : queries) {
    // Bound 0 admits exact matches alone.
    for (std::uint32_t bound = 0; bound <= TokenTrie::kMaxBound; ++bound) {
      EXPECT_EQ(walk(trie, query, bound), brute_force(tokens, query, bound))
          << "query \"" << printable(query) << "\", bound " << bound;
      // A swap of neighbours as one edit (the merchant rules' distance).
      EXPECT_EQ(walk(trie, query, bound, true), brute_force(tokens, query, bound, true))
          << "query \"" << printable(query) << "\", bound " << bound << ", swaps";
    }
  }
}

TEST(TokenTrieTest, EmptyTrieFindsNothing) {
  const TokenTrie trie;
  EXPECT_TRUE(walk(trie, U"abc", 2).empty());
}

}  // namespace
}  // namespace vantorell

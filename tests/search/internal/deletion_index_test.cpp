/*
 * Checks the deletion index against a brute-force answer. Words go into the index and into a plain
 * vector under the same numbers, and each query is then answered twice: by the index through
 * lookup(), and by measuring the distance to every token in brute_force(). Both give a map from
 * token number to distance, so order does not matter and a wrong distance fails like a missing
 * token. Queries that covers() turns down are skipped, and a second test pins down where that
 * refusal begins.
 */
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/internal/deletion_index.h"
#include "search_testing/search_oracle.h"

namespace vantorell {
namespace {

using search_detail::DeletionIndex;
using search_detail::TokenTrie;

std::map<std::uint32_t, std::uint32_t> lookup(const DeletionIndex& index,
                                              const std::u32string& query, std::uint32_t bound,
                                              bool swaps) {
  DeletionIndex::Scratch scratch;
  std::vector<TokenTrie::Match> matches;
  index.within(query, bound, scratch, matches, swaps);
  std::map<std::uint32_t, std::uint32_t> found;
  for (const TokenTrie::Match& match : matches) {
    // emplace() leaves the map unchanged for a number already present, so without this check a
    // repeated match would vanish unseen.
    EXPECT_TRUE(found.emplace(match.token_number, match.distance).second)
        << "token " << match.token_number << " reported twice";
  }
  return found;
}

// Counts ASCII digits only; digits of other scripts count as ordinary characters.
std::size_t digits(const std::u32string& word) {
  std::size_t n = 0;
  for (const char32_t c : word) n += c >= U'0' && c <= U'9' ? 1 : 0;
  return n;
}

// The tokens the index files (not too long, few digits) within the bound of the query.
std::map<std::uint32_t, std::uint32_t> brute_force(const std::vector<std::u32string>& tokens,
                                                   const std::u32string& query, std::uint32_t bound,
                                                   bool swaps) {
  std::map<std::uint32_t, std::uint32_t> found;
  for (std::uint32_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t].size() > DeletionIndex::kMaxLength ||
        digits(tokens[t]) > DeletionIndex::kMaxDigits) {
      continue;
    }
    const std::size_t d =
        swaps ? oracle::plain_osa(query, tokens[t]) : oracle::plain_levenshtein(query, tokens[t]);
    if (d <= bound) found.emplace(t, static_cast<std::uint32_t>(d));
  }
  return found;
}

// A tiny alphabet (with digits and letters outside ASCII) crowds the index with near
// neighbours and shared deletion strings; tokens added after compact() go through the late
// entries. Where covers() holds, no token it leaves out can be in reach, so the answers are
// those of a walk over every token.
TEST(DeletionIndexTest, FindsExactlyTheTokensWithinTheBound) {
  std::mt19937 rng(11);
  const std::u32string alphabet = U"abc1σ語";
  const auto random_word = [&](std::size_t max_length) {
    std::u32string word;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(1, max_length)(rng);
    for (std::size_t i = 0; i < length; ++i) word += alphabet[rng() % alphabet.size()];
    return word;
  };
  std::vector<std::u32string> tokens;
  std::map<std::u32string, bool> seen;
  DeletionIndex index;
  const auto add = [&](const std::u32string& word) {
    // Repeats are dropped before numbering, so a token's number stays equal to its position in
    // tokens, which brute_force() relies on.
    if (!seen.emplace(word, true).second) return;
    index.insert(word, static_cast<std::uint32_t>(tokens.size()));
    tokens.push_back(word);
  };
  for (int i = 0; i < 500; ++i) add(random_word(7));
  // One word at the length limit and one just past it, which brute_force() leaves out.
  add(std::u32string(DeletionIndex::kMaxLength, U'a'));
  add(std::u32string(DeletionIndex::kMaxLength + 1, U'a'));
  add(U"ab111");
  EXPECT_FALSE(index.covers(3, 0, 1)) << "nothing is answered before the first compact()";
  index.compact();
  for (int i = 0; i < 100; ++i) add(random_word(7));

  // The long query is 2 insertions from the word of kMaxLength and 3 from the longer one. "ba" is
  // 1 from "ab" with swaps but 2 without.
  std::vector<std::u32string> queries = {U"a", std::u32string(DeletionIndex::kMaxLength - 2, U'a'),
                                         U"ab11", U"ba"};
  for (int i = 0; i < 400; ++i) queries.push_back(random_word(8));
  std::size_t answered = 0;
  for (const std::u32string& query : queries) {
    for (std::uint32_t bound = 1; bound <= DeletionIndex::kMaxBound; ++bound) {
      if (!index.covers(query.size(), digits(query), bound)) continue;
      ++answered;
      for (const bool swaps : {false, true}) {
        EXPECT_EQ(lookup(index, query, bound, swaps), brute_force(tokens, query, bound, swaps))
            << "query of " << query.size() << " characters, bound " << bound << ", swaps " << swaps;
      }
    }
  }
  // Counts pairs of query and bound: with 404 queries, at least 405 pairs must be compared, so a
  // covers() that refuses everything cannot pass.
  EXPECT_GT(answered, queries.size()) << "most queries should be covered";
}

TEST(DeletionIndexTest, CoversOnlyWhatItFiles) {
  DeletionIndex index;
  index.compact();
  EXPECT_TRUE(index.covers(8, 0, 2));
  EXPECT_TRUE(index.covers(8, 1, 1));
  // Each edit can add a digit: 1 + 2 = 3 here, against 1 + 1 = 2 above.
  EXPECT_FALSE(index.covers(8, 1, 2)) << "a token with three digits could be in reach";
  // Two insertions would reach kMaxLength + 1.
  EXPECT_FALSE(index.covers(DeletionIndex::kMaxLength - 1, 0, 2)) << "a long token could be";
  EXPECT_FALSE(index.covers(4, 0, 3));
}

}  // namespace
}  // namespace vantorell

// The index tokens a query word reaches when it has no exact match: those within its typo
// allowance, from the deletion index when it covers the word and from the trie's walk when
// not, and, for a word being typed, those it starts. Internal to the search library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/internal/deletion_index.h"
#include "search/internal/token_trie.h"
#include "search/search_rules.h"

namespace vantorell::search_detail {

// What the look-ups below fill and reuse, so that a query allocates only while it grows.
// One object per thread.
struct CandidateScratch {
  std::vector<TokenTrie::Match> matches;
  std::vector<std::uint32_t> completions;
  TokenTrie::Scratch walk;
  DeletionIndex::Scratch lookup;
  std::u32string query_chars;
};

// Replaces scratch.matches with the tokens within `token`'s typo allowance under `rules`
// (typo_allowance() of search_rules.h), each once with its exact distance, in no particular
// order; empty when the allowance is 0. `deletions` must file the same tokens as `trie`.
void find_typos(const TokenTrie& trie, const DeletionIndex& deletions, const SearchRules& rules,
                std::string_view token, CandidateScratch& scratch);

// Replaces scratch.completions with the numbers of the tokens that start with `token`
// (itself included), at most `max_tokens` of them, as TokenTrie::with_prefix() finds them.
void find_completions(const TokenTrie& trie, std::string_view token, std::size_t max_tokens,
                      CandidateScratch& scratch);

}  // namespace vantorell::search_detail

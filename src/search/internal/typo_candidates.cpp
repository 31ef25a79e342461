/*
 * Decodes the query word into code points in a shared scratch buffer, then lets the deletion index
 * or the trie write its answer into that same scratch.
 */
#include "search/internal/typo_candidates.h"

#include <algorithm>

#include "search/internal/levenshtein_rows.h"

namespace vantorell::search_detail {

void find_typos(const TokenTrie& trie, const DeletionIndex& deletions, const SearchRules& rules,
                std::string_view token, CandidateScratch& scratch) {
  // Cleared before the early return, or an allowance of 0 would leave the previous word's matches
  // behind.
  scratch.matches.clear();
  decode_into(token, scratch.query_chars);
  const std::size_t reach = typo_allowance(rules, token.size(), scratch.query_chars.size());
  if (reach == 0) return;
  const auto bound = static_cast<std::uint32_t>(reach);
  // Counts ASCII digits only: "mp3" gives 3 characters and 1 digit.
  const std::size_t digits =
      static_cast<std::size_t>(std::count_if(scratch.query_chars.begin(), scratch.query_chars.end(),
                                             [](char32_t c) { return c >= U'0' && c <= U'9'; }));
  if (deletions.covers(scratch.query_chars.size(), digits, bound)) {
    deletions.within(scratch.query_chars, bound, scratch.lookup, scratch.matches,
                     rules.swap_is_one_edit);
  } else {
    trie.within(scratch.query_chars, bound, scratch.walk, scratch.matches, rules.swap_is_one_edit);
  }
}

void find_completions(const TokenTrie& trie, std::string_view token, std::size_t max_tokens,
                      CandidateScratch& scratch) {
  decode_into(token, scratch.query_chars);
  // The result telling that more than max_tokens tokens matched is dropped, so callers see just
  // the capped list.
  trie.with_prefix(scratch.query_chars, max_tokens, scratch.walk, scratch.completions);
}

}  // namespace vantorell::search_detail

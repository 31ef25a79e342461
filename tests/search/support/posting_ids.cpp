/*
 * Turns the index's postings, which are lists of ordinals, into sets of product ids and counts the
 * index's tokens, reading the index afresh on each call.
 */
#include "search_testing/posting_ids.h"

#include <cstdint>
#include <span>

namespace vantorell::search_testing {

std::optional<std::unordered_set<std::string>> posting_ids(const InvertedIndex& index,
                                                           std::string_view token) {
  const std::span<const std::uint32_t> ordinals = index.postings(token);
  // An empty span becomes nullopt, so a returned set holds at least one id.
  if (ordinals.empty()) return std::nullopt;
  std::unordered_set<std::string> ids;
  for (const std::uint32_t ordinal : ordinals) ids.insert(index.id_at(ordinal));
  return ids;
}

std::size_t token_count(const InvertedIndex& index) {
  std::size_t count = 0;
  index.for_each_posting([&](const std::string&, std::span<const std::uint32_t>) { ++count; });
  return count;
}

}  // namespace vantorell::search_testing

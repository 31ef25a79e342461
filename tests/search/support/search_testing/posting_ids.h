// The index's postings as sets of product ids, the form the tests state them in. Built
// from the index's read-only view on every call, so the shipped index keeps no id sets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "search/inverted_index.h"

namespace vantorell::search_testing {

// The ids of the products whose index text holds exactly `token`, or nullopt when none does.
std::optional<std::unordered_set<std::string>> posting_ids(const InvertedIndex& index,
                                                           std::string_view token);

// Distinct tokens in the index.
std::size_t token_count(const InvertedIndex& index);

}  // namespace vantorell::search_testing

// The edit distance the typo step of the search counts in.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantorell {

// Levenshtein distance over Unicode scalar values (no transposition step); invalid UTF-8
// bytes read as U+FFFD. Symmetric.
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace vantorell

#include "search/levenshtein.h"

#include <algorithm>
#include <string>

#include "base/unicode.h"
#include "search/internal/levenshtein_rows.h"

namespace vantorell {
namespace search_detail {

void decode_into(std::string_view utf8, std::u32string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < utf8.size()) out.push_back(next_code_point(utf8, pos));
}

std::size_t Levenshtein::distance(std::u32string_view a, std::u32string_view b, std::size_t bound) {
  // Each edit changes the length by at most one, so the length gap is a lower bound and
  // rules out most far-away words before any row is filled.
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > bound) return gap;

  const std::size_t n = b.size();
  previous_.resize(n + 1);
  current_.resize(n + 1);
  for (std::size_t j = 0; j <= n; ++j) previous_[j] = j;

  for (std::size_t i = 1; i <= a.size(); ++i) {
    current_[0] = i;
    std::size_t row_min = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t substitute = previous_[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current_[j] = std::min({substitute, previous_[j] + 1, current_[j - 1] + 1});
      row_min = std::min(row_min, current_[j]);
    }
    // The smallest cell of a row never decreases from one row to the next and the result
    // is a cell of the last row, so a row entirely beyond the bound settles the answer.
    if (row_min > bound) return row_min;
    previous_.swap(current_);
  }
  return previous_[n];
}

}  // namespace search_detail

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::u32string a_chars;
  std::u32string b_chars;
  search_detail::decode_into(a, a_chars);
  search_detail::decode_into(b, b_chars);
  search_detail::Levenshtein levenshtein;
  return levenshtein.distance(a_chars, b_chars);
}

}  // namespace vantorell

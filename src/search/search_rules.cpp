#include "search/search_rules.h"

#include <algorithm>

namespace vantorell {

namespace {

// Whole and half numbers only: every sum of them is exact in a float, whatever the order.
constexpr SearchRules kDemo{
    .weights =
        {{{10.0f, 6.0f, 3.0f}, {10.0f, 6.0f, 3.0f}, {10.0f, 6.0f, 3.0f}, {10.0f, 6.0f, 3.0f}}},
    .allowance = TypoAllowance::below_byte_length,
    .swap_is_one_edit = false,
    .best_match_per_word = false,
    .word_forms = false,
    .ties_by_sales = false,
};

constexpr SearchRules kMerchant{
    //            exact   1 edit  2 edits
    .weights = {{{10.0f, 6.0f, 3.0f},   // title
                 {6.0f, 4.0f, 2.0f},    // tags, type, category
                 {4.0f, 2.0f, 1.0f},    // vendor, SKU, options
                 {2.0f, 1.0f, 0.5f}}},  // description
    .allowance = TypoAllowance::by_letters,
    .swap_is_one_edit = true,
    .best_match_per_word = true,
    .word_forms = true,
    .ties_by_sales = true,
};

}  // namespace

const SearchRules& demo_search_rules() { return kDemo; }
const SearchRules& merchant_search_rules() { return kMerchant; }

std::size_t typo_allowance(const SearchRules& rules, std::size_t utf8_bytes, std::size_t letters) {
  if (rules.allowance == TypoAllowance::below_byte_length) {
    return utf8_bytes == 0 ? 0 : std::min<std::size_t>(2, utf8_bytes - 1);
  }
  if (letters >= 8) return 2;
  if (letters >= 4) return 1;
  return 0;
}

}  // namespace vantorell

// The one table of settings the search runs by: the demo catalogue keeps the original rules
// (every field alike, Levenshtein reach by bytes, every near word adding up), a merchant's
// catalogue gets fields with weights, word forms and a typo allowance by word length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantorell {

// Where in a product a word was found. The first field that holds a word is the one it
// counts in, so the fields run from the heaviest.
enum class SearchField : std::uint8_t {
  title = 0,
  grouping = 1,     // tags, product type, every level of the category
  detail = 2,       // vendor, variant SKUs, option values
  description = 3,  // the description as plain text
};
inline constexpr std::size_t kSearchFieldCount = 4;

// How a query word reached a product's word.
enum class MatchKind : std::uint8_t {
  exact = 0,      // the same word, a word form of it, or the word split or joined
  one_edit = 1,   // a typo at edit distance 1
  two_edits = 2,  // a typo at edit distance 2
};
inline constexpr std::size_t kMatchKindCount = 3;

enum class TypoAllowance : std::uint8_t {
  // Up to distance 2, and below the word's length in UTF-8 bytes.
  below_byte_length,
  // None under 4 letters, 1 from 4 letters, 2 from 8.
  by_letters,
};

struct SearchRules {
  // weights[field][kind]: what one query word adds to a product it reaches.
  std::array<std::array<float, kMatchKindCount>, kSearchFieldCount> weights;
  TypoAllowance allowance;
  // A swap of neighbouring letters is one edit (else two).
  bool swap_is_one_edit;
  // A product takes the best match of each query word (else every index word within reach
  // adds its weight, so one query word can add several times for one product).
  bool best_match_per_word;
  // Plurals match as the same word; a word split or joined against the catalogue matches;
  // a word holding a digit (32gb, 1l) is matched whole, never as a typo.
  bool word_forms;
  // Ties ranked by units sold, then title, when the index has sales figures (else by the
  // order the products were first indexed).
  bool ties_by_sales;
};

// The demo catalogue's rules: 10 per exact word, 6 or 3 per word within distance 1 or 2.
const SearchRules& demo_search_rules();
// A merchant's catalogue: see README, "Search", for the table.
const SearchRules& merchant_search_rules();

// The typo allowance of a query word under `rules`: the largest edit distance it may reach.
std::size_t typo_allowance(const SearchRules& rules, std::size_t utf8_bytes, std::size_t letters);

}  // namespace vantorell

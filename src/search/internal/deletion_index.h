// The typo step's candidate index: every distinct token filed under each string left by
// deleting at most two of its characters. Two words within two edits of each other (a swap
// of neighbours counting as one or as two) leave a common string after at most two
// deletions from each, so the strings left by deleting from a query word lead to every token
// in reach; each candidate is then measured exactly. A query costs a few dozen lookups and
// as many distance checks, not a walk over the vocabulary. Internal to the search library.
//
// Tokens holding more than two ASCII digits (SKUs, model numbers) and tokens longer than
// kMaxLength characters are not filed: a query word is at least as many edits from a token
// as their digit counts differ, so covers() says when the index alone answers a query and
// when the caller must walk the trie instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/internal/token_trie.h"

namespace vantorell::search_detail {

class DeletionIndex {
 public:
  static constexpr std::uint32_t kMaxBound = 2;
  static constexpr std::size_t kMaxDigits = 2;
  static constexpr std::size_t kMaxLength = 24;

  struct Scratch {
    std::vector<std::uint32_t> stamps;  // by slot: the generation that last saw it
    std::uint32_t generation = 0;
    std::vector<std::uint64_t> keys;
  };

  // Whether within() finds every token in reach of a query word of this length and digit
  // count; when not, a token it does not file may be in reach. Until the first compact() the
  // index answers nothing.
  bool covers(std::size_t query_length, std::size_t query_digits, std::uint32_t bound) const {
    return compacted_ && bound <= kMaxBound && query_digits + bound <= kMaxDigits &&
           query_length + bound <= kMaxLength;
  }

  // Files a distinct token under its number (a token too long or with too many digits is
  // skipped). Before the first compact() tokens are only collected; after it, a token is
  // found at once through a hash map of late entries until the next compact().
  void insert(std::u32string_view token, std::uint32_t token_number);
  // Moves every token into the sorted table the lookups read.
  void compact();

  // Replaces `out` with every filed token within `bound` edits of `query`, each once with
  // its exact distance, as TokenTrie::within() gives them.
  void within(std::u32string_view query, std::uint32_t bound, Scratch& scratch,
              std::vector<TokenTrie::Match>& out, bool swap_is_one_edit) const;

  // Entries in the tables, for the memory figures.
  std::size_t entry_count() const { return keys_.size() + late_.size() + pending_.size(); }

 private:
  // Replaces `keys` with the keys of the distinct strings left by at most `max_deletions`
  // deletions from `word`.
  static void deletion_keys(std::u32string_view word, std::uint32_t max_deletions,
                            std::vector<std::uint64_t>& keys);
  template <typename Visit>
  void for_each_slot(std::uint64_t key, Visit visit) const;

  // By slot (the order tokens were filed in): the token's characters and number.
  std::vector<char32_t> chars_;
  std::vector<std::uint32_t> starts_ = {0};
  std::vector<std::uint32_t> token_numbers_;
  // The sorted table: keys ascending, each with its slot, and the first entry of every
  // bucket of the top key bits.
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint32_t> buckets_;
  unsigned bucket_shift_ = 64;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pending_;
  std::unordered_multimap<std::uint64_t, std::uint32_t> late_;
  bool compacted_ = false;
};

}  // namespace vantorell::search_detail

// The distinct index tokens as a trie over Unicode scalar values, walked with banded
// Levenshtein rows so that the typo step reaches every token within a small distance
// without comparing the query word with each token. Internal to the search library:
// included only from its .cpp files and its tests, never from a public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorell::search_detail {

class TokenTrie {
 public:
  struct Match {
    std::uint32_t token_number;
    std::uint32_t distance;
  };

  // Scratch storage for within(), reused across calls so a query allocates only while it
  // grows. One object per caller.
  struct Scratch {
    std::vector<std::uint8_t> rows;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // (node, depth)
    std::u32string path;  // path[d]: the code point of the node being walked at depth d
  };

  // Records a distinct token under its number. A token must be inserted only once.
  void insert(std::u32string_view token, std::uint32_t token_number);

  // Replaces `out` with every token whose Levenshtein distance to `query` is at most
  // `bound` (at most kMaxBound), each once with its exact distance, in no particular order.
  // With `swap_is_one_edit`, the distance also counts a swap of two neighbouring characters
  // as one edit (the optimal string alignment distance).
  static constexpr std::uint32_t kMaxBound = 3;
  void within(std::u32string_view query, std::uint32_t bound, Scratch& scratch,
              std::vector<Match>& out, bool swap_is_one_edit = false) const;

  // Replaces `out` with the numbers of the tokens that start with `prefix` (itself
  // included), at most `max_tokens` of them, shortest first among those found. Returns false
  // when more tokens than that start with it.
  bool with_prefix(std::u32string_view prefix, std::size_t max_tokens, Scratch& scratch,
                   std::vector<std::uint32_t>& out) const;

  // Renumbers the nodes breadth first, so that siblings sit next to each other and the walk
  // reads memory mostly in order. Changes no answer; worth doing once a batch is inserted.
  void compact();

  std::size_t node_count() const { return nodes_.size(); }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Node {
    char32_t code_point = 0;
    std::uint32_t first_child = kNone;
    std::uint32_t next_sibling = kNone;
    std::uint32_t token_number = kNone;
  };

  std::vector<Node> nodes_ = {Node{}};  // nodes_[0] is the root
  std::size_t max_depth_ = 0;           // code points of the longest token
};

}  // namespace vantorell::search_detail

#include "search/internal/token_trie.h"

#include <algorithm>

namespace vantorell::search_detail {

void TokenTrie::insert(std::u32string_view token, std::uint32_t token_number) {
  std::uint32_t node = 0;
  for (const char32_t c : token) {
    std::uint32_t child = nodes_[node].first_child;
    while (child != kNone && nodes_[child].code_point != c) child = nodes_[child].next_sibling;
    if (child == kNone) {
      child = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back({c, kNone, nodes_[node].first_child, kNone});
      nodes_[node].first_child = child;
    }
    node = child;
  }
  nodes_[node].token_number = token_number;
  max_depth_ = std::max(max_depth_, token.size());
}

void TokenTrie::compact() {
  std::vector<std::uint32_t> order;
  order.reserve(nodes_.size());
  order.push_back(0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (std::uint32_t child = nodes_[order[k]].first_child; child != kNone;
         child = nodes_[child].next_sibling) {
      order.push_back(child);
    }
  }
  std::vector<std::uint32_t> renumbered(nodes_.size());
  for (std::size_t k = 0; k < order.size(); ++k)
    renumbered[order[k]] = static_cast<std::uint32_t>(k);
  const auto map = [&](std::uint32_t node) { return node == kNone ? kNone : renumbered[node]; };
  std::vector<Node> nodes(nodes_.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    Node node = nodes_[order[k]];
    node.first_child = map(node.first_child);
    node.next_sibling = map(node.next_sibling);
    nodes[k] = node;
  }
  nodes_.swap(nodes);
}

// Row i of the Levenshtein table (i = depth in the trie, the characters of the path so far
// against the first j characters of the query) is only needed inside the band
// |i - j| <= bound: any cell outside it exceeds the bound. A row is therefore stored as
// width = 2 * bound + 3 cells, offset o standing for column j = i + o - bound - 1, with
// the two outer offsets holding the cap. Values are capped at bound + 1, which keeps
// every comparison with the bound exact and fits a byte.
void TokenTrie::within(std::u32string_view query, std::uint32_t bound, Scratch& scratch,
                       std::vector<Match>& out, bool swap_is_one_edit) const {
  out.clear();
  bound = std::min(bound, kMaxBound);
  const std::size_t m = query.size();
  const auto cap = static_cast<std::uint8_t>(bound + 1);
  const std::size_t width = 2 * bound + 3;
  // A path longer than m + bound is beyond reach, and no path is longer than max_depth_.
  const std::size_t depth_limit = std::min(m + bound, max_depth_);
  scratch.rows.assign((depth_limit + 1) * width, cap);
  scratch.path.assign(depth_limit + 1, U'\0');

  // Column of offset o in row i, as a signed value (negative columns are outside the table).
  const auto column = [&](std::size_t i, std::size_t o) {
    return static_cast<std::ptrdiff_t>(i + o) - static_cast<std::ptrdiff_t>(bound) - 1;
  };
  const auto in_table = [&](std::ptrdiff_t j) {
    return j >= 0 && static_cast<std::size_t>(j) <= m;
  };

  std::uint8_t* root_row = scratch.rows.data();
  for (std::size_t o = 0; o < width; ++o) {
    const std::ptrdiff_t j = column(0, o);
    root_row[o] = in_table(j) ? static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(j, cap)) : cap;
  }

  auto& stack = scratch.stack;
  stack.clear();
  for (std::uint32_t child = nodes_[0].first_child; child != kNone;
       child = nodes_[child].next_sibling) {
    stack.emplace_back(child, 1);
  }

  while (!stack.empty()) {
    const auto [node_index, depth] = stack.back();
    stack.pop_back();
    if (depth > depth_limit) continue;
    const Node& node = nodes_[node_index];
    const std::uint8_t* previous = scratch.rows.data() + (depth - 1) * width;
    std::uint8_t* row = scratch.rows.data() + depth * width;
    scratch.path[depth] = node.code_point;
    // A swap reaches back two rows; the cell two rows up in the same column sits at the same
    // offset, since both the row and the column move by two.
    const std::uint8_t* two_back =
        swap_is_one_edit && depth >= 2 ? scratch.rows.data() + (depth - 2) * width : nullptr;

    std::uint8_t row_min = cap;
    row[0] = cap;
    row[width - 1] = cap;
    for (std::size_t o = 1; o + 1 < width; ++o) {
      const std::ptrdiff_t j = column(depth, o);
      std::uint8_t value = cap;
      if (j == 0) {
        value = static_cast<std::uint8_t>(std::min<std::size_t>(depth, cap));
      } else if (in_table(j)) {
        const std::uint8_t substitute = static_cast<std::uint8_t>(
            previous[o] + (query[static_cast<std::size_t>(j) - 1] == node.code_point ? 0 : 1));
        value = std::min({substitute, static_cast<std::uint8_t>(previous[o + 1] + 1),
                          static_cast<std::uint8_t>(row[o - 1] + 1), cap});
        const auto jj = static_cast<std::size_t>(j);
        if (two_back != nullptr && jj >= 2 && query[jj - 1] == scratch.path[depth - 1] &&
            query[jj - 2] == node.code_point && query[jj - 1] != query[jj - 2]) {
          value = std::min(value, static_cast<std::uint8_t>(std::min<int>(two_back[o] + 1, cap)));
        }
      }
      row[o] = value;
      row_min = std::min(row_min, value);
    }
    // No cell of a later row is below the smallest cell of this one.
    if (row_min > bound) continue;

    if (node.token_number != kNone) {
      const std::ptrdiff_t o_last =
          static_cast<std::ptrdiff_t>(m + bound + 1) - static_cast<std::ptrdiff_t>(depth);
      if (o_last >= 1 && o_last <= static_cast<std::ptrdiff_t>(width) - 2 && row[o_last] <= bound) {
        out.push_back({node.token_number, row[o_last]});
      }
    }
    for (std::uint32_t child = node.first_child; child != kNone;
         child = nodes_[child].next_sibling) {
      stack.emplace_back(child, depth + 1);
    }
  }
}

bool TokenTrie::with_prefix(std::u32string_view prefix, std::size_t max_tokens, Scratch& scratch,
                            std::vector<std::uint32_t>& out) const {
  out.clear();
  std::uint32_t node = 0;
  for (const char32_t c : prefix) {
    std::uint32_t child = nodes_[node].first_child;
    while (child != kNone && nodes_[child].code_point != c) child = nodes_[child].next_sibling;
    if (child == kNone) return true;
    node = child;
  }
  // Breadth first, so that when the subtree holds too many tokens the shortest are kept.
  auto& queue = scratch.stack;
  queue.clear();
  queue.emplace_back(node, 0);
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const std::uint32_t at = queue[next].first;
    if (nodes_[at].token_number != kNone) {
      if (out.size() == max_tokens) return false;
      out.push_back(nodes_[at].token_number);
    }
    for (std::uint32_t child = nodes_[at].first_child; child != kNone;
         child = nodes_[child].next_sibling) {
      queue.emplace_back(child, 0);
    }
  }
  return true;
}

}  // namespace vantorell::search_detail

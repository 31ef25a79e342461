#include "search/inverted_index.h"

#include <algorithm>
#include <string>
#include <utility>

#include "search/levenshtein.h"

namespace vantorell {

namespace {

constexpr float kExactWeight = 10.0f;
constexpr float kDistanceOneWeight = 6.0f;
constexpr float kDistanceTwoWeight = 3.0f;
constexpr std::size_t kMaxTypoDistance = 2;

struct Accumulated {
  float score = 0.0f;
  bool is_typo_match = false;
};

// Keys are views of the ids held in postings_, which search() does not change, so the
// accumulator copies no id.
using Accumulator = std::unordered_map<std::string_view, Accumulated>;

struct Ranked {
  std::string_view id;
  Accumulated accumulated;
  std::size_t first_indexed;
};

// Reach of a query token that has no exact entry: a token of n bytes is matched up to
// distance n - 1, so two-byte tokens only at distance 1 (they are at distance 2 from
// almost every other short word).
std::size_t typo_reach(std::string_view query_token) {
  return std::min(kMaxTypoDistance, query_token.size() - 1);
}

float typo_weight(std::size_t distance) {
  return distance == 1 ? kDistanceOneWeight : kDistanceTwoWeight;
}

}  // namespace

void InvertedIndex::index_product(Product product) {
  for (std::string& token : tokenize(product.title + ' ' + product.category)) {
    postings_[std::move(token)].insert(product.id);
  }
  // try_emplace keeps the first position of an id that is indexed again.
  first_indexed_.try_emplace(product.id, first_indexed_.size());
  std::string id = product.id;
  products_.insert_or_assign(std::move(id), std::move(product));
}

const Product* InvertedIndex::find_product(std::string_view id) const {
  const auto it = products_.find(std::string(id));
  return it == products_.end() ? nullptr : &it->second;
}

const std::unordered_set<std::string>* InvertedIndex::postings_for(const std::string& token) const {
  const auto it = postings_.find(token);
  return it == postings_.end() ? nullptr : &it->second;
}

std::vector<SearchHit> InvertedIndex::search(std::string_view query, std::size_t limit) const {
  const std::vector<std::string> query_tokens = tokenize(query);
  if (query_tokens.empty()) return {};

  Accumulator accumulator;
  // Scratch for the typo walk, reused across tokens and entries so the walk allocates
  // only while these grow.
  search_detail::Levenshtein levenshtein;
  std::u32string query_chars;
  std::u32string index_chars;

  for (const std::string& query_token : query_tokens) {
    if (const auto exact = postings_.find(query_token); exact != postings_.end()) {
      for (const std::string& id : exact->second) accumulator[id].score += kExactWeight;
      continue;
    }

    const std::size_t reach = typo_reach(query_token);
    search_detail::decode_into(query_token, query_chars);
    for (const auto& [index_token, ids] : postings_) {
      search_detail::decode_into(index_token, index_chars);
      const std::size_t distance = levenshtein.distance(query_chars, index_chars, reach);
      // Distance 0 cannot occur: an identical index token would have been an exact hit.
      if (distance > reach) continue;
      const float weight = typo_weight(distance);
      for (const std::string& id : ids) {
        Accumulated& entry = accumulator[id];
        entry.score += weight;
        entry.is_typo_match = true;
      }
    }
  }

  std::vector<Ranked> ranked;
  ranked.reserve(accumulator.size());
  for (const auto& [id, accumulated] : accumulator) {
    const auto position = first_indexed_.find(std::string(id));
    if (position == first_indexed_.end()) continue;  // every posted id is indexed
    ranked.push_back({id, accumulated, position->second});
  }

  // Best score first; equal scores in first-indexed order, so that a query answers the
  // same way in every run whatever order the hash maps are walked in. Positions
  // are unique, which makes this a total order and a partial sort enough.
  const auto better = [](const Ranked& a, const Ranked& b) {
    if (a.accumulated.score != b.accumulated.score) {
      return a.accumulated.score > b.accumulated.score;
    }
    return a.first_indexed < b.first_indexed;
  };
  const std::size_t kept = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                    ranked.end(), better);

  std::vector<SearchHit> hits;
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const Product* product = find_product(ranked[i].id);
    if (product == nullptr) continue;
    hits.push_back({*product, ranked[i].accumulated.score, ranked[i].accumulated.is_typo_match});
  }
  return hits;
}

}  // namespace vantorell

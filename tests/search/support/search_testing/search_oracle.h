// The query as its definition reads, kept deliberately plain: the reference for the
// differential tests and the baseline of the scale benchmark. Exact lookup per query token,
// otherwise a walk over every postings entry with a two-row Levenshtein distance over
// code points.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "search/product.h"
#include "search/tokenize.h"

namespace vantorell::oracle {

inline std::u32string code_points(const std::string& utf8) {
  std::u32string out;
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(next_code_point(utf8, pos));
  return out;
}

inline std::size_t plain_levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      current[j] = std::min(
          {previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), previous[j] + 1, current[j - 1] + 1});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

class OracleIndex {
 public:
  void index_product(const Product& product) {
    for (const std::string& token : tokenize(product.title + " " + product.category)) {
      Entry& entry = postings_[token];
      if (entry.ids.empty()) entry.chars = code_points(token);
      entry.ids.insert(product.id);
    }
    first_indexed_.try_emplace(product.id, first_indexed_.size());
    products_.insert_or_assign(product.id, product);
  }

  std::vector<SearchHit> search(const std::string& query, std::size_t limit) const {
    const std::vector<std::string> tokens = tokenize(query);
    std::unordered_map<std::string_view, std::pair<float, bool>> accumulator;
    for (const std::string& token : tokens) {
      if (const auto exact = postings_.find(token); exact != postings_.end()) {
        for (const std::string& id : exact->second.ids) accumulator[id].first += 10.0f;
        continue;
      }
      const std::u32string query_chars = code_points(token);
      for (const auto& [index_token, entry] : postings_) {
        // Each edit changes the length by at most one; skipping tokens too long or too
        // short to be within 2 keeps the walk affordable on the benchmark's catalogues.
        const std::size_t gap = query_chars.size() > entry.chars.size()
                                    ? query_chars.size() - entry.chars.size()
                                    : entry.chars.size() - query_chars.size();
        if (gap > 2) continue;
        const std::size_t d = plain_levenshtein(query_chars, entry.chars);
        if (d > 2 || d >= token.size()) continue;
        for (const std::string& id : entry.ids) {
          accumulator[id].first += d == 1 ? 6.0f : 3.0f;
          accumulator[id].second = true;
        }
      }
    }
    // Hits in first-indexed order, then a stable sort by score: ties stay in that order.
    // Only the hits kept copy their product.
    struct Tally {
      std::size_t position;
      std::string_view id;
      float score;
      bool typo;
    };
    std::vector<Tally> ordered;
    for (const auto& [id, entry] : accumulator) {
      ordered.push_back({first_indexed_.at(std::string(id)), id, entry.first, entry.second});
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const Tally& a, const Tally& b) { return a.position < b.position; });
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Tally& a, const Tally& b) { return a.score > b.score; });
    if (ordered.size() > limit) ordered.resize(limit);
    std::vector<SearchHit> hits;
    for (const Tally& tally : ordered) {
      hits.push_back({products_.at(std::string(tally.id)), tally.score, tally.typo});
    }
    return hits;
  }

 private:
  struct Entry {
    std::u32string chars;  // the token's code points
    std::unordered_set<std::string> ids;
  };

  std::unordered_map<std::string, Product> products_;
  std::unordered_map<std::string, Entry> postings_;
  std::unordered_map<std::string, std::size_t> first_indexed_;
};

}  // namespace vantorell::oracle

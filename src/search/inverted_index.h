// The inverted index of a product catalogue and its typo-tolerant query.
//
// The index is filled once (the engine does it at start-up) and only read afterwards; the
// engine keeps it behind its awaitable index lock, and every caller of search() holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/product.h"

namespace vantorell {

namespace search_detail {
class TokenTrie;
}  // namespace search_detail

class InvertedIndex;
// An index holding `products`, indexed in the given order.
InvertedIndex build_index(std::vector<Product> products);

// Move-only; a moved-from index may only be assigned to or destroyed.
class InvertedIndex {
 public:
  InvertedIndex();
  ~InvertedIndex();
  InvertedIndex(InvertedIndex&&) noexcept;
  InvertedIndex& operator=(InvertedIndex&&) noexcept;

  // Adds or replaces the product under its id and records the tokens of "title category".
  // Tokens of a replaced record's text keep pointing at the id.
  void index_product(Product product);

  std::size_t product_count() const { return products_.size(); }
  const Product* find_product(std::string_view id) const;
  // Ids whose index text holds exactly this token, or nullptr.
  const std::unordered_set<std::string>* postings_for(const std::string& token) const;
  std::size_t token_count() const { return postings_.size(); }
  // Calls visit(token, ids) once for every token, in no particular order.
  template <typename Visit>
  void for_each_posting(Visit&& visit) const {
    for (const auto& [token, posting] : postings_) visit(token, ids_of(posting.token_number));
  }
  // Position of the id in first-indexed order (the tie order of search()), or nullopt.
  std::optional<std::size_t> first_indexed_position(std::string_view id) const;

  // Ranked hits, best first: 10 per exact query token; a query token with no exact entry
  // adds 6 (distance 1) or 3 (distance 2, only for tokens longer than 2 bytes) through every
  // index token within reach and marks the hit as a typo match. Equal scores keep the
  // order in which the products were first indexed. At most `limit` hits.
  std::vector<SearchHit> search(std::string_view query, std::size_t limit) const;

 private:
  friend InvertedIndex build_index(std::vector<Product> products);

  struct Posting {
    std::uint32_t token_number = 0;  // index into token_ordinals_
  };

  // The id set of a token, made from its ordinals on first use: only diagnostics and tests
  // ask for it, and keeping a set of id strings per token would double the build time.
  const std::unordered_set<std::string>& ids_of(std::uint32_t token_number) const;

  std::unordered_map<std::string, Product> products_;
  std::unordered_map<std::string, Posting> postings_;
  // Ids in first-indexed order: the tie order of search(). A product's ordinal is its
  // position here.
  std::unordered_map<std::string, std::uint32_t> first_indexed_;
  std::vector<std::string> ordinal_ids_;
  // By token number: the ordinals of the products holding the token, ascending, each once.
  std::vector<std::vector<std::uint32_t>> token_ordinals_;
  // Every distinct token as code points, for the typo step's bounded walk.
  std::unique_ptr<search_detail::TokenTrie> trie_;
  // Sets handed out by ids_of(), by token number; kept up to date by index_product().
  mutable std::vector<std::unique_ptr<std::unordered_set<std::string>>> id_sets_;
  mutable std::unique_ptr<std::mutex> id_sets_mutex_ = std::make_unique<std::mutex>();
};

}  // namespace vantorell

// The inverted index of a product catalogue and its typo-tolerant query.
//
// Not synchronised: the engine shares it between threads behind its own lock (readers
// search, a product webhook updates in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/product.h"

namespace vantorell {

namespace search_detail {
class TokenTrie;
}  // namespace search_detail

class InvertedIndex;
// An index holding `products`, indexed in the given order.
InvertedIndex build_index(std::vector<Product> products);

// A product and the words it is found by besides its title and category (its vendor and
// tags, for a merchant's own catalogue).
struct IndexEntry {
  Product product;
  std::string extra_terms;
};
InvertedIndex build_entry_index(std::vector<IndexEntry> entries);

// Move-only; a moved-from index may only be assigned to or destroyed.
class InvertedIndex {
 public:
  InvertedIndex();
  ~InvertedIndex();
  InvertedIndex(InvertedIndex&&) noexcept;
  InvertedIndex& operator=(InvertedIndex&&) noexcept;

  // Adds or replaces the product under its id and records the tokens of "title category"
  // (and of `extra_terms`, such as a vendor and tags, when given). Tokens of a replaced
  // record's text keep pointing at the id: the way a catalogue is first built.
  void index_product(Product product, std::string_view extra_terms = {});

  // A live update: adds the product, or replaces it under its id so that only its new text
  // finds it (it keeps its place in the tie order). Costs the length of the postings of its
  // tokens, not the catalogue's size.
  void upsert_product(Product product, std::string_view extra_terms = {});
  // Removes the product with this id from every posting; false when there is none.
  bool remove_product(std::string_view id);

  // Distinct ids indexed.
  std::size_t product_count() const { return products_.size(); }
  // The record stored under this id, or nullptr; valid until the next index_product().
  const Product* find_product(std::string_view id) const;

  // Ranked hits, best first: 10 per exact query token; a query token with no exact entry
  // adds 6 (distance 1) or 3 (distance 2, only for tokens longer than 2 bytes) through every
  // index token within reach and marks the hit as a typo match. Equal scores keep the
  // order in which the products were first indexed. At most `limit` hits.
  std::vector<SearchHit> search(std::string_view query, std::size_t limit) const;

  // A read-only view of the postings, for tests and diagnostics. A product's ordinal is
  // its position in first-indexed order, the tie order of search(); until a product is
  // removed, the ordinals of the indexed products run from 0 to product_count() - 1. What the
  // view returns stays valid until the next change.
  //
  // The ordinals of the products whose index text holds exactly `token`, ascending, each
  // once; empty when no product's text holds it.
  std::span<const std::uint32_t> postings(std::string_view token) const;
  // Calls visit(token, ordinals) once for every distinct token, in no particular order;
  // `ordinals` as postings(token) returns them.
  template <typename Visit>
  void for_each_posting(Visit&& visit) const {
    for (const auto& [token, posting] : postings_) {
      const std::vector<std::uint32_t>& ordinals = token_ordinals_[posting.token_number];
      if (!ordinals.empty()) visit(token, std::span<const std::uint32_t>(ordinals));
    }
  }
  // The id of the product with this ordinal, which must be below product_count().
  const std::string& id_at(std::uint32_t ordinal) const { return ordinal_ids_[ordinal]; }

 private:
  friend InvertedIndex build_index(std::vector<Product> products);
  friend InvertedIndex build_entry_index(std::vector<IndexEntry> entries);

  struct Posting {
    std::uint32_t token_number = 0;  // index into token_ordinals_
  };

  std::uint32_t ordinal_for(const std::string& id);
  void post(std::uint32_t ordinal, const std::string& text);
  void unpost(std::uint32_t ordinal);
  // The ordinals holding exactly this token, or nullptr when none does (a token stays in
  // the trie and the map once every product holding it is gone, with no ordinals).
  const std::vector<std::uint32_t>* exact_ordinals(std::string_view token) const;

  std::unordered_map<std::string, Product> products_;
  std::unordered_map<std::string, Posting> postings_;
  // Ids in first-indexed order: the tie order of search(). A product's ordinal is its
  // position here.
  std::unordered_map<std::string, std::uint32_t> first_indexed_;
  std::vector<std::string> ordinal_ids_;
  // By token number: the ordinals of the products holding the token, ascending, each once.
  std::vector<std::vector<std::uint32_t>> token_ordinals_;
  // By ordinal: the numbers of the tokens posted under it, so that an update can take them
  // back without tokenizing the old text again.
  std::vector<std::vector<std::uint32_t>> ordinal_tokens_;
  // Every distinct token as code points, for the typo step's bounded walk.
  std::unique_ptr<search_detail::TokenTrie> trie_;
};

}  // namespace vantorell

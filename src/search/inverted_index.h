// The inverted index of a product catalogue and its typo-tolerant query.
//
// Not synchronised: the engine shares it between threads behind its own lock (readers
// search, a product webhook updates in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/product.h"
#include "search/search_rules.h"
#include "search/synonyms.h"

namespace vantorell {

namespace search_detail {
struct IndexState;
}  // namespace search_detail

// A text a product is found by, and the field it counts in.
struct FieldText {
  SearchField field = SearchField::grouping;
  std::string text;

  friend bool operator==(const FieldText&, const FieldText&) = default;
};

// A product and the texts it is found by besides its title (the title field) and its
// category (the grouping field): for a merchant's catalogue, its tags, type, category levels,
// vendor, SKUs, option values and description.
struct IndexEntry {
  Product product;
  std::vector<FieldText> texts;
};

// What a search asks for: the slice of the ranked hits, and whether the query's last word
// also matches as the start of a longer word (a query being typed).
struct SearchRequest {
  std::size_t limit = 10;
  std::size_t offset = 0;
  bool prefix = false;
  // Read where the query holds one of their phrases as if it held an alternative too: each
  // query word of the phrase takes the alternative's match as one of its own. Not owned.
  const SynonymSet* synonyms = nullptr;
};

// One slice of the ranked hits, and how many products matched in all.
struct SearchPage {
  std::size_t total = 0;
  std::vector<SearchHit> hits;

  friend bool operator==(const SearchPage&, const SearchPage&) = default;
};

class InvertedIndex;
// An index holding `products`, indexed in the given order, searched by `rules`.
InvertedIndex build_index(std::vector<Product> products,
                          const SearchRules& rules = demo_search_rules());
InvertedIndex build_entry_index(std::vector<IndexEntry> entries, const SearchRules& rules);

// Move-only; a moved-from index may only be assigned to or destroyed.
class InvertedIndex {
 public:
  InvertedIndex();
  ~InvertedIndex();
  InvertedIndex(InvertedIndex&&) noexcept;
  InvertedIndex& operator=(InvertedIndex&&) noexcept;

  // The rules searches run by; `rules` must outlive the index (the two tables of
  // search_rules.h do). Changing them needs no re-indexing: every index is built the same.
  void set_rules(const SearchRules& rules) { rules_ = &rules; }
  const SearchRules& rules() const { return *rules_; }

  // Adds or replaces the product under its id and records the tokens of its title, its
  // category (and of `extra_terms`, such as a vendor and tags, when given, in the grouping
  // field). Tokens of a replaced record's text keep pointing at the id: the way a catalogue
  // is first built.
  void index_product(Product product, std::string_view extra_terms = {});
  void index_entry(IndexEntry entry);

  // A live update: adds the product, or replaces it under its id so that only its new text
  // finds it (it keeps its place in the tie order). Costs the length of the postings of its
  // tokens, not the catalogue's size.
  void upsert_product(Product product, std::string_view extra_terms = {});
  void upsert_entry(IndexEntry entry);
  // Removes the product with this id from every posting; false when there is none.
  bool remove_product(std::string_view id);

  // Units sold per product id, the tie-break of rules with ties_by_sales; ids not listed
  // sold none. Replaces the figures given before; an empty map means the store has none.
  void set_units_sold(const std::unordered_map<std::string, std::uint64_t>& units_by_id);
  // One product's figure, for a store whose sales change an order at a time; an id not
  // indexed is ignored. Constant time.
  void set_units_sold_of(std::string_view id, std::uint64_t units);

  // Distinct ids indexed.
  std::size_t product_count() const;
  // The record stored under this id, or nullptr; valid until the next index_product().
  const Product* find_product(std::string_view id) const;

  // Ranked hits, best first, at most `limit`; see search_page().
  std::vector<SearchHit> search(std::string_view query, std::size_t limit) const;

  // The slice [offset, offset + limit) of the ranked hits and the number of products that
  // matched. Demo rules: 10 per exact query token; a query token with no exact entry adds
  // 6 (distance 1) or 3 (distance 2, only for tokens longer than 2 bytes) through every
  // index token within reach and marks the hit as a typo match. Merchant rules: each query
  // word adds its best match in the product, weighed by field and kind (search_rules.h),
  // word forms and split or joined words counting as exact; a word with an exact match
  // anywhere gets no typo matching. With request.prefix, a last word with no exact match
  // matches the words it starts as exact (at most kMaxPrefixWords of them). Equal scores
  // keep the order in which the products were first indexed (with sales figures under
  // merchant rules: most units sold, then title, first).
  SearchPage search_page(std::string_view query, const SearchRequest& request) const;
  static constexpr std::size_t kMaxPrefixWords = 256;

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
  void for_each_posting(
      const std::function<void(const std::string&, std::span<const std::uint32_t>)>& visit) const;
  // The id of the product with this ordinal, which must be below product_count().
  const std::string& id_at(std::uint32_t ordinal) const;

 private:
  friend InvertedIndex build_index(std::vector<Product> products, const SearchRules& rules);
  friend InvertedIndex build_entry_index(std::vector<IndexEntry> entries, const SearchRules& rules);

  const SearchRules* rules_ = &demo_search_rules();
  // The records, postings and typo structures (search/internal/index_state.h); null only in
  // a moved-from index.
  std::unique_ptr<search_detail::IndexState> state_;
};

}  // namespace vantorell

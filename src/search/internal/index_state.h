// What an InvertedIndex holds, and the changes that keep it in step: its records, its tokens
// and their postings, the bitmaps of common tokens and the typo step's structures. Built and
// changed in index_build.cpp, read by the queries of ranking.cpp. Internal to the search
// library: included only from its .cpp files and its tests, never from a public header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/internal/deletion_index.h"
#include "search/internal/token_table.h"
#include "search/internal/token_trie.h"
#include "search/inverted_index.h"

namespace vantorell::search_detail {

// A shorter run of a text or a query is no word of its own; it counts only joined to its
// neighbour (the "t" of "t-shirt").
inline constexpr std::size_t kMinTokenBytes = 2;

// InvertedIndex's methods of the same names hand over to these; their contracts are in
// inverted_index.h.
struct IndexState {
  IndexState();

  void index_entry(IndexEntry entry);
  void upsert_entry(IndexEntry entry);
  bool remove_product(std::string_view id);
  void set_units_sold(const std::unordered_map<std::string, std::uint64_t>& units_by_id);
  void set_units_sold_of(std::string_view id, std::uint64_t units);
  const Product* find_product(std::string_view id) const;
  std::span<const std::uint32_t> postings(std::string_view token) const;
  void for_each_posting(
      const std::function<void(const std::string&, std::span<const std::uint32_t>)>& visit) const;

  // Room for this many products' records and ordinals.
  void reserve(std::size_t products);
  std::uint32_t ordinal_for(const std::string& id);
  void post_entry(std::uint32_t ordinal, const Product& product,
                  const std::vector<FieldText>& texts);
  void post(std::uint32_t ordinal, std::string_view text, SearchField field);
  void post_token(std::uint32_t ordinal, std::string_view token, SearchField field, bool joined);
  void unpost(std::uint32_t ordinal);
  // Gives every token held by many products its bitmaps; done once a batch is indexed.
  void build_dense();
  // Makes the bitmaps of the ordinal's tokens say the field each now holds it in.
  void refresh_dense(std::uint32_t ordinal);
  // The ordinals holding exactly this token, or nullptr when none does (a token stays in
  // the trie and the map once every product holding it is gone, with no ordinals).
  const std::vector<std::uint32_t>* exact_ordinals(std::string_view token) const;

  std::unordered_map<std::string, Product> products_;
  // Every distinct word token and its token number (an index into token_ordinals_).
  std::unique_ptr<TokenTable> postings_;
  // Two neighbouring words of a title or grouping text written as one ("arm chair" →
  // "armchair", "t-shirt" → "tshirt"), for split and joined query words. Apart from
  // postings_ so that the demo rules, which do not join words, never see them.
  std::unique_ptr<TokenTable> joined_;
  // Ids in first-indexed order: the tie order of search(). A product's ordinal is its
  // position here.
  std::unordered_map<std::string, std::uint32_t> first_indexed_;
  std::vector<std::string> ordinal_ids_;
  // By token number: the ordinals of the products holding the token, ascending, each once,
  // and beside each the heaviest field it holds the token in.
  std::vector<std::vector<std::uint32_t>> token_ordinals_;
  std::vector<std::vector<SearchField>> token_fields_;
  // By ordinal: the numbers of the tokens posted under it, so that an update can take them
  // back without tokenizing the old text again.
  std::vector<std::vector<std::uint32_t>> ordinal_tokens_;
  // By token number, for a token held by many products when the batch was indexed: the index
  // into dense_ of its ordinals as one bitmap per field (empty where the field holds none),
  // so that a query word reaching it ORs words instead of visiting each product; kNoDense
  // for the others. Kept in step with the postings by every change.
  static constexpr std::uint32_t kNoDense = UINT32_MAX;
  struct DenseToken {
    std::array<std::vector<std::uint64_t>, kSearchFieldCount> by_field;
  };
  std::vector<std::uint32_t> dense_of_token_;
  std::vector<DenseToken> dense_;
  // By ordinal: the record (a node of products_, which never moves), or nullptr once removed.
  std::vector<const Product*> ordinal_products_;
  // By ordinal: units sold; empty when the store has no sales figures.
  std::vector<std::uint64_t> units_sold_;
  // Every distinct word token as code points, for the typo step's bounded walk.
  std::unique_ptr<TokenTrie> trie_;
  // The same tokens filed by what is left after deleting up to two characters: the typo
  // step's candidates for most query words, without the walk.
  std::unique_ptr<DeletionIndex> deletions_;
};

}  // namespace vantorell::search_detail

/*
 * Builds and updates an in-memory product index that maps each word to the products containing it.
 * Each product id gets an ordinal, its place in first-indexing order, and each word a token
 * number; most tables here are vectors addressed by one of the two. Text is split into runs,
 * posted word by word, and mirrored in bitmaps for the commonest words. The bulk builders index
 * everything first, then compact the trie and the deletion index and build the bitmaps; later
 * upserts and removals patch the postings and bitmaps in place. InvertedIndex is a thin owner that
 * forwards to IndexState.
 */
#include "search/inverted_index.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "search/internal/index_state.h"
#include "search/internal/levenshtein_rows.h"
#include "search/tokenize.h"

namespace vantorell {

namespace search_detail {

// Single words and joined pairs have separate tables but draw their numbers from one sequence, the
// size of token_ordinals_. A text found both as a word and as a joined pair therefore has two
// numbers, each with its own postings.
IndexState::IndexState()
    : postings_(std::make_unique<TokenTable>()),
      joined_(std::make_unique<TokenTable>()),
      trie_(std::make_unique<TokenTrie>()),
      deletions_(std::make_unique<DeletionIndex>()) {}

void IndexState::reserve(std::size_t products) {
  products_.reserve(products);
  first_indexed_.reserve(products);
  ordinal_ids_.reserve(products);
  ordinal_tokens_.reserve(products);
  ordinal_products_.reserve(products);
}

// Adds the entry's words to whatever its id already has posted; upsert_entry is the one that drops
// the old words first. Posting comes before the product is moved into products_, because it reads
// the title and category from the entry.
void IndexState::index_entry(IndexEntry entry) {
  const std::uint32_t ordinal = ordinal_for(entry.product.id);
  post_entry(ordinal, entry.product, entry.texts);
  std::string id = entry.product.id;
  const auto [stored, inserted] =
      products_.insert_or_assign(std::move(id), std::move(entry.product));
  // Points at the stored copy, so it can only be set once the map holds the product.
  ordinal_products_[ordinal] = &stored->second;
  refresh_dense(ordinal);
}

// Without the unpost, words that are gone from the new text would still find the product. Its
// entry in first_indexed_ stays, so it keeps its ordinal and its place in the order.
void IndexState::upsert_entry(IndexEntry entry) {
  if (const auto found = first_indexed_.find(entry.product.id); found != first_indexed_.end()) {
    unpost(found->second);
  }
  index_entry(std::move(entry));
}

bool IndexState::remove_product(std::string_view id) {
  const auto found = first_indexed_.find(std::string(id));
  if (found == first_indexed_.end()) return false;
  unpost(found->second);
  // Cleared before the product is erased below, or the pointer would be left dangling.
  ordinal_products_[found->second] = nullptr;
  // The ordinal stays taken (ordinal_ids_ keeps its id) but nothing is posted under it: a
  // product created again later comes after every product indexed before it.
  products_.erase(found->first);
  // Last, because the erase above still reads the id through this entry.
  first_indexed_.erase(found);
  return true;
}

// Replaces all earlier counts. An empty units_sold_ stands for no sales known; otherwise it has
// one slot per ordinal, 0 for ids the map does not name. Ids in the map that were never indexed
// are ignored.
void IndexState::set_units_sold(const std::unordered_map<std::string, std::uint64_t>& units_by_id) {
  units_sold_.clear();
  if (units_by_id.empty()) return;
  units_sold_.assign(ordinal_ids_.size(), 0);
  for (std::size_t ordinal = 0; ordinal < ordinal_ids_.size(); ++ordinal) {
    if (const auto it = units_by_id.find(ordinal_ids_[ordinal]); it != units_by_id.end()) {
      units_sold_[ordinal] = it->second;
    }
  }
}

// Changes one product's count and ignores an id that is not indexed. The first non-zero count
// creates the slots for every ordinal; a zero before that would change nothing, so the vector
// stays empty.
void IndexState::set_units_sold_of(std::string_view id, std::uint64_t units) {
  const auto found = first_indexed_.find(std::string(id));
  if (found == first_indexed_.end()) return;
  if (units_sold_.empty()) {
    if (units == 0) return;
    units_sold_.assign(ordinal_ids_.size(), 0);
  }
  units_sold_[found->second] = units;
}

std::uint32_t IndexState::ordinal_for(const std::string& id) {
  // try_emplace keeps the first position of an id that is indexed again.
  const auto [position, first_time] =
      first_indexed_.try_emplace(id, static_cast<std::uint32_t>(ordinal_ids_.size()));
  // The per-ordinal vectors grow together so that one ordinal addresses them all. units_sold_
  // joins in only when it is in use, since an empty one has a meaning of its own.
  if (first_time) {
    ordinal_ids_.push_back(id);
    ordinal_tokens_.emplace_back();
    ordinal_products_.push_back(nullptr);
    if (!units_sold_.empty()) units_sold_.push_back(0);
  }
  return position->second;
}

// Takes a product out of every posting list it is in, using its own token list rather than walking
// the whole vocabulary. A token left with no products keeps its number and an empty list, which
// lookups treat as absent.
void IndexState::unpost(std::uint32_t ordinal) {
  for (const std::uint32_t token_number : ordinal_tokens_[ordinal]) {
    std::vector<std::uint32_t>& ordinals = token_ordinals_[token_number];
    const auto at = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal);
    if (at != ordinals.end() && *at == ordinal) {
      // Tokens first seen after build_dense have numbers past the end of dense_of_token_, hence
      // the size check. The bit is cleared before the erasures because the field, which selects
      // the bitmap, is read from the same position.
      if (token_number < dense_of_token_.size() && dense_of_token_[token_number] != kNoDense) {
        const auto field =
            static_cast<std::size_t>(token_fields_[token_number][at - ordinals.begin()]);
        std::vector<std::uint64_t>& bits = dense_[dense_of_token_[token_number]].by_field[field];
        if (ordinal / 64 < bits.size()) bits[ordinal / 64] &= ~(std::uint64_t{1} << (ordinal % 64));
      }
      // Fields go first: erasing from ordinals invalidates `at`, which gives the offset for both
      // lists.
      token_fields_[token_number].erase(token_fields_[token_number].begin() +
                                        (at - ordinals.begin()));
      ordinals.erase(at);
    }
  }
  ordinal_tokens_[ordinal].clear();
}

// Gives the tokens with many products a bitmap per field beside their sorted lists. With 1000
// ordinals the threshold is max(8, 31) = 31 products and a bitmap has 16 words; ordinal 130 is bit
// 2 of word 2.
void IndexState::build_dense() {
  const std::size_t n = ordinal_ids_.size();
  // A bitmap of n / 64 words then costs at most half a word per posting it stands for.
  const std::size_t threshold = std::max<std::size_t>(8, n / 32);
  const std::size_t words = (n + 63) / 64;
  dense_of_token_.assign(token_ordinals_.size(), kNoDense);
  dense_.clear();
  for (std::size_t t = 0; t < token_ordinals_.size(); ++t) {
    const std::vector<std::uint32_t>& ordinals = token_ordinals_[t];
    if (ordinals.size() < threshold) continue;
    dense_of_token_[t] = static_cast<std::uint32_t>(dense_.size());
    DenseToken& dense = dense_.emplace_back();
    for (std::size_t k = 0; k < ordinals.size(); ++k) {
      std::vector<std::uint64_t>& bits =
          dense.by_field[static_cast<std::size_t>(token_fields_[t][k])];
      // Allocated on first use, so a field the token never occurs in costs no bitmap.
      if (bits.empty()) bits.assign(words, 0);
      bits[ordinals[k] / 64] |= std::uint64_t{1} << (ordinals[k] % 64);
    }
  }
}

// Brings the bitmaps in line with the postings of one ordinal, after it was posted. Only tokens
// that already have bitmaps are touched; one that grows past the threshold stays a plain list
// until build_dense runs again. During a bulk build dense_ is still empty and this returns at
// once.
void IndexState::refresh_dense(std::uint32_t ordinal) {
  if (dense_.empty()) return;
  const std::uint64_t bit = std::uint64_t{1} << (ordinal % 64);
  const std::size_t word = ordinal / 64;
  for (const std::uint32_t token_number : ordinal_tokens_[ordinal]) {
    if (token_number >= dense_of_token_.size() || dense_of_token_[token_number] == kNoDense)
      continue;
    const std::vector<std::uint32_t>& ordinals = token_ordinals_[token_number];
    const auto at = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal);
    if (at == ordinals.end() || *at != ordinal) continue;
    const auto field = static_cast<std::size_t>(
        token_fields_[token_number][static_cast<std::size_t>(at - ordinals.begin())]);
    DenseToken& dense = dense_[dense_of_token_[token_number]];
    // Posting again may have moved the token to a heavier field, so the bit is cleared in every
    // field and then set in the current one alone.
    for (std::vector<std::uint64_t>& bits : dense.by_field) {
      if (word < bits.size()) bits[word] &= ~bit;
    }
    std::vector<std::uint64_t>& bits = dense.by_field[field];
    // The ordinal may be newer than the bitmap, or the field's bitmap may still be empty.
    if (bits.size() <= word) bits.resize(std::max(word + 1, (ordinal_ids_.size() + 63) / 64), 0);
    bits[word] |= bit;
  }
}

// The order of these calls does not decide which field a repeated word counts for: post_token
// keeps the heaviest.
void IndexState::post_entry(std::uint32_t ordinal, const Product& product,
                            const std::vector<FieldText>& texts) {
  post(ordinal, product.title, SearchField::title);
  post(ordinal, product.category, SearchField::grouping);
  for (const FieldText& text : texts) post(ordinal, text.text, text.field);
}

void IndexState::post(std::uint32_t ordinal, std::string_view text, SearchField field) {
  // Words are joined only in the short texts: a description's neighbouring words are seldom
  // one word written apart, and joining them all would double its vocabulary.
  const bool join = field == SearchField::title || field == SearchField::grouping;
  const std::vector<std::string> runs = tokenize_runs(text);
  std::string pair;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Only neighbours are paired: runs a, b, c give "ab" and "bc", never "abc". A run too short to
    // be posted alone still takes part in its pairs.
    if (join && i + 1 < runs.size()) {
      pair.assign(runs[i]).append(runs[i + 1]);
      post_token(ordinal, pair, field, true);
    }
    if (runs[i].size() >= kMinTokenBytes) post_token(ordinal, runs[i], field, false);
  }
}

// Records that the product has the token, once per product, with the heaviest field it was seen
// in. token_ordinals_ stays sorted, as the binary searches need, and token_fields_ runs parallel
// to it, so each insertion must go into both at the same offset.
void IndexState::post_token(std::uint32_t ordinal, std::string_view token, SearchField field,
                            bool joined) {
  search_detail::TokenTable& table = joined ? *joined_ : *postings_;
  std::uint32_t token_number = table.find(token);
  if (token_number == search_detail::TokenTable::kNone) {
    token_number = static_cast<std::uint32_t>(token_ordinals_.size());
    table.add(token, token_number);
    token_ordinals_.emplace_back();
    token_fields_.emplace_back();
    // Joined pairs stay out of the trie and the deletion index, which hold single words only.
    if (!joined) {
      thread_local std::u32string chars;
      search_detail::decode_into(token, chars);
      trie_->insert(chars, token_number);
      deletions_->insert(chars, token_number);
    }
  }
  // Ordinals arrive in ascending order except when an id is indexed again.
  std::vector<std::uint32_t>& ordinals = token_ordinals_[token_number];
  std::vector<SearchField>& fields = token_fields_[token_number];
  if (ordinals.empty() || ordinals.back() < ordinal) {
    ordinals.push_back(ordinal);
    fields.push_back(field);
  } else if (ordinals.back() == ordinal) {
    // The same product's text repeating a word, the common case of a description.
    fields.back() = std::min(fields.back(), field);
    return;
  } else if (const auto at = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal);
             at == ordinals.end() || *at != ordinal) {
    // With ordinals {2, 5, 9}, ordinal 7 goes in at offset 2 of both lists. Fields first, since
    // inserting into ordinals invalidates `at`.
    fields.insert(fields.begin() + (at - ordinals.begin()), field);
    ordinals.insert(at, ordinal);
  } else {
    // Posted already: the heaviest field counts.
    SearchField& kept = fields[static_cast<std::size_t>(at - ordinals.begin())];
    kept = std::min(kept, field);
    return;
  }
  // Reached only for a new posting; the early returns above keep each token once in the product's
  // list, which unpost walks.
  ordinal_tokens_[ordinal].push_back(token_number);
}

const Product* IndexState::find_product(std::string_view id) const {
  const auto it = products_.find(std::string(id));
  return it == products_.end() ? nullptr : &it->second;
}

// Looks up single words only, not joined pairs. The span views the live list, so a later change to
// the index can invalidate it.
std::span<const std::uint32_t> IndexState::postings(std::string_view token) const {
  const std::vector<std::uint32_t>* ordinals = exact_ordinals(token);
  if (ordinals == nullptr) return {};
  return *ordinals;
}

const std::vector<std::uint32_t>* IndexState::exact_ordinals(const std::string_view token) const {
  const std::uint32_t token_number = postings_->find(token);
  // A token whose every product was removed or renamed is no exact entry any more.
  if (token_number == search_detail::TokenTable::kNone || token_ordinals_[token_number].empty())
    return nullptr;
  return &token_ordinals_[token_number];
}

// Visits single words that still have products. The string passed to `visit` is reused for the
// next token, so a visitor that wants to keep it must copy it.
void IndexState::for_each_posting(
    const std::function<void(const std::string&, std::span<const std::uint32_t>)>& visit) const {
  std::string token;
  postings_->for_each([&](std::string_view text, std::uint32_t token_number) {
    const std::vector<std::uint32_t>& ordinals = token_ordinals_[token_number];
    if (ordinals.empty()) return;
    token.assign(text);
    visit(token, std::span<const std::uint32_t>(ordinals));
  });
}

}  // namespace search_detail

InvertedIndex::InvertedIndex() : state_(std::make_unique<search_detail::IndexState>()) {}
InvertedIndex::~InvertedIndex() = default;
// A move hands over the state and leaves the source without one; its methods must not be called
// until it is assigned again.
InvertedIndex::InvertedIndex(InvertedIndex&&) noexcept = default;
InvertedIndex& InvertedIndex::operator=(InvertedIndex&&) noexcept = default;

// Indexes title and category only, in the order given. The bitmaps come last because the threshold
// needs the final posting counts.
InvertedIndex build_index(std::vector<Product> products, const SearchRules& rules) {
  InvertedIndex index;
  index.set_rules(rules);
  index.state_->reserve(products.size());
  for (Product& product : products) index.index_product(std::move(product));
  index.state_->trie_->compact();
  index.state_->deletions_->compact();
  index.state_->build_dense();
  return index;
}

// As build_index, but each entry brings its own further texts, each with its field.
InvertedIndex build_entry_index(std::vector<IndexEntry> entries, const SearchRules& rules) {
  InvertedIndex index;
  index.set_rules(rules);
  index.state_->reserve(entries.size());
  for (IndexEntry& entry : entries) index.index_entry(std::move(entry));
  index.state_->trie_->compact();
  index.state_->deletions_->compact();
  index.state_->build_dense();
  return index;
}

// The extra terms count as grouping text, like the category, so their neighbouring words are
// joined too.
void InvertedIndex::index_product(Product product, std::string_view extra_terms) {
  std::vector<FieldText> texts;
  if (!extra_terms.empty()) texts.push_back({SearchField::grouping, std::string(extra_terms)});
  index_entry(IndexEntry{.product = std::move(product), .texts = std::move(texts)});
}

void InvertedIndex::index_entry(IndexEntry entry) { state_->index_entry(std::move(entry)); }

void InvertedIndex::upsert_product(Product product, std::string_view extra_terms) {
  std::vector<FieldText> texts;
  if (!extra_terms.empty()) texts.push_back({SearchField::grouping, std::string(extra_terms)});
  upsert_entry(IndexEntry{.product = std::move(product), .texts = std::move(texts)});
}

void InvertedIndex::upsert_entry(IndexEntry entry) { state_->upsert_entry(std::move(entry)); }

bool InvertedIndex::remove_product(std::string_view id) { return state_->remove_product(id); }

void InvertedIndex::set_units_sold(
    const std::unordered_map<std::string, std::uint64_t>& units_by_id) {
  state_->set_units_sold(units_by_id);
}

void InvertedIndex::set_units_sold_of(std::string_view id, std::uint64_t units) {
  state_->set_units_sold_of(id, units);
}

// Counts stored products, not ordinals, which removed products go on occupying.
std::size_t InvertedIndex::product_count() const { return state_->products_.size(); }

const Product* InvertedIndex::find_product(std::string_view id) const {
  return state_->find_product(id);
}

std::span<const std::uint32_t> InvertedIndex::postings(std::string_view token) const {
  return state_->postings(token);
}

void InvertedIndex::for_each_posting(
    const std::function<void(const std::string&, std::span<const std::uint32_t>)>& visit) const {
  state_->for_each_posting(visit);
}

// Unchecked: the ordinal must be one the index gave out. It still answers for a removed product,
// whose id is kept.
const std::string& InvertedIndex::id_at(std::uint32_t ordinal) const {
  return state_->ordinal_ids_[ordinal];
}

}  // namespace vantorell

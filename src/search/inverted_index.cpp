#include "search/inverted_index.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "search/internal/levenshtein_rows.h"
#include "search/internal/token_trie.h"
#include "search/tokenize.h"

namespace vantorell {

namespace {

constexpr float kExactWeight = 10.0f;
constexpr float kDistanceOneWeight = 6.0f;
constexpr float kDistanceTwoWeight = 3.0f;
constexpr std::size_t kMaxTypoDistance = 2;

// Per-thread scratch of search(): a score slot per product ordinal, reset through the list
// of touched ordinals, so a query costs in proportion to what it matches and not to the
// size of the catalogue.
struct Scratch {
  std::vector<float> score;
  std::vector<std::uint8_t> state;  // kTouched | kTypo
  std::vector<std::uint32_t> touched;
  std::vector<search_detail::TokenTrie::Match> matches;
  search_detail::TokenTrie::Scratch walk;
  std::u32string query_chars;
};

constexpr std::uint8_t kTouched = 1;
constexpr std::uint8_t kTypo = 2;

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

struct Ranked {
  float score;
  std::uint32_t ordinal;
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

InvertedIndex::InvertedIndex() : trie_(std::make_unique<search_detail::TokenTrie>()) {}
InvertedIndex::~InvertedIndex() = default;
InvertedIndex::InvertedIndex(InvertedIndex&&) noexcept = default;
InvertedIndex& InvertedIndex::operator=(InvertedIndex&&) noexcept = default;

InvertedIndex build_index(std::vector<Product> products) {
  InvertedIndex index;
  for (Product& product : products) index.index_product(std::move(product));
  index.trie_->compact();
  return index;
}

InvertedIndex build_entry_index(std::vector<IndexEntry> entries) {
  InvertedIndex index;
  for (IndexEntry& entry : entries) {
    index.index_product(std::move(entry.product), entry.extra_terms);
  }
  index.trie_->compact();
  return index;
}

void InvertedIndex::index_product(Product product, std::string_view extra_terms) {
  const std::uint32_t ordinal = ordinal_for(product.id);
  std::string text = product.title + ' ' + product.category;
  if (!extra_terms.empty()) {
    text += ' ';
    text += extra_terms;
  }
  post(ordinal, text);
  std::string id = product.id;
  products_.insert_or_assign(std::move(id), std::move(product));
}

void InvertedIndex::upsert_product(Product product, std::string_view extra_terms) {
  if (const auto found = first_indexed_.find(product.id); found != first_indexed_.end()) {
    unpost(found->second);
  }
  index_product(std::move(product), extra_terms);
}

bool InvertedIndex::remove_product(std::string_view id) {
  const auto found = first_indexed_.find(std::string(id));
  if (found == first_indexed_.end()) return false;
  unpost(found->second);
  // The ordinal stays taken (ordinal_ids_ keeps its id) but nothing is posted under it: a
  // product created again later comes after every product indexed before it.
  products_.erase(found->first);
  first_indexed_.erase(found);
  return true;
}

std::uint32_t InvertedIndex::ordinal_for(const std::string& id) {
  // try_emplace keeps the first position of an id that is indexed again.
  const auto [position, first_time] =
      first_indexed_.try_emplace(id, static_cast<std::uint32_t>(ordinal_ids_.size()));
  if (first_time) {
    ordinal_ids_.push_back(id);
    ordinal_tokens_.emplace_back();
  }
  return position->second;
}

void InvertedIndex::unpost(std::uint32_t ordinal) {
  for (const std::uint32_t token_number : ordinal_tokens_[ordinal]) {
    std::vector<std::uint32_t>& ordinals = token_ordinals_[token_number];
    const auto at = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal);
    if (at != ordinals.end() && *at == ordinal) ordinals.erase(at);
  }
  ordinal_tokens_[ordinal].clear();
}

void InvertedIndex::post(std::uint32_t ordinal, const std::string& text) {
  std::u32string chars;
  for (std::string& token : tokenize(text)) {
    const auto [entry, new_token] = postings_.try_emplace(std::move(token));
    Posting& posting = entry->second;
    if (new_token) {
      posting.token_number = static_cast<std::uint32_t>(token_ordinals_.size());
      token_ordinals_.emplace_back();
      search_detail::decode_into(entry->first, chars);
      trie_->insert(chars, posting.token_number);
    }
    // Ordinals arrive in ascending order except when an id is indexed again.
    std::vector<std::uint32_t>& ordinals = token_ordinals_[posting.token_number];
    if (ordinals.empty() || ordinals.back() < ordinal) {
      ordinals.push_back(ordinal);
    } else if (const auto at = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal);
               at == ordinals.end() || *at != ordinal) {
      ordinals.insert(at, ordinal);
    } else {
      continue;  // posted already
    }
    ordinal_tokens_[ordinal].push_back(posting.token_number);
  }
}

const Product* InvertedIndex::find_product(std::string_view id) const {
  const auto it = products_.find(std::string(id));
  return it == products_.end() ? nullptr : &it->second;
}

std::span<const std::uint32_t> InvertedIndex::postings(std::string_view token) const {
  const std::vector<std::uint32_t>* ordinals = exact_ordinals(token);
  if (ordinals == nullptr) return {};
  return *ordinals;
}

const std::vector<std::uint32_t>* InvertedIndex::exact_ordinals(
    const std::string_view token) const {
  const auto it = postings_.find(std::string(token));
  // A token whose every product was removed or renamed is no exact entry any more.
  if (it == postings_.end() || token_ordinals_[it->second.token_number].empty()) return nullptr;
  return &token_ordinals_[it->second.token_number];
}

std::vector<SearchHit> InvertedIndex::search(std::string_view query, std::size_t limit) const {
  const std::vector<std::string> query_tokens = tokenize(query);
  if (query_tokens.empty()) return {};

  // One exact word, the commonest query: every hit scores 10, so the best `limit` hits are
  // the first ones in first-indexed order, which is the order the ordinals are kept in.
  if (query_tokens.size() == 1) {
    if (const std::vector<std::uint32_t>* exact = exact_ordinals(query_tokens[0])) {
      const std::vector<std::uint32_t>& ordinals = *exact;
      std::vector<SearchHit> hits;
      hits.reserve(std::min(limit, ordinals.size()));
      for (std::size_t i = 0; i < ordinals.size() && hits.size() < limit; ++i) {
        const Product* product = find_product(ordinal_ids_[ordinals[i]]);
        if (product != nullptr) hits.push_back({*product, kExactWeight, false});
      }
      return hits;
    }
  }

  Scratch& scratch = thread_scratch();
  if (scratch.score.size() < ordinal_ids_.size()) {
    scratch.score.resize(ordinal_ids_.size(), 0.0f);
    scratch.state.resize(ordinal_ids_.size(), 0);
  }
  scratch.touched.clear();
  // Leaves the slots zeroed for the next query on this thread, also when copying a hit
  // throws.
  struct ResetTouched {
    Scratch& scratch;
    ~ResetTouched() {
      for (const std::uint32_t ordinal : scratch.touched) {
        scratch.score[ordinal] = 0.0f;
        scratch.state[ordinal] = 0;
      }
      scratch.touched.clear();
    }
  } reset{scratch};

  // Weights are small integers, so the float sums are exact whatever the order of the
  // contributions.
  const auto add = [&](const std::vector<std::uint32_t>& ordinals, float weight,
                       std::uint8_t flag) {
    for (const std::uint32_t ordinal : ordinals) {
      if ((scratch.state[ordinal] & kTouched) == 0) scratch.touched.push_back(ordinal);
      scratch.score[ordinal] += weight;
      scratch.state[ordinal] |= static_cast<std::uint8_t>(kTouched | flag);
    }
  };

  for (const std::string& query_token : query_tokens) {
    if (const std::vector<std::uint32_t>* exact = exact_ordinals(query_token)) {
      add(*exact, kExactWeight, 0);
      continue;
    }
    const std::size_t reach = typo_reach(query_token);
    search_detail::decode_into(query_token, scratch.query_chars);
    trie_->within(scratch.query_chars, static_cast<std::uint32_t>(reach), scratch.walk,
                  scratch.matches);
    for (const auto& match : scratch.matches) {
      // Distance 0 cannot occur: an identical index token would have been an exact hit.
      if (match.distance == 0) continue;
      add(token_ordinals_[match.token_number], typo_weight(match.distance), kTypo);
    }
  }

  std::vector<Ranked> ranked;
  ranked.reserve(scratch.touched.size());
  for (const std::uint32_t ordinal : scratch.touched) {
    ranked.push_back({scratch.score[ordinal], ordinal});
  }

  // Best score first; equal scores in first-indexed order, so that a query answers the
  // same way in every run whatever order the hash maps are walked in. Ordinals are
  // unique, which makes this a total order and a partial sort enough.
  const auto better = [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.ordinal < b.ordinal;
  };
  const std::size_t kept = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                    ranked.end(), better);

  std::vector<SearchHit> hits;
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const std::uint32_t ordinal = ranked[i].ordinal;
    const Product* product = find_product(ordinal_ids_[ordinal]);
    if (product == nullptr) continue;  // every posted id is indexed
    hits.push_back({*product, ranked[i].score, (scratch.state[ordinal] & kTypo) != 0});
  }
  return hits;
}

}  // namespace vantorell

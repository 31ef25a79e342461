#include "search/inverted_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/internal/deletion_index.h"
#include "search/internal/levenshtein_rows.h"
#include "search/internal/token_table.h"
#include "search/internal/token_trie.h"
#include "search/tokenize.h"

namespace vantorell {

namespace {

constexpr std::size_t kMinTokenBytes = 2;

// Per-thread scratch of search(): a score slot per product ordinal, reset through the list
// of touched ordinals, so a query costs in proportion to what it matches and not to the
// size of the catalogue. The word slots hold one query word's best match per product
// under the merchant rules, folded into the score slots once the word is done.
struct Scratch {
  std::vector<float> score;
  std::vector<std::uint8_t> state;  // kTouched | kTypo
  std::vector<std::uint32_t> touched;
  std::vector<float> word_score;
  std::vector<std::uint8_t> word_state;  // kTouched | kTypo
  std::vector<std::uint32_t> word_touched;
  std::vector<search_detail::TokenTrie::Match> matches;
  std::vector<std::uint32_t> completions;
  search_detail::TokenTrie::Scratch walk;
  search_detail::DeletionIndex::Scratch lookup;
  std::u32string query_chars;
  // One word's whole postings (token number, match kind), and the bitmaps of its ordinals by
  // the weight they score.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> lists;
  std::vector<std::uint64_t> classes;
  std::vector<std::uint64_t> covered;
  std::vector<std::uint32_t> members;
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

bool has_digit(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// std::popcount compiles to a library call on the baseline x86-64 target.
std::size_t ones(std::uint64_t word) {
  word = word - ((word >> 1) & 0x5555555555555555ULL);
  word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
  word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::size_t>((word * 0x0101010101010101ULL) >> 56);
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

}  // namespace

InvertedIndex::InvertedIndex()
    : postings_(std::make_unique<search_detail::TokenTable>()),
      joined_(std::make_unique<search_detail::TokenTable>()),
      trie_(std::make_unique<search_detail::TokenTrie>()),
      deletions_(std::make_unique<search_detail::DeletionIndex>()) {}
InvertedIndex::~InvertedIndex() = default;
InvertedIndex::InvertedIndex(InvertedIndex&&) noexcept = default;
InvertedIndex& InvertedIndex::operator=(InvertedIndex&&) noexcept = default;

InvertedIndex build_index(std::vector<Product> products, const SearchRules& rules) {
  InvertedIndex index;
  index.set_rules(rules);
  index.reserve(products.size());
  for (Product& product : products) index.index_product(std::move(product));
  index.trie_->compact();
  index.deletions_->compact();
  index.build_dense();
  return index;
}

InvertedIndex build_entry_index(std::vector<IndexEntry> entries, const SearchRules& rules) {
  InvertedIndex index;
  index.set_rules(rules);
  index.reserve(entries.size());
  for (IndexEntry& entry : entries) index.index_entry(std::move(entry));
  index.trie_->compact();
  index.deletions_->compact();
  index.build_dense();
  return index;
}

void InvertedIndex::reserve(std::size_t products) {
  products_.reserve(products);
  first_indexed_.reserve(products);
  ordinal_ids_.reserve(products);
  ordinal_tokens_.reserve(products);
  ordinal_products_.reserve(products);
}

void InvertedIndex::index_product(Product product, std::string_view extra_terms) {
  std::vector<FieldText> texts;
  if (!extra_terms.empty()) texts.push_back({SearchField::grouping, std::string(extra_terms)});
  index_entry(IndexEntry{.product = std::move(product), .texts = std::move(texts)});
}

void InvertedIndex::index_entry(IndexEntry entry) {
  const std::uint32_t ordinal = ordinal_for(entry.product.id);
  post_entry(ordinal, entry.product, entry.texts);
  std::string id = entry.product.id;
  const auto [stored, inserted] =
      products_.insert_or_assign(std::move(id), std::move(entry.product));
  ordinal_products_[ordinal] = &stored->second;
  refresh_dense(ordinal);
}

void InvertedIndex::upsert_product(Product product, std::string_view extra_terms) {
  std::vector<FieldText> texts;
  if (!extra_terms.empty()) texts.push_back({SearchField::grouping, std::string(extra_terms)});
  upsert_entry(IndexEntry{.product = std::move(product), .texts = std::move(texts)});
}

void InvertedIndex::upsert_entry(IndexEntry entry) {
  if (const auto found = first_indexed_.find(entry.product.id); found != first_indexed_.end()) {
    unpost(found->second);
  }
  index_entry(std::move(entry));
}

bool InvertedIndex::remove_product(std::string_view id) {
  const auto found = first_indexed_.find(std::string(id));
  if (found == first_indexed_.end()) return false;
  unpost(found->second);
  ordinal_products_[found->second] = nullptr;
  // The ordinal stays taken (ordinal_ids_ keeps its id) but nothing is posted under it: a
  // product created again later comes after every product indexed before it.
  products_.erase(found->first);
  first_indexed_.erase(found);
  return true;
}

void InvertedIndex::set_units_sold(
    const std::unordered_map<std::string, std::uint64_t>& units_by_id) {
  units_sold_.clear();
  if (units_by_id.empty()) return;
  units_sold_.assign(ordinal_ids_.size(), 0);
  for (std::size_t ordinal = 0; ordinal < ordinal_ids_.size(); ++ordinal) {
    if (const auto it = units_by_id.find(ordinal_ids_[ordinal]); it != units_by_id.end()) {
      units_sold_[ordinal] = it->second;
    }
  }
}

void InvertedIndex::set_units_sold_of(std::string_view id, std::uint64_t units) {
  const auto found = first_indexed_.find(std::string(id));
  if (found == first_indexed_.end()) return;
  if (units_sold_.empty()) {
    if (units == 0) return;
    units_sold_.assign(ordinal_ids_.size(), 0);
  }
  units_sold_[found->second] = units;
}

std::uint32_t InvertedIndex::ordinal_for(const std::string& id) {
  // try_emplace keeps the first position of an id that is indexed again.
  const auto [position, first_time] =
      first_indexed_.try_emplace(id, static_cast<std::uint32_t>(ordinal_ids_.size()));
  if (first_time) {
    ordinal_ids_.push_back(id);
    ordinal_tokens_.emplace_back();
    ordinal_products_.push_back(nullptr);
    if (!units_sold_.empty()) units_sold_.push_back(0);
  }
  return position->second;
}

void InvertedIndex::unpost(std::uint32_t ordinal) {
  for (const std::uint32_t token_number : ordinal_tokens_[ordinal]) {
    std::vector<std::uint32_t>& ordinals = token_ordinals_[token_number];
    const auto at = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal);
    if (at != ordinals.end() && *at == ordinal) {
      if (token_number < dense_of_token_.size() && dense_of_token_[token_number] != kNoDense) {
        const auto field =
            static_cast<std::size_t>(token_fields_[token_number][at - ordinals.begin()]);
        std::vector<std::uint64_t>& bits = dense_[dense_of_token_[token_number]].by_field[field];
        if (ordinal / 64 < bits.size()) bits[ordinal / 64] &= ~(std::uint64_t{1} << (ordinal % 64));
      }
      token_fields_[token_number].erase(token_fields_[token_number].begin() +
                                        (at - ordinals.begin()));
      ordinals.erase(at);
    }
  }
  ordinal_tokens_[ordinal].clear();
}

void InvertedIndex::build_dense() {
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
      if (bits.empty()) bits.assign(words, 0);
      bits[ordinals[k] / 64] |= std::uint64_t{1} << (ordinals[k] % 64);
    }
  }
}

void InvertedIndex::refresh_dense(std::uint32_t ordinal) {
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
    for (std::vector<std::uint64_t>& bits : dense.by_field) {
      if (word < bits.size()) bits[word] &= ~bit;
    }
    std::vector<std::uint64_t>& bits = dense.by_field[field];
    if (bits.size() <= word) bits.resize(std::max(word + 1, (ordinal_ids_.size() + 63) / 64), 0);
    bits[word] |= bit;
  }
}

void InvertedIndex::post_entry(std::uint32_t ordinal, const Product& product,
                               const std::vector<FieldText>& texts) {
  post(ordinal, product.title, SearchField::title);
  post(ordinal, product.category, SearchField::grouping);
  for (const FieldText& text : texts) post(ordinal, text.text, text.field);
}

void InvertedIndex::post(std::uint32_t ordinal, std::string_view text, SearchField field) {
  // Words are joined only in the short texts: a description's neighbouring words are seldom
  // one word written apart, and joining them all would double its vocabulary.
  const bool join = field == SearchField::title || field == SearchField::grouping;
  const std::vector<std::string> runs = tokenize_runs(text);
  std::string pair;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (join && i + 1 < runs.size()) {
      pair.assign(runs[i]).append(runs[i + 1]);
      post_token(ordinal, pair, field, true);
    }
    if (runs[i].size() >= kMinTokenBytes) post_token(ordinal, runs[i], field, false);
  }
}

void InvertedIndex::post_token(std::uint32_t ordinal, std::string_view token, SearchField field,
                               bool joined) {
  search_detail::TokenTable& table = joined ? *joined_ : *postings_;
  std::uint32_t token_number = table.find(token);
  if (token_number == search_detail::TokenTable::kNone) {
    token_number = static_cast<std::uint32_t>(token_ordinals_.size());
    table.add(token, token_number);
    token_ordinals_.emplace_back();
    token_fields_.emplace_back();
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
    fields.insert(fields.begin() + (at - ordinals.begin()), field);
    ordinals.insert(at, ordinal);
  } else {
    // Posted already: the heaviest field counts.
    SearchField& kept = fields[static_cast<std::size_t>(at - ordinals.begin())];
    kept = std::min(kept, field);
    return;
  }
  ordinal_tokens_[ordinal].push_back(token_number);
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
  const std::uint32_t token_number = postings_->find(token);
  // A token whose every product was removed or renamed is no exact entry any more.
  if (token_number == search_detail::TokenTable::kNone || token_ordinals_[token_number].empty())
    return nullptr;
  return &token_ordinals_[token_number];
}

void InvertedIndex::for_each_posting(
    const std::function<void(const std::string&, std::span<const std::uint32_t>)>& visit) const {
  std::string token;
  postings_->for_each([&](std::string_view text, std::uint32_t token_number) {
    const std::vector<std::uint32_t>& ordinals = token_ordinals_[token_number];
    if (ordinals.empty()) return;
    token.assign(text);
    visit(token, std::span<const std::uint32_t>(ordinals));
  });
}

std::vector<SearchHit> InvertedIndex::search(std::string_view query, std::size_t limit) const {
  return search_page(query, SearchRequest{.limit = limit, .offset = 0, .prefix = false}).hits;
}

// One search's work: the query's words matched against the index and tallied per product in
// the thread's scratch, which it leaves zeroed also when copying a hit throws.
class InvertedIndex::Query {
 public:
  Query(const InvertedIndex& index, const SearchRequest& request)
      : index_(index), rules_(*index.rules_), request_(request), scratch_(thread_scratch()) {
    const std::size_t n = index.ordinal_ids_.size();
    if (scratch_.score.size() < n) {
      scratch_.score.resize(n, 0.0f);
      scratch_.state.resize(n, 0);
      scratch_.word_score.resize(n, 0.0f);
      scratch_.word_state.resize(n, 0);
    }
    scratch_.touched.clear();
    scratch_.word_touched.clear();
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    for (const std::uint32_t ordinal : scratch_.touched) {
      scratch_.score[ordinal] = 0.0f;
      scratch_.state[ordinal] = 0;
    }
    scratch_.touched.clear();
    clear_word();
  }

  // The original rules: every exact token adds 10, every index token within reach of a
  // token without one adds its weight.
  void run_summing(const std::vector<std::string>& tokens) {
    const auto alternatives = synonym_alternatives(tokens);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const std::string& token = tokens[t];
      if (!alternatives.empty() && !alternatives[t].empty()) {
        // The token and its synonyms count once per product, as one exact word.
        if (const std::vector<std::uint32_t>* exact = index_.exact_ordinals(token)) {
          const std::vector<SearchField>& fields =
              index_.token_fields_[index_.postings_->find(token)];
          for (std::size_t k = 0; k < exact->size(); ++k)
            offer((*exact)[k], weight(fields[k], 0), 0);
        }
        for (const SynonymPhrase* phrase : alternatives[t]) offer_phrase(*phrase);
        if (fold_word()) continue;
      }
      if (const std::uint32_t token_number = index_.postings_->find(token);
          token_number != search_detail::TokenTable::kNone &&
          !index_.token_ordinals_[token_number].empty()) {
        const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[token_number];
        const std::vector<SearchField>& fields = index_.token_fields_[token_number];
        for (std::size_t k = 0; k < ordinals.size(); ++k) add(ordinals[k], weight(fields[k], 0), 0);
        continue;
      }
      if (t + 1 == tokens.size() && request_.prefix) {
        // Each product once, however many of the words it holds start with the token.
        for_each_completion(token, [&](std::uint32_t ordinal, SearchField) {
          offer(ordinal, weight(SearchField::title, 0), 0);
        });
        if (fold_word()) continue;
      }
      typo_walk(token, [&](std::uint32_t ordinal, SearchField field, std::size_t distance) {
        add(ordinal, weight(field, distance), kTypo);
      });
    }
  }

  // The merchant rules: each run of the query is a word that adds its best match per
  // product; a one-letter run counts only joined to its neighbour (the "t" of "t-shirt").
  void run_best_match(const std::vector<std::string>& runs) {
    const auto alternatives = synonym_alternatives(runs);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::string& run = runs[i];
      const bool is_word = run.size() >= kMinTokenBytes;
      if (is_word) {
        for (const std::string& form : forms(run)) offer_exact(*index_.postings_, form);
      }
      // The word split in the catalogue ("armchair" against "arm chair") or joined in it
      // ("arm chair" against "armchair"): a joined pair counts for both its words.
      if (is_word) {
        for (const std::string& form : forms(run)) offer_exact(*index_.joined_, form);
      }
      if (i > 0) {
        for (const std::string& form : forms(runs[i - 1] + run)) offer_both(form);
      }
      if (i + 1 < runs.size()) {
        for (const std::string& form : forms(run + runs[i + 1])) offer_both(form);
      }
      if (!alternatives.empty()) {
        for (const SynonymPhrase* phrase : alternatives[i]) offer_phrase(*phrase);
      }
      if (!is_word) {
        fold_word();
        continue;
      }
      if (fold_word()) continue;
      if (i + 1 == runs.size() && request_.prefix) {
        for_each_completion(run, [&](std::uint32_t ordinal, SearchField field) {
          offer(ordinal, weight(field, 0), 0);
        });
        if (fold_word()) continue;
      }
      // Numbers and sizes are matched whole: 32gb is not a typo of 64gb.
      if (has_digit(run)) continue;
      typo_walk(run, [&](std::uint32_t ordinal, SearchField field, std::size_t distance) {
        offer(ordinal, weight(field, distance), kTypo);
      });
      fold_word();
    }
  }

  // The merchant rules' commonest query, one word with no synonym: the same matches as
  // run_best_match() takes, gathered as whole postings. When they hold many products, each
  // product's best weight comes from bitmaps (a posting of a common token is ORed in by
  // words, not visited product by product) and the page is read off them; otherwise they
  // are offered one by one as run_best_match() does. nullopt when the query is not of
  // that form.
  std::optional<SearchPage> single_word(const std::vector<std::string>& runs) {
    if (runs.size() != 1 || runs[0].size() < kMinTokenBytes) return std::nullopt;
    if (const auto alternatives = synonym_alternatives(runs);
        !alternatives.empty() && !alternatives[0].empty()) {
      return std::nullopt;
    }
    const std::string& run = runs[0];
    auto& lists = scratch_.lists;
    lists.clear();
    const auto take = [&](std::uint32_t token_number, std::size_t kind) {
      if (!index_.token_ordinals_[token_number].empty())
        lists.emplace_back(token_number, static_cast<std::uint8_t>(kind));
    };
    for (const std::string& form : forms(run)) {
      if (const std::uint32_t t = index_.postings_->find(form);
          t != search_detail::TokenTable::kNone)
        take(t, 0);
    }
    for (const std::string& form : forms(run)) {
      if (const std::uint32_t t = index_.joined_->find(form); t != search_detail::TokenTable::kNone)
        take(t, 0);
    }
    if (lists.empty() && request_.prefix) {
      search_detail::decode_into(run, scratch_.query_chars);
      index_.trie_->with_prefix(scratch_.query_chars, kMaxPrefixWords, scratch_.walk,
                                scratch_.completions);
      for (const std::uint32_t token_number : scratch_.completions) take(token_number, 0);
    }
    std::uint8_t flag = 0;
    if (lists.empty()) {
      // Numbers and sizes are matched whole.
      if (has_digit(run)) return SearchPage{};
      find_typos(run);
      for (const auto& match : scratch_.matches) {
        if (match.distance != 0) take(match.token_number, match.distance);
      }
      flag = kTypo;
    }
    std::size_t entries = 0;
    for (const auto& [token_number, kind] : lists)
      entries += index_.token_ordinals_[token_number].size();
    // A bitmap pass costs about a word per 64 products and weight; a posting offered on its own
    // costs several memory touches.
    if (entries * 64 < index_.ordinal_ids_.size()) {
      for (const auto& [token_number, kind] : lists) {
        const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[token_number];
        const std::vector<SearchField>& fields = index_.token_fields_[token_number];
        for (std::size_t k = 0; k < ordinals.size(); ++k)
          offer(ordinals[k], weight(fields[k], kind), flag);
      }
      fold_word();
      return page();
    }
    return bitmap_page(flag);
  }

  // The page of scratch_.lists, every product in the class of its heaviest weight: classes
  // in falling weight, and inside one the tie order (the ordinal's, which is the bitmap's,
  // unless sales count).
  SearchPage bitmap_page(std::uint8_t flag) {
    const std::size_t n = index_.ordinal_ids_.size();
    const std::size_t words = (n + 63) / 64;
    std::array<float, kSearchFieldCount * kMatchKindCount> class_weight{};
    std::size_t class_count = 0;
    for (const auto& [token_number, kind] : scratch_.lists) {
      for (std::size_t f = 0; f < kSearchFieldCount; ++f) {
        const float w = weight(static_cast<SearchField>(f), kind);
        if (std::find(class_weight.begin(), class_weight.begin() + class_count, w) ==
            class_weight.begin() + class_count) {
          class_weight[class_count++] = w;
        }
      }
    }
    std::sort(class_weight.begin(), class_weight.begin() + class_count, std::greater<>());
    const auto class_of = [&](float w) {
      return static_cast<std::size_t>(
          std::find(class_weight.begin(), class_weight.begin() + class_count, w) -
          class_weight.begin());
    };
    std::vector<std::uint64_t>& bits = scratch_.classes;
    bits.assign(class_count * words, 0);
    for (const auto& [token_number, kind] : scratch_.lists) {
      std::array<std::uint64_t*, kSearchFieldCount> into{};
      for (std::size_t f = 0; f < kSearchFieldCount; ++f)
        into[f] = bits.data() + class_of(weight(static_cast<SearchField>(f), kind)) * words;
      if (token_number < index_.dense_of_token_.size() &&
          index_.dense_of_token_[token_number] != kNoDense) {
        const DenseToken& dense = index_.dense_[index_.dense_of_token_[token_number]];
        for (std::size_t f = 0; f < kSearchFieldCount; ++f) {
          const std::vector<std::uint64_t>& field_bits = dense.by_field[f];
          const std::size_t count = std::min(words, field_bits.size());
          std::uint64_t* out = into[f];
          for (std::size_t w = 0; w < count; ++w) out[w] |= field_bits[w];
        }
        continue;
      }
      const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[token_number];
      const std::vector<SearchField>& fields = index_.token_fields_[token_number];
      for (std::size_t k = 0; k < ordinals.size(); ++k) {
        into[static_cast<std::size_t>(fields[k])][ordinals[k] / 64] |= std::uint64_t{1}
                                                                       << (ordinals[k] % 64);
      }
    }
    // Each product only in its heaviest class.
    std::array<std::size_t, kSearchFieldCount * kMatchKindCount> class_size{};
    std::vector<std::uint64_t>& covered = scratch_.covered;
    covered.assign(words, 0);
    std::size_t total = 0;
    for (std::size_t c = 0; c < class_count; ++c) {
      std::uint64_t* row = bits.data() + c * words;
      std::size_t size = 0;
      for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t own = row[w] & ~covered[w];
        row[w] = own;
        covered[w] |= own;
        size += ones(own);
      }
      class_size[c] = size;
      total += size;
    }

    SearchPage page;
    page.total = total;
    const std::size_t end = std::min(saturating_add(request_.offset, request_.limit), total);
    const std::size_t begin = std::min(request_.offset, end);
    const bool by_sales = rules_.ties_by_sales && !index_.units_sold_.empty();
    const auto hit = [&](std::uint32_t ordinal, float score) {
      const Product* product = index_.ordinal_products_[ordinal];
      if (product != nullptr) page.hits.push_back({*product, score, flag != 0});
    };
    std::size_t start = 0;  // the rank of the class's first product
    for (std::size_t c = 0; c < class_count && start < end; start += class_size[c], ++c) {
      if (start + class_size[c] <= begin) continue;
      const std::uint64_t* row = bits.data() + c * words;
      if (!by_sales) {
        std::size_t rank = start;
        for (std::size_t w = 0; w < words && rank < end; ++w) {
          for (std::uint64_t word = row[w]; word != 0 && rank < end; word &= word - 1, ++rank) {
            if (rank >= begin)
              hit(static_cast<std::uint32_t>(w * 64 +
                                             static_cast<std::size_t>(std::countr_zero(word))),
                  class_weight[c]);
          }
        }
        continue;
      }
      std::vector<std::uint32_t>& members = scratch_.members;
      members.clear();
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t word = row[w]; word != 0; word &= word - 1)
          members.push_back(static_cast<std::uint32_t>(
              w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
      }
      const std::size_t last = std::min(end - start, members.size());
      std::partial_sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(last),
                        members.end(),
                        [&](std::uint32_t a, std::uint32_t b) { return tie_before(a, b, true); });
      for (std::size_t i = begin > start ? begin - start : 0; i < last; ++i)
        hit(members[i], class_weight[c]);
    }
    return page;
  }

  SearchPage page() const {
    const std::vector<std::uint32_t>& touched = scratch_.touched;
    std::vector<Ranked> ranked;
    ranked.reserve(touched.size());
    for (const std::uint32_t ordinal : touched)
      ranked.push_back({scratch_.score[ordinal], ordinal});

    const bool by_sales = rules_.ties_by_sales && !index_.units_sold_.empty();
    // Best score first; equal scores in first-indexed order (or by sales, then title), so
    // that a query answers the same way in every run whatever order the hash maps are
    // walked in. Ordinals are unique, which makes this a total order and a partial sort
    // enough.
    const auto better = [&](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score > b.score;
      return tie_before(a.ordinal, b.ordinal, by_sales);
    };
    const std::size_t end =
        std::min(saturating_add(request_.offset, request_.limit), ranked.size());
    const std::size_t begin = std::min(request_.offset, end);
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(end),
                      ranked.end(), better);

    SearchPage page;
    page.total = ranked.size();
    page.hits.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t ordinal = ranked[i].ordinal;
      const Product* product = index_.ordinal_products_[ordinal];
      if (product == nullptr) continue;  // every posted id is indexed
      page.hits.push_back({*product, ranked[i].score, (scratch_.state[ordinal] & kTypo) != 0});
    }
    return page;
  }

 private:
  float weight(SearchField field, std::size_t kind) const {
    return rules_.weights[static_cast<std::size_t>(field)][kind];
  }

  std::vector<std::string> forms(const std::string& word) const {
    if (!rules_.word_forms) return {word};
    return word_forms(word);
  }

  const std::string& title(std::uint32_t ordinal) const {
    static const std::string kNone;
    const Product* product = index_.ordinal_products_[ordinal];
    return product == nullptr ? kNone : product->title;
  }

  // The order of two products of equal score.
  bool tie_before(std::uint32_t a, std::uint32_t b, bool by_sales) const {
    if (by_sales) {
      const std::uint64_t sold_a = index_.units_sold_[a];
      const std::uint64_t sold_b = index_.units_sold_[b];
      if (sold_a != sold_b) return sold_a > sold_b;
      const int titles = title(a).compare(title(b));
      if (titles != 0) return titles < 0;
    }
    return a < b;
  }

  // Straight into the score slots.
  void add(std::uint32_t ordinal, float weight, std::uint8_t flag) {
    if ((scratch_.state[ordinal] & kTouched) == 0) scratch_.touched.push_back(ordinal);
    scratch_.score[ordinal] += weight;
    scratch_.state[ordinal] |= static_cast<std::uint8_t>(kTouched | flag);
  }

  // Into the current word's slots, keeping the best offer per product; an exact offer of
  // the same weight as a typo one wins, so the flag says a typo was needed.
  void offer(std::uint32_t ordinal, float weight, std::uint8_t flag) {
    float& best = scratch_.word_score[ordinal];
    std::uint8_t& state = scratch_.word_state[ordinal];
    if ((state & kTouched) == 0) {
      scratch_.word_touched.push_back(ordinal);
      best = weight;
      state = static_cast<std::uint8_t>(kTouched | flag);
    } else if (weight > best || (weight == best && flag == 0)) {
      best = weight;
      state = static_cast<std::uint8_t>(kTouched | flag);
    }
  }

  void offer_exact(const search_detail::TokenTable& table, const std::string& token) {
    const std::uint32_t token_number = table.find(token);
    if (token_number == search_detail::TokenTable::kNone) return;
    const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[token_number];
    const std::vector<SearchField>& fields = index_.token_fields_[token_number];
    for (std::size_t k = 0; k < ordinals.size(); ++k) offer(ordinals[k], weight(fields[k], 0), 0);
  }

  // By query word: the alternatives of every synonym phrase of the query that covers it
  // (a single word also through its word forms); empty when the request has no synonyms.
  std::vector<std::vector<const SynonymPhrase*>> synonym_alternatives(
      const std::vector<std::string>& words) const {
    std::vector<std::vector<const SynonymPhrase*>> at;
    const SynonymSet* synonyms = request_.synonyms;
    if (synonyms == nullptr || synonyms->empty()) return at;
    at.resize(words.size());
    const auto take = [&](const std::vector<SynonymPhrase>* found, std::size_t start,
                          std::size_t length) {
      if (found == nullptr) return;
      for (std::size_t w = start; w < start + length; ++w) {
        for (const SynonymPhrase& phrase : *found) {
          if (std::find(at[w].begin(), at[w].end(), &phrase) == at[w].end())
            at[w].push_back(&phrase);
        }
      }
    };
    const std::span<const std::string> all(words);
    for (std::size_t start = 0; start < words.size(); ++start) {
      for (const std::string& form : forms(words[start])) {
        take(synonyms->alternatives(std::span<const std::string>(&form, 1)), start, 1);
      }
      const std::size_t longest = std::min(synonyms->longest_phrase(), words.size() - start);
      for (std::size_t length = 2; length <= longest; ++length) {
        take(synonyms->alternatives(all.subspan(start, length)), start, length);
      }
    }
    return at;
  }

  // A synonym's matches, as exact ones: a word through its forms; a phrase written as one
  // word, or with each of its words somewhere in the product (weighed as its weakest).
  void offer_phrase(const SynonymPhrase& phrase) {
    const bool joins = rules_.word_forms;
    if (phrase.size() == 1) {
      for (const std::string& form : forms(phrase[0])) {
        offer_exact(*index_.postings_, form);
        if (joins) offer_exact(*index_.joined_, form);
      }
      return;
    }
    std::string joined;
    for (const std::string& word : phrase) joined += word;
    for (const std::string& form : forms(joined)) {
      offer_exact(*index_.postings_, form);
      if (joins) offer_exact(*index_.joined_, form);
    }
    std::vector<std::pair<std::uint32_t, float>> common;
    for (std::size_t w = 0; w < phrase.size(); ++w) {
      std::vector<std::pair<std::uint32_t, float>> holding;
      for (const std::string& form : forms(phrase[w])) {
        const std::uint32_t token_number = index_.postings_->find(form);
        if (token_number == search_detail::TokenTable::kNone) continue;
        const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[token_number];
        const std::vector<SearchField>& fields = index_.token_fields_[token_number];
        for (std::size_t k = 0; k < ordinals.size(); ++k)
          holding.emplace_back(ordinals[k], weight(fields[k], 0));
      }
      // By ordinal, the heaviest first, then one per ordinal.
      std::sort(holding.begin(), holding.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
      });
      holding.erase(std::unique(holding.begin(), holding.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    holding.end());
      if (w == 0) {
        common = std::move(holding);
      } else {
        std::vector<std::pair<std::uint32_t, float>> both;
        std::size_t h = 0;
        for (const auto& [ordinal, weight] : common) {
          while (h < holding.size() && holding[h].first < ordinal) ++h;
          if (h < holding.size() && holding[h].first == ordinal)
            both.emplace_back(ordinal, std::min(weight, holding[h].second));
        }
        common = std::move(both);
      }
      if (common.empty()) return;
    }
    for (const auto& [ordinal, weight] : common) offer(ordinal, weight, 0);
  }

  // A query pair written as one word, matched by a catalogue word or joined pair.
  void offer_both(const std::string& joined) {
    offer_exact(*index_.postings_, joined);
    offer_exact(*index_.joined_, joined);
  }

  // Adds the word's offers to the scores; false when it had none.
  bool fold_word() {
    if (scratch_.word_touched.empty()) return false;
    for (const std::uint32_t ordinal : scratch_.word_touched) {
      add(ordinal, scratch_.word_score[ordinal],
          static_cast<std::uint8_t>(scratch_.word_state[ordinal] & kTypo));
    }
    clear_word();
    return true;
  }

  void clear_word() {
    for (const std::uint32_t ordinal : scratch_.word_touched) {
      scratch_.word_score[ordinal] = 0.0f;
      scratch_.word_state[ordinal] = 0;
    }
    scratch_.word_touched.clear();
  }

  template <typename Visit>
  void for_each_completion(const std::string& token, Visit visit) {
    search_detail::decode_into(token, scratch_.query_chars);
    index_.trie_->with_prefix(scratch_.query_chars, kMaxPrefixWords, scratch_.walk,
                              scratch_.completions);
    for (const std::uint32_t token_number : scratch_.completions) {
      const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[token_number];
      const std::vector<SearchField>& fields = index_.token_fields_[token_number];
      for (std::size_t k = 0; k < ordinals.size(); ++k) visit(ordinals[k], fields[k]);
    }
  }

  // Fills scratch_.matches with the index tokens within the word's typo allowance.
  void find_typos(const std::string& token) {
    scratch_.matches.clear();
    search_detail::decode_into(token, scratch_.query_chars);
    const std::size_t reach = typo_allowance(rules_, token.size(), scratch_.query_chars.size());
    if (reach == 0) return;
    const auto bound = static_cast<std::uint32_t>(reach);
    const std::size_t digits = static_cast<std::size_t>(
        std::count_if(scratch_.query_chars.begin(), scratch_.query_chars.end(),
                      [](char32_t c) { return c >= U'0' && c <= U'9'; }));
    if (index_.deletions_->covers(scratch_.query_chars.size(), digits, bound)) {
      index_.deletions_->within(scratch_.query_chars, bound, scratch_.lookup, scratch_.matches,
                                rules_.swap_is_one_edit);
    } else {
      index_.trie_->within(scratch_.query_chars, bound, scratch_.walk, scratch_.matches,
                           rules_.swap_is_one_edit);
    }
  }

  template <typename Visit>
  void typo_walk(const std::string& token, Visit visit) {
    find_typos(token);
    for (const auto& match : scratch_.matches) {
      // Distance 0 cannot occur: an identical index token would have been an exact hit.
      if (match.distance == 0) continue;
      const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[match.token_number];
      const std::vector<SearchField>& fields = index_.token_fields_[match.token_number];
      for (std::size_t k = 0; k < ordinals.size(); ++k) {
        visit(ordinals[k], fields[k], static_cast<std::size_t>(match.distance));
      }
    }
  }

  const InvertedIndex& index_;
  const SearchRules& rules_;
  const SearchRequest& request_;
  Scratch& scratch_;
};

SearchPage InvertedIndex::search_page(std::string_view query, const SearchRequest& request) const {
  if (!rules_->best_match_per_word) {
    const std::vector<std::string> tokens = tokenize(query);
    if (tokens.empty()) return {};
    // One exact word, the commonest query: every hit scores 10, so the best hits are the
    // first ones in first-indexed order, which is the order the ordinals are kept in.
    const auto& weights = rules_->weights;
    const bool flat = std::all_of(weights.begin(), weights.end(),
                                  [&](const auto& row) { return row[0] == weights[0][0]; });
    const bool synonyms = request.synonyms != nullptr && !request.synonyms->empty();
    if (tokens.size() == 1 && flat && !synonyms) {
      if (const std::vector<std::uint32_t>* exact = exact_ordinals(tokens[0])) {
        const std::vector<std::uint32_t>& ordinals = *exact;
        SearchPage page;
        page.total = ordinals.size();
        const std::size_t end =
            std::min(saturating_add(request.offset, request.limit), ordinals.size());
        for (std::size_t i = std::min(request.offset, end); i < end; ++i) {
          const Product* product = ordinal_products_[ordinals[i]];
          if (product != nullptr) page.hits.push_back({*product, rules_->weights[0][0], false});
        }
        return page;
      }
    }
    Query run(*this, request);
    run.run_summing(tokens);
    return run.page();
  }
  const std::vector<std::string> runs = tokenize_runs(query);
  if (runs.empty()) return {};
  Query run(*this, request);
  if (std::optional<SearchPage> page = run.single_word(runs)) return std::move(*page);
  run.run_best_match(runs);
  return run.page();
}

}  // namespace vantorell

#include "search/inverted_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/internal/index_state.h"
#include "search/internal/typo_candidates.h"
#include "search/tokenize.h"

namespace vantorell {

namespace {

using search_detail::IndexState;
using search_detail::kMinTokenBytes;
using DenseToken = IndexState::DenseToken;
constexpr std::uint32_t kNoDense = IndexState::kNoDense;
constexpr std::size_t kMaxPrefixWords = InvertedIndex::kMaxPrefixWords;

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
  search_detail::CandidateScratch candidates;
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

// One search's work: the query's words matched against the index and tallied per product in
// the thread's scratch, which it leaves zeroed also when copying a hit throws.
class Query {
 public:
  Query(const IndexState& index, const SearchRules& rules, const SearchRequest& request)
      : index_(index), rules_(rules), request_(request), scratch_(thread_scratch()) {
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
      search_detail::find_completions(*index_.trie_, run, kMaxPrefixWords, scratch_.candidates);
      for (const std::uint32_t token_number : scratch_.candidates.completions)
        take(token_number, 0);
    }
    std::uint8_t flag = 0;
    if (lists.empty()) {
      // Numbers and sizes are matched whole.
      if (has_digit(run)) return SearchPage{};
      find_typos(run);
      for (const auto& match : scratch_.candidates.matches) {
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
    search_detail::find_completions(*index_.trie_, token, kMaxPrefixWords, scratch_.candidates);
    for (const std::uint32_t token_number : scratch_.candidates.completions) {
      const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[token_number];
      const std::vector<SearchField>& fields = index_.token_fields_[token_number];
      for (std::size_t k = 0; k < ordinals.size(); ++k) visit(ordinals[k], fields[k]);
    }
  }

  // Fills scratch_.candidates.matches with the index tokens within the word's typo allowance.
  void find_typos(const std::string& token) {
    search_detail::find_typos(*index_.trie_, *index_.deletions_, rules_, token,
                              scratch_.candidates);
  }

  template <typename Visit>
  void typo_walk(const std::string& token, Visit visit) {
    find_typos(token);
    for (const auto& match : scratch_.candidates.matches) {
      // Distance 0 cannot occur: an identical index token would have been an exact hit.
      if (match.distance == 0) continue;
      const std::vector<std::uint32_t>& ordinals = index_.token_ordinals_[match.token_number];
      const std::vector<SearchField>& fields = index_.token_fields_[match.token_number];
      for (std::size_t k = 0; k < ordinals.size(); ++k) {
        visit(ordinals[k], fields[k], static_cast<std::size_t>(match.distance));
      }
    }
  }

  const IndexState& index_;
  const SearchRules& rules_;
  const SearchRequest& request_;
  Scratch& scratch_;
};

}  // namespace

std::vector<SearchHit> InvertedIndex::search(std::string_view query, std::size_t limit) const {
  return search_page(query, SearchRequest{.limit = limit, .offset = 0, .prefix = false}).hits;
}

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
      if (const std::vector<std::uint32_t>* exact = state_->exact_ordinals(tokens[0])) {
        const std::vector<std::uint32_t>& ordinals = *exact;
        SearchPage page;
        page.total = ordinals.size();
        const std::size_t end =
            std::min(saturating_add(request.offset, request.limit), ordinals.size());
        for (std::size_t i = std::min(request.offset, end); i < end; ++i) {
          const Product* product = state_->ordinal_products_[ordinals[i]];
          if (product != nullptr) page.hits.push_back({*product, rules_->weights[0][0], false});
        }
        return page;
      }
    }
    Query run(*state_, *rules_, request);
    run.run_summing(tokens);
    return run.page();
  }
  const std::vector<std::string> runs = tokenize_runs(query);
  if (runs.empty()) return {};
  Query run(*state_, *rules_, request);
  if (std::optional<SearchPage> page = run.single_word(runs)) return std::move(*page);
  run.run_best_match(runs);
  return run.page();
}

}  // namespace vantorell

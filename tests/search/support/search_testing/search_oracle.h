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
#include "search/inverted_index.h"
#include "search/product.h"
#include "search/search_rules.h"
#include "search/tokenize.h"

namespace vantorell::oracle {

// next_code_point moves pos forward itself, which is why the loop has no step of its own.
inline std::u32string code_points(const std::string& utf8) {
  std::u32string out;
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(next_code_point(utf8, pos));
  return out;
}

// Keeps two rows of the edit table: previous holds the distances from the first i - 1 characters
// of a to each prefix of b, and current is being filled for i characters. For "ab" against "ba"
// the rows are 0 1 2, then 1 1 1, then 2 1 2, so the result is 2: a swap costs two edits here,
// unlike in plain_osa.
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
  // The swap leaves the finished row in previous. With an empty a the loop never runs and the
  // first row already gives the answer, the length of b.
  return previous[b.size()];
}

// Reference for the plain query. Products go in through index_product, which files their ids under
// each token; search then adds up, per product, 10 for each query token it holds, or 6 and 3 for
// index tokens at distance 1 and 2.
class OracleIndex {
 public:
  void index_product(const Product& product) {
    for (const std::string& token : tokenize(product.title + " " + product.category)) {
      Entry& entry = postings_[token];
      // An entry without ids has just been created, so the code points are worked out once per
      // token and the walk in search need not decode them again.
      if (entry.ids.empty()) entry.chars = code_points(token);
      entry.ids.insert(product.id);
    }
    // An id indexed again keeps its first position, because try_emplace does nothing for a known
    // key, while the stored product is replaced. Postings from the earlier text stay in place.
    first_indexed_.try_emplace(product.id, first_indexed_.size());
    products_.insert_or_assign(product.id, product);
  }

  std::vector<SearchHit> search(const std::string& query, std::size_t limit) const {
    const std::vector<std::string> tokens = tokenize(query);
    // The keys are views of the id strings held in postings_, which search does not modify, so
    // they stay valid until the hits are built.
    std::unordered_map<std::string_view, std::pair<float, bool>> accumulator;
    for (const std::string& token : tokens) {
      if (const auto exact = postings_.find(token); exact != postings_.end()) {
        for (const std::string& id : exact->second.ids) accumulator[id].first += 10.0f;
        // An exact entry ends the work on this token for the whole catalogue: products that only
        // hold a similar word get nothing from it.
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
        // The distance must also stay below the token's length in bytes, not characters. A
        // two-letter ASCII token therefore reaches distance 1 only, while a two-character token of
        // six bytes reaches 2.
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
    // The accumulator yields its items in no particular order. Positions are unique, so this first
    // sort needs no stability; the second one does.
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
  // Position of each id when it was first indexed, counted from 0; decides the order of equal
  // scores.
  std::unordered_map<std::string, std::size_t> first_indexed_;
};

// The optimal string alignment distance: Levenshtein with a swap of two neighbouring
// characters as one edit, the table filled whole.
inline std::size_t plain_osa(const std::u32string& a, const std::u32string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), d[i - 1][j] + 1, d[i][j - 1] + 1});
      // Reads the row two above, so two rows would not be enough here. For "ab" and "ba" the three
      // plain edits give 2 in the last cell, and the swap lowers it to d[0][0] + 1 = 1. A swapped
      // pair cannot be edited again inside: "ca" to "abc" stays at 3.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The merchant rules as their description reads: for each query word, every product's
// every word (and joined pair of neighbouring title or grouping words) compared in turn.
class MerchantOracle {
 public:
  explicit MerchantOracle(const SearchRules& rules = merchant_search_rules()) : rules_(rules) {}

  // Like index_entry: an id indexed again keeps its place and the words it had.
  void index_entry(const IndexEntry& entry) {
    // entries_.size() is read before the entry is added, so a new id gets the index of the slot
    // created on the next line. The two containers must grow together for at->second to stay a
    // valid index.
    const auto [at, added] = position_.try_emplace(entry.product.id, entries_.size());
    if (added) entries_.emplace_back();
    Entry& kept = entries_[at->second];
    kept.product = entry.product;
    add_text(kept, entry.product.title, SearchField::title);
    add_text(kept, entry.product.category, SearchField::grouping);
    for (const FieldText& text : entry.texts) add_text(kept, text.text, text.field);
  }

  // Tries up to three steps for each run of the query: the same word or a joined pair, then a
  // prefix, then typos. A later step runs only if the earlier ones matched nothing in any product.
  // A product earns its single best weight per run, and the sum over the runs ranks it. The total
  // counts the matches before offset and limit cut out the page.
  SearchPage search(const std::string& query, const SearchRequest& request) const {
    const std::vector<std::string> runs = tokenize_runs(query);
    std::vector<float> score(entries_.size(), 0.0f);
    std::vector<bool> typo(entries_.size(), false);
    std::vector<bool> touched(entries_.size(), false);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::string& run = runs[i];
      // A one-byte run does not match on its own but still joins with its neighbours: "t" next to
      // "shirt" takes part as "tshirt".
      const bool is_word = run.size() >= 2;
      std::vector<std::string> exact;  // the texts that match as the same word
      if (is_word) exact = word_forms(run);
      // Both runs of a pair try the joined text, so a product holding it scores once for each of
      // the two.
      if (i > 0) append(exact, word_forms(runs[i - 1] + run));
      if (i + 1 < runs.size()) append(exact, word_forms(run + runs[i + 1]));
      std::vector<float> best(entries_.size(), 0.0f);
      std::vector<bool> typo_best(entries_.size(), false);
      // Shared by all products: one match anywhere keeps the later steps from running for the
      // others too.
      bool any = false;
      for (std::size_t p = 0; p < entries_.size(); ++p) {
        for (const Word& word : entries_[p].words) {
          if (!contains(exact, word.text)) continue;
          best[p] = std::max(best[p], weight(word.field, 0));
          any = true;
        }
      }
      // Only the last run can match as a prefix, and not against joined pairs. Such a match earns
      // the same weight as an exact one and is not marked as a typo.
      if (!any && is_word && i + 1 == runs.size() && request.prefix) {
        for (std::size_t p = 0; p < entries_.size(); ++p) {
          for (const Word& word : entries_[p].words) {
            if (word.joined || !word.text.starts_with(run)) continue;
            best[p] = std::max(best[p], weight(word.field, 0));
            any = true;
          }
        }
      }
      const bool digit =
          std::any_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
      // Runs with an ASCII digit skip the typo step; otherwise a size such as 500ml could match
      // 600ml through one edit.
      if (!any && is_word && !digit) {
        const std::u32string chars = code_points(run);
        const std::size_t allowance = typo_allowance(rules_, run.size(), chars.size());
        for (std::size_t p = 0; p < entries_.size(); ++p) {
          for (const Word& word : entries_[p].words) {
            if (word.joined) continue;
            const std::size_t d = plain_osa(chars, code_points(word.text));
            if (d == 0 || d > allowance) continue;
            best[p] = std::max(best[p], weight(word.field, d));
            typo_best[p] = true;
          }
        }
      }
      for (std::size_t p = 0; p < entries_.size(); ++p) {
        // Zero means no match for this run. A field whose weight is 0 thus yields no hit, although
        // it has set any and so held back the later steps.
        if (best[p] == 0.0f) continue;
        score[p] += best[p];
        typo[p] = typo[p] || typo_best[p];
        touched[p] = true;
      }
    }
    std::vector<std::size_t> order;
    for (std::size_t p = 0; p < entries_.size(); ++p) {
      if (touched[p]) order.push_back(p);
    }
    // order starts out in indexing order, which the stable sort keeps among equal scores.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
    SearchPage page;
    page.total = order.size();
    // An offset at or beyond the total gives a page without hits that still reports the total.
    for (std::size_t k = request.offset; k < order.size() && page.hits.size() < request.limit;
         ++k) {
      page.hits.push_back({entries_[order[k]].product, score[order[k]], typo[order[k]]});
    }
    return page;
  }

 private:
  // joined marks two neighbouring runs written together; these take part in the exact step only.
  struct Word {
    std::string text;
    SearchField field;
    bool joined;
  };
  struct Entry {
    Product product;
    std::vector<Word> words;
  };

  // kind is the column of the weight table: 0 for exact and prefix matches, otherwise the typo
  // distance. The typo allowance must therefore stay below the number of columns.
  float weight(SearchField field, std::size_t kind) const {
    return rules_.weights[static_cast<std::size_t>(field)][kind];
  }
  static void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }
  static bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // The runs "t" and "shirt" of a title give the joined word "tshirt" and the plain word "shirt";
  // "t" alone is too short. Each text is added by its own call, so no pair spans two fields.
  static void add_text(Entry& entry, const std::string& text, SearchField field) {
    const std::vector<std::string> runs = tokenize_runs(text);
    const bool join = field == SearchField::title || field == SearchField::grouping;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].size() >= 2) entry.words.push_back({runs[i], field, false});
      if (join && i + 1 < runs.size()) entry.words.push_back({runs[i] + runs[i + 1], field, true});
    }
  }

  // Not owned: rules given to the constructor must outlive the oracle.
  const SearchRules& rules_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> position_;
};

}  // namespace vantorell::oracle

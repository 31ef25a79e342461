// Synonyms: words or phrases a shopper may write for one another ("bangalore, bengaluru"),
// applied when a query runs, so that changing them needs no re-indexing.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorell {

// A phrase as the search cuts it: its words, lower-cased (tokenize_runs).
using SynonymPhrase = std::vector<std::string>;

struct SynonymsRead;

class SynonymSet {
 public:
  // The phrases a query may also be read as where it holds `phrase`; nullptr when none.
  const std::vector<SynonymPhrase>* alternatives(std::span<const std::string> phrase) const;
  // The most words of a phrase that has alternatives.
  std::size_t longest_phrase() const { return longest_phrase_; }
  // Lines that made groups, equivalent or one-way.
  std::size_t group_count() const { return groups_; }
  bool empty() const { return by_phrase_.empty(); }

 private:
  friend SynonymsRead parse_synonyms(std::string_view text);
  void add(const SynonymPhrase& from, const SynonymPhrase& to);

  // Keyed by the phrase's words joined by one space.
  std::unordered_map<std::string, std::vector<SynonymPhrase>> by_phrase_;
  std::size_t longest_phrase_ = 0;
  std::size_t groups_ = 0;
};

struct SynonymsRead {
  std::shared_ptr<const SynonymSet> synonyms;  // null on failure
  std::string error;                           // "line 3: ..." on failure
};

// A synonyms file is at most this large: it is read whole, also on every reload.
inline constexpr std::size_t kMaxSynonymsFileBytes = 1 << 20;
// A phrase of more words is refused: a query is looked up for phrases at every position.
inline constexpr std::size_t kMaxSynonymPhraseWords = 6;

// One group per line: "a, b, c" (each may be read as any other) or "a, b => c, d" (a and b
// may be read as c or d, not the other way). Blank lines and lines starting with '#' are
// skipped. A malformed line fails the whole text, naming the line.
SynonymsRead parse_synonyms(std::string_view text);
// The same from a file; a missing, unreadable or oversized file fails.
SynonymsRead read_synonyms_file(const std::string& path);

}  // namespace vantorell

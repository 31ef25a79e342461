/*
 * Builds a lookup from a phrase to the phrases it may be read as. Text is cut into lines, each
 * line into comma-separated terms, and each term into words by tokenize_runs; pairs of phrases
 * then go into the set one direction at a time. Parsing stops at the first bad line and returns no
 * set, so a caller gets the whole text's synonyms or an error. Reading from a file only adds the
 * size limit and the read errors before the same parse.
 */
#include "search/synonyms.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "search/tokenize.h"

namespace vantorell {

namespace {

// Joins with one space, so {"new", "york"} becomes "new york". Words from tokenize_runs hold no
// space, so two different phrases cannot share a key.
std::string key_of(std::span<const std::string> words) {
  std::string key;
  for (const std::string& word : words) {
    if (!key.empty()) key += ' ';
    key += word;
  }
  return key;
}

// Stripping '\r' lets files with CRLF line ends parse like those with LF. The result is a view
// into `text`.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The comma-separated phrases of one side of a line, or the reason they are not.
bool phrases_of(std::string_view side, std::vector<SynonymPhrase>& out, std::string& error) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = side.find(',', start);
    const std::string_view term =
        trimmed(side.substr(start, comma == std::string_view::npos ? side.npos : comma - start));
    SynonymPhrase words = tokenize_runs(term);
    if (words.empty()) {
      // A stray comma, as in "a,,b" or "a,", gives the first message; a term of punctuation alone
      // gives the second.
      error = term.empty() ? "an empty term" : "\"" + std::string(term) + "\" holds no word";
      return false;
    }
    if (words.size() > kMaxSynonymPhraseWords) {
      error = "\"" + std::string(term) + "\" has more than " +
              std::to_string(kMaxSynonymPhraseWords) + " words";
      return false;
    }
    // Compared after tokenizing, so "T-Shirt, t shirt" leaves one phrase, which the caller's
    // two-term check relies on.
    if (std::find(out.begin(), out.end(), words) == out.end()) out.push_back(std::move(words));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

// The pointer leads into the set itself, so it must not outlive the set.
const std::vector<SynonymPhrase>* SynonymSet::alternatives(
    std::span<const std::string> phrase) const {
  const auto it = by_phrase_.find(key_of(phrase));
  return it == by_phrase_.end() ? nullptr : &it->second;
}

void SynonymSet::add(const SynonymPhrase& from, const SynonymPhrase& to) {
  // The group loop pairs each phrase with itself too; those pairs end here.
  if (from == to) return;
  std::vector<SynonymPhrase>& list = by_phrase_[key_of(from)];
  if (std::find(list.begin(), list.end(), to) == list.end()) list.push_back(to);
  longest_phrase_ = std::max(longest_phrase_, from.size());
}

SynonymsRead parse_synonyms(std::string_view text) {
  auto set = std::make_shared<SynonymSet>();
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a final newline, find gives npos and the minimum makes the text's end the line's
    // end.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const auto fail = [&](const std::string& why) {
      return SynonymsRead{.synonyms = nullptr,
                          .error = "line " + std::to_string(line_number) + ": " + why};
    };
    const std::size_t arrow = line.find("=>");
    std::vector<SynonymPhrase> from;
    std::vector<SynonymPhrase> to;
    std::string error;
    if (arrow == std::string_view::npos) {
      if (!phrases_of(line, from, error)) return fail(error);
      if (from.size() < 2) return fail("a group needs two different terms, or \"a => b\"");
      // Both directions are stored: "a, b, c" makes six pairs. Lines are not chained, so "a, b"
      // and "b, c" do not let a be read as c.
      for (const SynonymPhrase& a : from) {
        for (const SynonymPhrase& b : from) set->add(a, b);
      }
    } else {
      if (line.find("=>", arrow + 2) != std::string_view::npos) {
        return fail("more than one \"=>\"");
      }
      if (!phrases_of(line.substr(0, arrow), from, error) ||
          !phrases_of(line.substr(arrow + 2), to, error)) {
        return fail(error);
      }
      for (const SynonymPhrase& a : from) {
        for (const SynonymPhrase& b : to) set->add(a, b);
      }
    }
    ++set->groups_;
  }
  return {.synonyms = std::move(set), .error = {}};
}

SynonymsRead read_synonyms_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {.synonyms = nullptr, .error = std::string("cannot be read: ") + std::strerror(errno)};
  std::string text;
  // One byte more than allowed, to tell a file at the limit from a larger one.
  text.resize(kMaxSynonymsFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit but not badbit, so a normal short read
  // passes and gcount gives its length.
  if (in.bad()) return {.synonyms = nullptr, .error = "cannot be read"};
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSynonymsFileBytes) {
    return {.synonyms = nullptr, .error = "larger than 1 MiB"};
  }
  return parse_synonyms(text);
}

}  // namespace vantorell

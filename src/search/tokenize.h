// How product text and queries are cut into the words the search matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorell {

// Lower-cases (full Unicode mapping) and cuts the text into maximal runs of alphabetic or
// numeric characters, keeping runs of at least 2 UTF-8 bytes, in order, repeats kept.
// Invalid UTF-8 bytes read as U+FFFD, which separates runs.
std::vector<std::string> tokenize(std::string_view text);

// The same runs with none dropped, so that a one-letter run can be joined to its neighbour
// ("t-shirt" → "t", "shirt").
std::vector<std::string> tokenize_runs(std::string_view text);

// The words that count as the same word as `word` (a token): itself first, then its
// English singular or plural forms ("stools" → "stool", "box" → "boxes", "battery" →
// "batteries"). A word with a digit or a letter outside ASCII, or under 3 letters, has no
// other form: sizes and numbers are kept whole.
std::vector<std::string> word_forms(std::string_view word);

}  // namespace vantorell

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

}  // namespace vantorell

// Levenshtein distance over Unicode scalar values with rows reused between calls, behind
// edit_distance(), and the UTF-8 decoding the index shares with it. Internal to the search
// library: included only from its .cpp files and its tests, never from a public header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::search_detail {

// Replaces the contents of `out` with the scalar values of a UTF-8 text (invalid bytes
// become U+FFFD). Reuses `out`'s storage.
void decode_into(std::string_view utf8, std::u32string& out);

// Computes distances with two rows that it keeps between calls, so that a loop over many
// words allocates only while the rows grow. Not thread-safe: one object per caller.
class Levenshtein {
 public:
  // The exact distance when it is at most `bound`; otherwise some value above `bound`.
  std::size_t distance(std::u32string_view a, std::u32string_view b,
                       std::size_t bound = static_cast<std::size_t>(-1));

 private:
  std::vector<std::size_t> previous_;
  std::vector<std::size_t> current_;
};

}  // namespace vantorell::search_detail

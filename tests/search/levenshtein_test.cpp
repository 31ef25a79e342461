#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/levenshtein.h"

namespace vantorell {
namespace {

struct DistanceCase {
  std::string a;
  std::string b;
  std::size_t distance;
};

TEST(EditDistanceTest, CountsScalarValueEdits) {
  const std::vector<DistanceCase> cases = {
      {"", "", 0},
      {"", "abc", 3},
      {"same", "same", 0},
      {"sneaker", "sneakers", 1},
      {"headphon", "headphones", 2},
      {"kitten", "sitting", 3},
      {"abc", "xyz", 3},
      // Neighbours swapped cost two: there is no transposition step.
      {"ab", "ba", 2},
      {"bottel", "bottle", 2},
      {"flaw", "lawn", 2},
      // Characters, not bytes: each of these is one multi-byte character away.
      {"é", "e", 1},
      {"café", "cafe", 1},
      {"é", "è", 1},
      {"日本", "日本語", 1},
      {"σας", "σασ", 1},
      {"日本", "語語", 2},
  };
  for (const DistanceCase& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << "a: \"" << c.a << "\", b: \"" << c.b << '"';
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << "a: \"" << c.b << "\", b: \"" << c.a << '"';
  }
}

}  // namespace
}  // namespace vantorell

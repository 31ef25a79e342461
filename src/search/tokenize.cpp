#include "search/tokenize.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace vantorell {

namespace {

// The cut is by bytes, not characters: a lone ASCII letter or digit carries nothing worth
// ranking, while a lone letter outside ASCII takes two or more bytes and is kept.
constexpr std::size_t kMinTokenBytes = 2;

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  // Lower-case the whole text first, not each run: the final-sigma rule looks at the
  // letters around the sigma, and a mapping may change the byte length.
  const std::string lowered = to_lower_full(text);
  const std::string_view view = lowered;

  std::vector<std::string> tokens;
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < view.size()) {
    const std::size_t char_start = pos;
    if (!is_alphanumeric(next_code_point(view, pos))) {
      if (char_start - run_start >= kMinTokenBytes) {
        tokens.emplace_back(view.substr(run_start, char_start - run_start));
      }
      run_start = pos;
    }
  }
  if (view.size() - run_start >= kMinTokenBytes) tokens.emplace_back(view.substr(run_start));
  return tokens;
}

}  // namespace vantorell

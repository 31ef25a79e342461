#include "search/tokenize.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace vantorell {

namespace {

// The cut is by bytes, not characters: a lone ASCII letter or digit carries nothing worth
// ranking, while a lone letter outside ASCII takes two or more bytes and is kept.
constexpr std::size_t kMinTokenBytes = 2;

template <typename Keep>
std::vector<std::string> runs(std::string_view text, Keep keep) {
  // Lower-case the whole text first, not each run: the final-sigma rule looks at the
  // letters around the sigma, and a mapping may change the byte length.
  const std::string lowered = to_lower_full(text);
  const std::string_view view = lowered;

  std::vector<std::string> tokens;
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < view.size()) {
    const std::size_t char_start = pos;
    const auto byte = static_cast<unsigned char>(view[pos]);
    // Most product text is ASCII, whose letters and digits need no Unicode lookup.
    const bool token_char = byte < 0x80
                                ? ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                                   (byte >= 'A' && byte <= 'Z'))
                                : is_alphanumeric(next_code_point(view, pos));
    if (byte < 0x80) ++pos;
    if (!token_char) {
      if (char_start > run_start && keep(char_start - run_start)) {
        tokens.emplace_back(view.substr(run_start, char_start - run_start));
      }
      run_start = pos;
    }
  }
  if (view.size() > run_start && keep(view.size() - run_start)) {
    tokens.emplace_back(view.substr(run_start));
  }
  return tokens;
}

bool ends_with_any(std::string_view word, std::initializer_list<std::string_view> endings) {
  for (const std::string_view ending : endings) {
    if (word.ends_with(ending)) return true;
  }
  return false;
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  return runs(text, [](std::size_t bytes) { return bytes >= kMinTokenBytes; });
}

std::vector<std::string> tokenize_runs(std::string_view text) {
  return runs(text, [](std::size_t) { return true; });
}

std::vector<std::string> word_forms(std::string_view word) {
  std::vector<std::string> forms = {std::string(word)};
  const bool plain = word.size() >= 3 && std::all_of(word.begin(), word.end(),
                                                     [](char c) { return c >= 'a' && c <= 'z'; });
  if (!plain) return forms;
  const auto add = [&](std::string form) {
    if (form.size() >= 2 && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  const std::size_t n = word.size();
  // Singulars of a plural. "es" after s, x, z, ch, sh or o is the plural ending itself
  // (boxes, benches, potatoes); otherwise only the "s" is (shoes, sizes).
  if (word.ends_with("ies") && n > 4) add(std::string(word.substr(0, n - 3)) + "y");
  if (word.ends_with("es") && n > 3 &&
      ends_with_any(word.substr(0, n - 2), {"s", "x", "z", "ch", "sh", "o"})) {
    add(std::string(word.substr(0, n - 2)));
  }
  const bool singular_ending = ends_with_any(word, {"ss", "us", "is"});
  if (word.ends_with('s') && !singular_ending) add(std::string(word.substr(0, n - 1)));
  // Plurals of a singular.
  if (!word.ends_with('s') || singular_ending) {
    if (word.ends_with('y') && !is_vowel(word[n - 2])) {
      add(std::string(word.substr(0, n - 1)) + "ies");
    } else {
      // After o both are English: potatoes, photos.
      if (ends_with_any(word, {"s", "x", "z", "ch", "sh", "o"})) add(std::string(word) + "es");
      if (!ends_with_any(word, {"s", "x", "z", "ch", "sh"})) add(std::string(word) + "s");
    }
  }
  return forms;
}

}  // namespace vantorell

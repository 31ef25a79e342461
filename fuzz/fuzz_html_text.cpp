// The description's HTML-to-text reader on arbitrary bytes: never longer than its input,
// valid UTF-8 kept valid, no space at either end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "catalog/html_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorell;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = html_to_text(html);
  FUZZ_CHECK(text.size() <= html.size());
  if (is_valid_utf8(html)) FUZZ_CHECK(is_valid_utf8(text));
  if (!text.empty()) FUZZ_CHECK(text.front() != ' ' && text.back() != ' ');
  return 0;
}

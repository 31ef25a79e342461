/*
 * Writes texts as one compact JSON array and reads such an array back in order.
 */
#include "store/text_list.h"

#include "json/json_writer.h"

namespace vantorell {

std::string text_list_json(const std::vector<std::string>& texts) {
  JsonWriter out(JsonLayout::compact);
  out.begin_array();
  for (const std::string& text : texts) out.string(text);
  out.end_array();
  return out.take();
}

std::vector<std::string> text_list_from_json(const std::string& json) {
  std::vector<std::string> texts;
  // Malformed or empty input yields a discarded value instead of throwing, so the array check
  // below catches it.
  const Json parsed = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return texts;
  for (const Json& text : parsed) {
    // Other elements are dropped: ["a",1,"b"] gives "a" and "b".
    if (text.is_string()) texts.push_back(text.get<std::string>());
  }
  return texts;
}

}  // namespace vantorell

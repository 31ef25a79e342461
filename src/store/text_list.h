// A list of texts (reasons, tags) kept in one column as a JSON array. Private to the store.
#pragma once

#include <string>
#include <vector>

namespace vantorell {

std::string text_list_json(const std::vector<std::string>& texts);
// The strings of a JSON array; anything else in the column reads as no texts.
std::vector<std::string> text_list_from_json(const std::string& json);

}  // namespace vantorell

// Unicode text operations shared by the tokenizer, the scorer and the front ends (ICU).
#pragma once

#include <string>
#include <string_view>

namespace vantorell {

// Full Unicode lower-casing of a UTF-8 text (root locale: a capital sigma at the end of a
// word becomes the final form). Invalid input bytes become U+FFFD.
std::string to_lower_full(std::string_view utf8);

// Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes White_Space characters from both ends of a valid UTF-8 text.
std::string_view trim_white_space(std::string_view utf8);

// Decodes one scalar value of UTF-8 at `pos` and advances past it. An ill-formed sequence
// decodes as U+FFFD and is skipped as one unit.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// Number of Unicode scalar values in a valid UTF-8 text.
std::size_t count_code_points(std::string_view utf8);

}  // namespace vantorell

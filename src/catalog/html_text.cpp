/*
 * Turns HTML into single-spaced plain text in one forward pass over the bytes. At each position
 * html_to_text tells whether a comment, a tag, a character reference, white space or an ordinary
 * byte begins there, and each branch moves the position forward or ends the loop. Gaps are not
 * written when met: they raise a flag, and the next piece of text writes one space before itself.
 * References are decoded by one helper and written as UTF-8 by another, while ASCII-only matching
 * that ignores case finds the script and style elements to skip.
 */
#include "catalog/html_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

namespace vantorell {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ASCII only and independent of the locale, so the bytes of a multi-byte character pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so a `prefix` holding a capital letter would never match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Where `needle` (lower case) next occurs in `text` ignoring case, or npos.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_ignoring_case(text.substr(at), needle)) return at;
  }
  return std::string_view::npos;
}

// For example, U+20B9 takes the three-byte branch and becomes E2 82 B9. Surrogates are not checked
// here; reference() has already replaced them.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The names product descriptions actually use; every one decodes to fewer bytes than its
// reference takes, which keeps the output no longer than the input.
constexpr std::array<std::pair<std::string_view, char32_t>, 19> kNamed = {{
    {"amp", U'&'},   {"lt", U'<'},    {"gt", U'>'},     {"quot", U'"'},  {"apos", U'\''},
    {"nbsp", U' '},  {"ndash", U'–'}, {"mdash", U'—'},  {"lsquo", U'‘'}, {"rsquo", U'’'},
    {"ldquo", U'“'}, {"rdquo", U'”'}, {"hellip", U'…'}, {"copy", U'©'},  {"reg", U'®'},
    {"trade", U'™'}, {"deg", U'°'},   {"times", U'×'},  {"bull", U'•'},
}};

// The character of the reference at the start of `text` (which begins with '&') and the
// bytes it takes, or nothing when it is not one.
std::optional<std::pair<char32_t, std::size_t>> reference(std::string_view text) {
  const std::size_t semicolon = text.find(';', 1);
  // Nothing longer is a reference we decode; a lone '&' stays as written.
  if (semicolon == std::string_view::npos || semicolon > 10) return std::nullopt;
  const std::string_view body = text.substr(1, semicolon - 1);
  if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // `&#x;` ends up here: it has a base but no digits, so it is kept as written.
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (hex && lower(c) >= 'a' && lower(c) <= 'f') {
        digit = static_cast<std::uint32_t>(lower(c) - 'a' + 10);
      } else {
        return std::nullopt;
      }
      value = value * (hex ? 16 : 10) + digit;
      if (value > 0x10FFFF) value = 0x110000;  // stays out of range, never overflows
    }
    const bool valid = value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    return std::pair{valid ? static_cast<char32_t>(value) : U'\uFFFD', semicolon + 1};
  }
  // Names match in exact case, so `&AMP;` finds nothing and stays as written.
  for (const auto& [name, c] : kNamed) {
    if (body == name) return std::pair{c, semicolon + 1};
  }
  return std::nullopt;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool pending_space = false;
  // Before any output there is nothing to separate, so a leading gap is forgotten. A trailing gap
  // stays pending and is never written.
  const auto emit_space = [&] { pending_space = !out.empty(); };
  const auto emit = [&](std::string_view bytes) {
    if (pending_space) out += ' ';
    pending_space = false;
    out += bytes;
  };

  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      const std::string_view rest = html.substr(i);
      if (rest.starts_with("<!--")) {
        const std::size_t end = html.find("-->", i + 4);
        // A comment that is never closed takes the rest of the text with it.
        i = end == std::string_view::npos ? html.size() : end + 3;
        emit_space();
        continue;
      }
      const bool opens_tag =
          rest.size() > 1 && (std::isalpha(static_cast<unsigned char>(rest[1])) != 0 ||
                              rest[1] == '/' || rest[1] == '!' || rest[1] == '?');
      if (!opens_tag) {  // "a < b" is text
        emit("<");
        ++i;
        continue;
      }
      const std::size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;  // an unfinished tag carries no text
      // What a script or style holds is code, never words of the description.
      for (const std::string_view raw : {std::string_view("script"), std::string_view("style")}) {
        const std::string_view name = rest.substr(1);
        // The character after the name must not be a letter or digit: `<script src=...>` matches,
        // while `<scripted>` is an ordinary tag.
        if (starts_with_ignoring_case(name, raw) &&
            (name.size() == raw.size() ||
             std::isalnum(static_cast<unsigned char>(name[raw.size()])) == 0)) {
          const std::string closing = "</" + std::string(raw);
          const std::size_t end = find_ignoring_case(html, closing, close + 1);
          const std::size_t end_close = end == std::string_view::npos ? end : html.find('>', end);
          // Without a closing tag, or without the `>` that ends it, the rest of the text counts as
          // code and is dropped.
          i = end_close == std::string_view::npos ? html.size() : end_close;
          break;
        }
      }
      // For an ordinary tag i still points at its `<`, so the larger value is `close`. After a
      // script or style it is the `>` of the closing tag.
      i = (i < html.size() ? std::max(i, close) : i) + 1;
      emit_space();
      continue;
    }
    if (c == '&') {
      if (const auto decoded = reference(html.substr(i))) {
        // A decoded space joins the white space around it instead of being written as a character
        // of its own.
        if (decoded->first == U' ') {
          emit_space();
        } else {
          std::string bytes;
          append_utf8(decoded->first, bytes);
          emit(bytes);
        }
        i += decoded->second;
        continue;
      }
    }
    if (is_space(c)) {
      emit_space();
      ++i;
      continue;
    }
    // Copying single bytes keeps a multi-byte character whole: none of its bytes equals an ASCII
    // character tested above, and a pending space can only come before its first byte.
    emit(html.substr(i, 1));
    ++i;
  }
  return out;
}

}  // namespace vantorell

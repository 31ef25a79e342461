#include "json/json_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/internal/escape_scan.h"
#include "json/number_text.h"

namespace vantorell {
namespace {

// The layout of the shortest digits: plain with ".0" for whole numbers while the decimal
// point stays within `max_point` digits, a leading "0.000" for small values down to
// `min_point`, exponent form beyond (the same texts the widely used Ryu printers give).
std::string layout_shortest(const ShortestDecimal& d, int max_point, int min_point) {
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0.0";
  const int n = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  const int kk = n + k;  // position of the decimal point relative to the first digit
  if (k >= 0 && kk <= max_point) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_point) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_point && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_json_f64(double value) {
  if (!std::isfinite(value)) return "null";
  return layout_shortest(shortest_decimal(value), 16, -5);
}

std::string format_json_f32(float value) {
  if (!std::isfinite(value)) return "null";
  return layout_shortest(shortest_decimal(value), 13, -6);
}

namespace {

// For each byte, the letter after the backslash of its short escape, 'u' for the \u00XX
// form, or 0 when the byte is written as it is.
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> letters{};
  for (int c = 0; c < 0x20; ++c) letters[c] = 'u';
  letters['"'] = '"';
  letters['\\'] = '\\';
  letters['\b'] = 'b';
  letters['\t'] = 't';
  letters['\n'] = 'n';
  letters['\f'] = 'f';
  letters['\r'] = 'r';
  return letters;
}();

// How many bytes more than the byte itself its escape takes.
constexpr std::array<unsigned char, 256> kEscapeExtra = [] {
  std::array<unsigned char, 256> extra{};
  for (int c = 0; c < 256; ++c) {
    extra[c] = kEscapeLetter[c] == 0 ? 0 : kEscapeLetter[c] == 'u' ? 5 : 1;
  }
  return extra;
}();

bool needs_escape(std::string_view text) {
  return json_detail::find_byte_to_escape(text) != text.size();
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Two passes over the bytes: the first sizes the result, the second writes it through a
  // pointer. Pretty text nested in a response escapes every line end and quote, and
  // appending its many short runs one by one cost more than the escaping itself.
  std::size_t extra = 0;
  if (needs_escape(text)) {
    for (const char ch : text) extra += kEscapeExtra[static_cast<unsigned char>(ch)];
  }
  const std::size_t at = out.size();
  out.resize(at + text.size() + extra + 2);
  char* p = out.data() + at;
  *p++ = '"';
  if (extra == 0) {
    // An empty view may hold a null pointer, which memcpy must never be given.
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p += text.size();
  } else {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      const char letter = kEscapeLetter[c];
      if (letter == 0) {
        *p++ = ch;
        continue;
      }
      *p++ = '\\';
      *p++ = letter;
      if (letter == 'u') {
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
      }
    }
  }
  *p = '"';
}

void JsonWriter::newline_indent(std::size_t depth) {
  // The line end and up to eight levels of indentation in one append.
  constexpr std::size_t kSpaces = 16;
  static constexpr std::string_view kLine = "\n                ";
  static constexpr std::string_view kLineInString = "\\n                ";
  std::string_view line = layout_ == JsonLayout::pretty_in_string ? kLineInString : kLine;
  const std::size_t indent = depth * 2;
  line.remove_suffix(kSpaces - std::min(indent, kSpaces));
  out_ += line;
  if (indent > kSpaces) out_.append(indent - kSpaces, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  if (has_elements_.back()) out_ += ',';
  has_elements_.back() = true;
  if (layout_ != JsonLayout::compact) newline_indent(has_elements_.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_elements_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had_elements = has_elements_.back();
  has_elements_.pop_back();
  if (layout_ != JsonLayout::compact && had_elements) newline_indent(has_elements_.size());
  out_ += bracket;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  quoted(name);
  out_ += layout_ == JsonLayout::compact ? ":" : ": ";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  quoted(text);
}

void JsonWriter::quoted(std::string_view text) {
  if (layout_ != JsonLayout::pretty_in_string) {
    append_json_string(out_, text);
    return;
  }
  if (!needs_escape(text)) {
    out_ += "\\\"";
    out_ += text;
    out_ += "\\\"";
    return;
  }
  // Escaped once as a string of its own, then again as part of the enclosing string, whose
  // own quotes are not written here.
  std::string once;
  append_json_string(once, text);
  std::string twice;
  append_json_string(twice, once);
  out_.append(twice, 1, twice.size() - 2);
}

void JsonWriter::raw_value(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void JsonWriter::escaped_string(std::string_view escaped) {
  before_value();
  out_ += '"';
  out_ += escaped;
  out_ += '"';
}

void JsonWriter::f64(double value) {
  before_value();
  out_ += format_json_f64(value);
}

void JsonWriter::f32(float value) {
  before_value();
  out_ += format_json_f32(value);
}

void JsonWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, member] : v.items()) {
        key(name);
        value(member);
      }
      end_object();
      break;
    case Json::value_t::array:
      begin_array();
      for (const auto& element : v) value(element);
      end_array();
      break;
    case Json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Json::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case Json::value_t::number_float:
      f64(v.get<double>());
      break;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      null();
      break;
  }
}

std::string write_json(const Json& value, JsonLayout layout) {
  JsonWriter writer(layout);
  writer.value(value);
  return writer.take();
}

}  // namespace vantorell

/*
 * Reads JSON text into the caller's variables or into a Json tree, moving one cursor, index_,
 * forward over text_. The read_ methods skip white space, look at the first byte and hand over to
 * parse_ methods, while objects, lists and records step through their contents and call back for
 * each value, and the callback uses the same reader again. Values with unknown names are checked
 * and skipped without recursion. The first error ends the read and is given a line and column at
 * the latest when it leaves its container. Nesting is bounded by remaining_depth_, so a successful
 * enter must be matched by a leave.
 */
#include "json/json_reader.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/unicode.h"
#include "json/internal/escape_scan.h"

namespace vantorell {

// The order must match kTexts in code_text, which is indexed by these values: kEofList is 0 and
// kRecursionLimit is 18, the last of nineteen texts. A code added here needs its text at the same
// place there.
enum class JsonReader::Code {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kControlCharacter,
  kKeyMustBeString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimit,
};

// A number as read, keeping its kind.
struct JsonReader::Number {
  // Tells which of the three fields below holds the value. kSigned is used for negative integers
  // only: 5 is kUnsigned and -5 is kSigned.
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

namespace {

// `code` must be the value of a Code enumerator, as the table is indexed without a check.
const char* code_text(int code) {
  static const char* const kTexts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return kTexts[code];
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The one-character escapes after a backslash, and what each stands for.
constexpr std::string_view kSimpleEscapes = "\"\\/bfnrt";
// Matched by position with kSimpleEscapes: `n` is at index 5 there, and index 5 here is the line
// feed.
constexpr std::string_view kSimpleEscapesDecoded = "\"\\/\b\f\n\r\t";

// The lead byte holds the top bits, and each byte after it six more under the mark 0x80: U+20AC
// takes the three-byte branch and gives E2 82 AC. Surrogates are not refused here; parse_escape
// sorts them out before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for a byte that is no hex digit, which the caller must test before using the value.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quotes a text the way the error messages show a string value: escapes for quotes,
// backslashes and common controls, \u{..} for characters that would not print.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Moves pos past the character, so the bytes from start to pos are its encoded form, used
    // below when it can be shown as it is.
    const char32_t c = next_code_point(text, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    const auto cp = static_cast<UChar32>(c);
    const auto category = u_charType(cp);
    const bool unprintable = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR ||
                             category == U_SURROGATE || category == U_PRIVATE_USE_CHAR ||
                             category == U_UNASSIGNED || category == U_LINE_SEPARATOR ||
                             category == U_PARAGRAPH_SEPARATOR ||
                             (category == U_SPACE_SEPARATOR && c != U' ') ||
                             u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
    if (unprintable) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string JsonError::message_with_position() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Counts lines by rescanning from the start, so normal reading keeps no line count and only a
// failure pays for one. The column is the number of bytes from the line's start to `index`, so an
// index just past a byte gives that byte's column, counted from 1.
JsonError JsonReader::error_at(std::size_t index, std::string message) const {
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, index - line_start, true};
}

// For a byte already consumed: the cursor stands just past it, which gives the byte's own column.
JsonError JsonReader::error(Code code) const {
  return error_at(index_, code_text(static_cast<int>(code)));
}

// For a byte seen but not consumed: one past the cursor gives its column. At the end of the text
// there is no such byte, and the end itself is reported.
JsonError JsonReader::peek_error(Code code) const {
  return error_at(std::min(index_ + 1, text_.size()), code_text(static_cast<int>(code)));
}

// For errors about what a value means rather than about one byte; fix_position gives them a place
// on the way out.
JsonError JsonReader::unpositioned(std::string message) const {
  return JsonError{std::move(message), 0, 0, false};
}

// An error that already has a place keeps it, so the innermost position survives the way out
// through nested containers.
JsonError JsonReader::fix_position(JsonError e) const {
  if (e.positioned) return e;
  return error_at(index_, std::move(e.message));
}

// Returns the next byte without consuming it, or nothing at the end of the text.
std::optional<unsigned char> JsonReader::skip_white_space() {
  while (index_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

std::optional<unsigned char> JsonReader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

// The end of the text reads as 0, so tests for a digit or a given mark need no end check. A real
// zero byte looks the same; code that must tell them apart uses peek or compares index_.
unsigned char JsonReader::peek_or_null() const { return peek().value_or(0); }

// Called before the bracket is consumed, so the error points at the bracket that went too deep. A
// count of 3 lets two containers open and refuses the third.
JsonStatus JsonReader::enter() {
  if (--remaining_depth_ == 0) return peek_error(Code::kRecursionLimit);
  return std::nullopt;
}

// `rest` is the word without its first letter, which the caller has consumed. What follows the
// word is not looked at: in `nullx` the x stays at the cursor for the next step.
JsonStatus JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return error(Code::kEofValue);
    const char c = text_[index_++];
    if (c != expected) return error(Code::kExpectedIdent);
  }
  return std::nullopt;
}

// Gathers the integer digits in 64 bits and settles the kind at the end: 7 is kUnsigned, -7 is
// kSigned, and 7.0, 7e0 or an integer too long for 64 bits is kFloat.
JsonStatus JsonReader::parse_number(bool positive, Number& out) {
  // `index_` is past the minus sign of a negative number.
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return error(Code::kEofValue);
  const auto first = static_cast<unsigned char>(text_[index_++]);
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // JSON allows no leading zeros, so `012` is refused at the 1.
    if (is_digit(peek_or_null())) return peek_error(Code::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (is_digit(peek_or_null())) {
      const unsigned digit = peek_or_null() - '0';
      // Tests before multiplying, so the result cannot wrap. The maximum is 18446744073709551615:
      // after 1844674407370955161 a last digit 5 still fits and a 6 does not. From then on the
      // significand no longer counts, as strtod reads the whole lexeme.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        is_float = true;  // too long for 64 bits: read on as a float
      } else {
        significand = significand * 10 + digit;
      }
      ++index_;
    }
  } else {
    return error(Code::kInvalidNumber);
  }
  if (peek_or_null() == '.') {
    ++index_;
    is_float = true;
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
      ++index_;
      any_digit = true;
    }
    if (!any_digit) {
      // Tells a text that stops from a wrong byte: `1.` is an EOF, `1.x` an invalid number.
      return peek() ? peek_error(Code::kInvalidNumber) : peek_error(Code::kEofValue);
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++index_;
    is_float = true;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++index_;
    if (index_ >= text_.size()) return error(Code::kEofValue);
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) return error(Code::kInvalidNumber);
    while (is_digit(peek_or_null())) ++index_;
  }
  if (is_float) {
    // The lexeme follows the JSON grammar, which strtod reads correctly rounded.
    const std::string lexeme(text_.substr(start, index_ - start));
    errno = 0;
    const double value = std::strtod(lexeme.c_str(), nullptr);
    // Only overflow is refused, as with 1e400. A number too small for a double is accepted with
    // what strtod returns for it.
    if (value == std::numeric_limits<double>::infinity() ||
        value == -std::numeric_limits<double>::infinity()) {
      return error(Code::kNumberOutOfRange);
    }
    out.kind = Number::Kind::kFloat;
    out.f = value;
  } else if (positive) {
    out.kind = Number::Kind::kUnsigned;
    out.u = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // -0 and integers below the signed range are read as floats.
    out.kind = Number::Kind::kFloat;
    // The minus is applied after the conversion, so a significand of 0 gives -0.0, which an
    // integer could not hold.
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::kSigned;
    // Negates in unsigned arithmetic, so that 2^63 works too: ~2^63 + 1 is 2^63 again, whose bits
    // are the lowest int64. Negating a signed value would overflow there.
    out.i = static_cast<std::int64_t>(~significand + 1);
  }
  return std::nullopt;
}

JsonStatus JsonReader::decode_hex(std::uint16_t& out) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error(Code::kEofString);
  }
  unsigned value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
    if (h < 0) valid = false;
    value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!valid) return error(Code::kInvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

// The cursor is past the backslash. One call may read two escapes, since a character above U+FFFF
// is written as a surrogate pair.
JsonStatus JsonReader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return error(Code::kEofString);
  const char c = text_[index_++];
  if (const auto pos = kSimpleEscapes.find(c); pos != std::string_view::npos) {
    out += kSimpleEscapesDecoded[pos];
    return std::nullopt;
  }
  if (c != 'u') return error(Code::kInvalidEscape);
  std::uint16_t n = 0;
  if (JsonStatus e = decode_hex(n)) return e;
  if (n >= 0xDC00 && n <= 0xDFFF) return error(Code::kLoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return std::nullopt;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return error(Code::kEofString);
    if (text_[index_++] != expected) return error(Code::kUnexpectedEndOfHexEscape);
  }
  std::uint16_t n2 = 0;
  if (JsonStatus e = decode_hex(n2)) return e;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::kLoneLeadingSurrogate);
  // Each half carries ten bits, and pairs count from 0x10000. For D83D DE00, 0x3D << 10 is 0xF400,
  // with 0x200 it is 0xF600, and the sum is U+1F600.
  append_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return std::nullopt;
}

// Copies whole runs and stops only where find_byte_to_escape does: `ab\ncd` takes two runs and one
// escape. After an error `out` holds the part read so far.
JsonStatus JsonReader::parse_string(std::string& out) {
  // `index_` is past the opening quote.
  out.clear();
  for (;;) {
    const std::size_t run = json_detail::find_byte_to_escape(text_, index_);
    out.append(text_.substr(index_, run - index_));
    index_ = run;
    if (index_ == text_.size()) return error(Code::kEofString);
    const char c = text_[index_++];
    if (c == '"') return std::nullopt;
    // The scan stops at a quote, a backslash or a control, so what is left here is a control.
    if (c != '\\') return error(Code::kControlCharacter);
    if (JsonStatus e = parse_escape(out)) return e;
  }
}

JsonStatus JsonReader::ignore_string() {
  for (;;) {
    index_ = json_detail::find_byte_to_escape(text_, index_);
    if (index_ == text_.size()) return error(Code::kEofString);
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return std::nullopt;
    }
    if (c != '\\') return error(Code::kControlCharacter);
    ++index_;
    // A skipped string's escapes are checked for form only.
    if (index_ >= text_.size()) return error(Code::kEofString);
    const char escape = text_[index_++];
    if (kSimpleEscapes.find(escape) != std::string_view::npos) continue;
    if (escape != 'u') return error(Code::kInvalidEscape);
    std::uint16_t ignored = 0;
    if (JsonStatus e = decode_hex(ignored)) return e;
  }
}

JsonStatus JsonReader::ignore_number() {
  // A skipped number is checked for form only, never for range.
  const unsigned char first = peek_or_null();
  // Consumed even if it is no digit, so that `error` below gives this byte's column; the guard
  // keeps the cursor from passing the end.
  if (index_ < text_.size()) ++index_;
  if (first == '0') {
    if (is_digit(peek_or_null())) return peek_error(Code::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) ++index_;
  } else {
    return error(Code::kInvalidNumber);
  }
  if (peek_or_null() == '.') {
    ++index_;
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
      ++index_;
      any_digit = true;
    }
    if (!any_digit) return peek_error(Code::kInvalidNumber);
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++index_;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++index_;
    const unsigned char c = peek_or_null();
    if (index_ < text_.size()) ++index_;
    if (!is_digit(c)) return error(Code::kInvalidNumber);
    while (is_digit(peek_or_null())) ++index_;
  }
  return std::nullopt;
}

JsonStatus JsonReader::ignore_value() {
  // Iterative, with the open brackets on a heap stack: skipped values have no depth limit
  // and cannot exhaust the call stack.
  std::string open;
  // Each round reads one value, closes the containers that end after it and, inside an object,
  // reads the next key and colon. For {"a":[1]} round one opens the brace and reads the key, round
  // two opens the bracket, and round three reads 1 and closes both.
  for (;;) {
    const auto p = skip_white_space();
    if (!p) return peek_error(Code::kEofValue);
    bool opened = false;
    switch (*p) {
      case 'n':
        ++index_;
        if (JsonStatus e = parse_ident("ull")) return e;
        break;
      case 't':
        ++index_;
        if (JsonStatus e = parse_ident("rue")) return e;
        break;
      case 'f':
        ++index_;
        if (JsonStatus e = parse_ident("alse")) return e;
        break;
      case '-':
        ++index_;
        if (JsonStatus e = ignore_number()) return e;
        break;
      case '"':
        ++index_;
        if (JsonStatus e = ignore_string()) return e;
        break;
      case '[':
      case '{':
        open += static_cast<char>(*p);
        ++index_;
        opened = true;
        break;
      default:
        if (is_digit(*p)) {
          if (JsonStatus e = ignore_number()) return e;
          break;
        }
        return peek_error(Code::kExpectedValue);
    }
    if (open.empty()) return std::nullopt;
    // Close every container that ends here; stop at the next element or member.
    bool accept_comma = !opened;
    // A comma is taken only after a complete value. Right after an opening bracket, a comma is
    // left for the code below to refuse as no value or no key, and so is a closing bracket right
    // after a comma, as in `[1,]`.
    for (;;) {
      const char frame = open.back();
      const auto q = skip_white_space();
      if (!q) return peek_error(frame == '[' ? Code::kEofList : Code::kEofObject);
      if (*q == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        ++index_;
        open.pop_back();
        if (open.empty()) return std::nullopt;
        // The container just closed is itself a complete value of the one around it, so a comma
        // may follow.
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return peek_error(frame == '[' ? Code::kExpectedListCommaOrEnd
                                       : Code::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    if (open.back() == '{') {
      const auto k = skip_white_space();
      if (!k) return peek_error(Code::kEofObject);
      if (*k != '"') return peek_error(Code::kKeyMustBeString);
      ++index_;
      if (JsonStatus e = ignore_string()) return e;
      const auto colon = skip_white_space();
      if (!colon) return peek_error(Code::kEofObject);
      if (*colon != ':') return peek_error(Code::kExpectedColon);
      ++index_;
    }
  }
}

// Called after the elements even if one failed; the callers then keep the earlier error. A comma
// here means the list has more elements than were wanted: `[1,2,3]` read as a record of two fields
// gives "trailing characters".
JsonStatus JsonReader::end_list() {
  const auto p = skip_white_space();
  if (!p) return peek_error(Code::kEofList);
  if (*p == ']') {
    ++index_;
    return std::nullopt;
  }
  if (*p == ',') {
    ++index_;
    const auto q = skip_white_space();
    return peek_error(q && *q == ']' ? Code::kTrailingComma : Code::kTrailingCharacters);
  }
  return peek_error(Code::kTrailingCharacters);
}

// After a member loop that ended well the cursor is at `}`, because `step` leaves the bracket for
// this method to consume.
JsonStatus JsonReader::end_object() {
  const auto p = skip_white_space();
  if (!p) return peek_error(Code::kEofObject);
  if (*p == '}') {
    ++index_;
    return std::nullopt;
  }
  return peek_error(*p == ',' ? Code::kTrailingComma : Code::kTrailingCharacters);
}

namespace {

// Steps to the next element of an open list. Returns false at the closing bracket (not
// consumed), true when an element starts at the cursor.
struct ListCursor {
  // True until `step` reaches the first element; from then on a comma is required. Each container
  // needs a fresh cursor.
  bool first = true;
};
// A type of its own, so that a list's cursor cannot be passed to next_key.
struct ObjectCursor {
  bool first = true;
};

// Which of a record's fields have been read: a word of flags for the handful a record has,
// so reading one allocates nothing.
class SeenFields {
 public:
  // Up to 64 fields fit in bits_; beyond that more_ is used, and whether it is empty tells which
  // one counts. Indexes passed to test and set must be below `fields`, as the shift and the vector
  // are not checked.
  explicit SeenFields(std::size_t fields) {
    if (fields > 64) more_.resize(fields);
  }
  bool test(std::size_t field) const {
    return more_.empty() ? ((bits_ >> field) & 1U) != 0 : more_[field];
  }
  void set(std::size_t field) {
    if (more_.empty()) {
      bits_ |= std::uint64_t{1} << field;
    } else {
      more_[field] = true;
    }
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};

}  // namespace

// Shared element and member stepping, kept as private helpers through this accessor.
struct JsonReaderAccess {
  // Steps over the separator before the next element or member of an open container.
  // `has_next` is false at the closing bracket (left unconsumed).
  static JsonStatus step(JsonReader& r, bool& first, char close, JsonReader::Code eof,
                         JsonReader::Code expected_comma, bool& has_next) {
    using Code = JsonReader::Code;
    // Ends in one of three ways: at the closing bracket, at an element, or with an error. In `[1
    // 2]` the 2 is met with `first` false and no comma before it, which gives `expected_comma`.
    auto p = r.skip_white_space();
    if (!p) return r.peek_error(eof);
    if (*p == close) {
      has_next = false;
      return std::nullopt;
    }
    if (*p == ',' && !first) {
      ++r.index_;
      p = r.skip_white_space();
    } else if (first) {
      // A comma right after the opening bracket, as in `[,1]`, comes here too and is left for the
      // reader of the element or key to refuse.
      first = false;
    } else {
      return r.peek_error(expected_comma);
    }
    if (!p) return r.peek_error(Code::kEofValue);
    // A closing bracket here can only follow a comma, since one without it has returned above.
    if (*p == close) return r.peek_error(Code::kTrailingComma);
    has_next = true;
    return std::nullopt;
  }

  static JsonStatus next_element(JsonReader& r, ListCursor& cursor, bool& has_element) {
    using Code = JsonReader::Code;
    return step(r, cursor.first, ']', Code::kEofList, Code::kExpectedListCommaOrEnd, has_element);
  }

  // An empty `key` without an error means that the object has ended. On success the cursor is past
  // the name, and the colon is still to be read.
  static JsonStatus next_key(JsonReader& r, ObjectCursor& cursor, std::optional<std::string>& key) {
    using Code = JsonReader::Code;
    bool has_member = false;
    key.reset();
    if (JsonStatus e = step(r, cursor.first, '}', Code::kEofObject, Code::kExpectedObjectCommaOrEnd,
                            has_member)) {
      return e;
    }
    if (!has_member) return std::nullopt;
    if (r.text_[r.index_] != '"') return r.peek_error(Code::kKeyMustBeString);
    ++r.index_;
    key.emplace();
    return r.parse_string(*key);
  }

  static JsonStatus colon(JsonReader& r) {
    using Code = JsonReader::Code;
    const auto p = r.skip_white_space();
    if (!p) return r.peek_error(Code::kEofObject);
    if (*p != ':') return r.peek_error(Code::kExpectedColon);
    ++r.index_;
    return std::nullopt;
  }

  static std::string describe_number(const JsonReader::Number& n) {
    using Kind = JsonReader::Number::Kind;
    switch (n.kind) {
      case Kind::kUnsigned:
        return "integer `" + std::to_string(n.u) + "`";
      case Kind::kSigned:
        return "integer `" + std::to_string(n.i) + "`";
      case Kind::kFloat:
        return "floating point `" + format_json_f64(n.f) + "`";
    }
    return {};
  }
};

// Says what was found where another type was wanted. Scalars are read in full first, so that a
// malformed one, such as `nul`, gets its own error instead. `true` in place of a string gives:
// invalid type: boolean `true`, expected a string.
JsonError JsonReader::invalid_type_here(std::string_view expected) {
  std::string found;
  switch (peek_or_null()) {
    case 'n':
      ++index_;
      if (JsonStatus e = parse_ident("ull")) return *e;
      found = "null";
      break;
    case 't':
      ++index_;
      if (JsonStatus e = parse_ident("rue")) return *e;
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (JsonStatus e = parse_ident("alse")) return *e;
      found = "boolean `false`";
      break;
    case '"': {
      ++index_;
      std::string s;
      if (JsonStatus e = parse_string(s)) return *e;
      found = "string " + debug_quote(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      const unsigned char c = peek_or_null();
      if (c != '-' && !is_digit(c)) return peek_error(Code::kExpectedValue);
      if (c == '-') ++index_;
      Number n;
      if (JsonStatus e = parse_number(c != '-', n)) return *e;
      found = JsonReaderAccess::describe_number(n);
    }
  }
  // The cursor is past a scalar that was read, so the error falls on its last byte; a list or map
  // is not entered, and the cursor is still before its bracket.
  return fix_position(
      unpositioned("invalid type: " + found + ", expected " + std::string(expected)));
}

JsonStatus JsonReader::read_string(std::string& out) {
  const auto p = skip_white_space();
  if (!p) return peek_error(Code::kEofValue);
  if (*p != '"') return invalid_type_here("a string");
  ++index_;
  return parse_string(out);
}

// Integers are accepted too; beyond 2^53 the conversion may round them.
JsonStatus JsonReader::read_f64(double& out) {
  const auto p = skip_white_space();
  if (!p) return peek_error(Code::kEofValue);
  if (*p != '-' && !is_digit(*p)) return invalid_type_here("f64");
  // parse_number expects the minus to be consumed and learns of it from its first argument; `p`
  // keeps the first byte after the cursor has moved.
  if (*p == '-') ++index_;
  Number n;
  if (JsonStatus e = parse_number(*p != '-', n)) return e;
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::kSigned:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::kFloat:
      out = n.f;
      break;
  }
  return std::nullopt;
}

// Only a plain unsigned integer succeeds. For read_u32, 4294967296 and -7 are refused as invalid
// values, while 7.0 and -0 arrive as floats and are refused as the wrong type.
JsonStatus JsonReader::read_unsigned(std::uint64_t max, std::string_view type_name,
                                     std::uint64_t& out) {
  const auto p = skip_white_space();
  if (!p) return peek_error(Code::kEofValue);
  if (*p != '-' && !is_digit(*p)) return invalid_type_here(type_name);
  if (*p == '-') ++index_;
  Number n;
  if (JsonStatus e = parse_number(*p != '-', n)) return e;
  const std::string expected = "`, expected " + std::string(type_name);
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      if (n.u > max)
        return fix_position(
            unpositioned("invalid value: integer `" + std::to_string(n.u) + expected));
      out = n.u;
      return std::nullopt;
    case Number::Kind::kSigned:
      return fix_position(
          unpositioned("invalid value: integer `" + std::to_string(n.i) + expected));
    case Number::Kind::kFloat:
      return fix_position(
          unpositioned("invalid type: floating point `" + format_json_f64(n.f) + expected));
  }
  return std::nullopt;
}

JsonStatus JsonReader::read_u64(std::uint64_t& out) {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

JsonStatus JsonReader::read_u32(std::uint32_t& out) {
  std::uint64_t value = 0;
  if (JsonStatus e = read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32", value))
    return e;
  // Loses no bits, as read_unsigned has refused anything above the 32-bit maximum.
  out = static_cast<std::uint32_t>(value);
  return std::nullopt;
}

// Recurses for nested lists and objects, bounded by `enter`. Numbers are passed to Json by kind: 1
// as unsigned, -1 as signed, 1.0 as a double.
JsonStatus JsonReader::read_value(Json& out) {
  const auto p = skip_white_space();
  if (!p) return peek_error(Code::kEofValue);
  switch (*p) {
    case 'n':
      ++index_;
      // Set before the rest of the word is checked, so `out` counts only when the status returned
      // is empty.
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++index_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++index_;
      out = false;
      return parse_ident("alse");
    case '"': {
      ++index_;
      std::string s;
      if (JsonStatus e = parse_string(s)) return e;
      out = std::move(s);
      return std::nullopt;
    }
    case '[': {
      if (JsonStatus e = enter()) return e;
      ++index_;
      out = Json::array();
      ListCursor cursor;
      JsonStatus status;
      for (;;) {
        bool has_element = false;
        status = JsonReaderAccess::next_element(*this, cursor, has_element);
        if (status || !has_element) break;
        Json element;
        status = read_value(element);
        if (status) break;
        out.push_back(std::move(element));
      }
      // Runs after a failed element too, so that leave() restores the depth on both paths; the
      // element's error then takes precedence over this one.
      JsonStatus end = end_list();
      leave();
      if (status) return status;
      return end;
    }
    case '{':
      out = Json::object();
      // read_object does its own enter and leave, so this branch must not.
      return read_object([&](const std::string& name) -> JsonStatus {
        Json member;
        if (JsonStatus e = read_value(member)) return e;
        out[name] = std::move(member);  // a repeated name keeps the last value
        return std::nullopt;
      });
    default:
      break;
  }
  if (*p != '-' && !is_digit(*p)) return peek_error(Code::kExpectedValue);
  if (*p == '-') ++index_;
  Number n;
  if (JsonStatus e = parse_number(*p != '-', n)) return e;
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      out = n.u;
      break;
    case Number::Kind::kSigned:
      out = n.i;
      break;
    case Number::Kind::kFloat:
      out = n.f;
      break;
  }
  return std::nullopt;
}

// A null empties the optional instead of storing a null Json in it. If reading another value
// fails, `out` keeps what it had.
JsonStatus JsonReader::read_optional_value(std::optional<Json>& out) {
  const auto p = skip_white_space();
  if (p && *p == 'n') {
    ++index_;
    out.reset();
    return parse_ident("ull");
  }
  Json value;
  if (JsonStatus e = read_value(value)) return e;
  out = std::move(value);
  return std::nullopt;
}

// The bracket is consumed last, so a depth error points at it. On success the caller owes a
// leave().
JsonStatus JsonReader::enter_container(char bracket, std::string_view expected) {
  const auto p = skip_white_space();
  if (!p) return peek_error(Code::kEofValue);
  if (*p != static_cast<unsigned char>(bracket)) return invalid_type_here(expected);
  if (JsonStatus e = enter()) return e;
  ++index_;
  return std::nullopt;
}

// Moves past white space but leaves the byte, so a caller can choose a form before reading. At the
// end of the text this is false.
bool JsonReader::at(char first) { return skip_white_space() == static_cast<unsigned char>(first); }

// `read_member` is called with the cursor past the colon and must read exactly one value. Names
// arrive with their escapes decoded, and repeated ones are passed on again; the callback decides
// what that means.
JsonStatus JsonReader::read_object(FunctionRef<JsonStatus(const std::string& name)> read_member) {
  if (JsonStatus e = enter_container('{', "a map")) return e;
  ObjectCursor cursor;
  JsonStatus status;
  for (;;) {
    std::optional<std::string> key;
    status = JsonReaderAccess::next_key(*this, cursor, key);
    if (status || !key) break;
    status = JsonReaderAccess::colon(*this);
    if (status) break;
    status = read_member(*key);
    if (status) break;
  }
  JsonStatus end = end_object();
  leave();
  // end_object may have consumed the brace by now: if the callback reads the 5 in {"a":5} and then
  // returns an error without a place, it is reported at column 7, the brace.
  if (status) return fix_position(std::move(*status));
  return end;
}

// `read_element` must consume its element; otherwise the next step meets the same byte and reports
// a missing comma.
JsonStatus JsonReader::read_list(FunctionRef<JsonStatus()> read_element) {
  if (JsonStatus e = enter_container('[', "a sequence")) return e;
  ListCursor cursor;
  JsonStatus status;
  for (;;) {
    bool has_element = false;
    status = JsonReaderAccess::next_element(*this, cursor, has_element);
    if (status || !has_element) break;
    status = read_element();
    if (status) break;
  }
  JsonStatus end = end_list();
  leave();
  if (status) return fix_position(std::move(*status));
  if (end) return fix_position(std::move(*end));
  return std::nullopt;
}

JsonStatus JsonReader::read_record(std::string_view struct_name,
                                   std::span<const std::string_view> fields,
                                   FunctionRef<JsonStatus(std::size_t)> read_field) {
  // The empty span makes each field required.
  return read_record(struct_name, fields, {}, read_field);
}

// Accepts a list of values in the order of `fields`, or an object with the names in any order;
// `read_field` gets the index and must read one value. With fields a and b, `[1,2]` calls it with
// 0 and 1, and {"b":2,"a":1} with 1 and 0.
JsonStatus JsonReader::read_record(std::string_view struct_name,
                                   std::span<const std::string_view> fields,
                                   std::span<const bool> optional_fields,
                                   FunctionRef<JsonStatus(std::size_t)> read_field) {
  const auto p = skip_white_space();
  if (!p) return peek_error(Code::kEofValue);
  if (*p != '[' && *p != '{') return invalid_type_here("struct " + std::string(struct_name));
  if (JsonStatus e = enter()) return e;
  ++index_;
  JsonStatus status;
  if (*p == '[') {
    ListCursor cursor;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      bool has_element = false;
      status = JsonReaderAccess::next_element(*this, cursor, has_element);
      if (status) break;
      // The list form does not consult optional_fields: `[1]` for two fields is refused as
      // "invalid length 1" even if the second is optional.
      if (!has_element) {
        status = unpositioned("invalid length " + std::to_string(i) + ", expected struct " +
                              std::string(struct_name) + " with " + std::to_string(fields.size()) +
                              " elements");
        break;
      }
      status = read_field(i);
      if (status) break;
    }
    JsonStatus end = end_list();
    if (!status) status = std::move(end);
  } else {
    ObjectCursor cursor;
    SeenFields seen(fields.size());
    for (;;) {
      std::optional<std::string> key;
      status = JsonReaderAccess::next_key(*this, cursor, key);
      if (status || !key) break;
      // Stays equal to fields.size() for an unknown name, whose value is checked and skipped by
      // ignore_value below.
      std::size_t field = 0;
      while (field < fields.size() && fields[field] != *key) ++field;
      // Refused before the second value is read, unlike in read_value, where a repeated name keeps
      // the last value.
      if (field < fields.size() && seen.test(field)) {
        status = unpositioned("duplicate field `" + *key + "`");
        break;
      }
      status = JsonReaderAccess::colon(*this);
      if (status) break;
      status = field < fields.size() ? read_field(field) : ignore_value();
      if (status) break;
      if (field < fields.size()) seen.set(field);
    }
    // Looked at only when the object ended well, since after an error fields may be missing just
    // because reading stopped. The first one missing in the order of `fields` is named.
    if (!status) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // optional_fields may be shorter than `fields`; the fields beyond its end are required.
        const bool optional = i < optional_fields.size() && optional_fields[i];
        if (!seen.test(i) && !optional) {
          status = unpositioned("missing field `" + std::string(fields[i]) + "`");
          break;
        }
      }
    }
    // Consumes the brace even when a field is missing, so that error is placed at the end of the
    // object.
    JsonStatus end = end_object();
    if (!status) status = std::move(end);
  }
  leave();
  if (status) return fix_position(std::move(*status));
  return std::nullopt;
}

// Without this check `1 2` would be read as 1 and the rest would go unnoticed.
JsonStatus JsonReader::finish() {
  if (skip_white_space()) return peek_error(Code::kTrailingCharacters);
  return std::nullopt;
}

JsonResult<Json> read_json(std::string_view text) {
  return read_json_document<Json>(
      text, [](JsonReader& reader, Json& value) { return reader.read_value(value); });
}

}  // namespace vantorell

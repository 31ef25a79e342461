// The strict JSON reader for typed records.
//
// Errors carry the reader's exact message and the 1-based line and byte column at which it
// was noticed; message_with_position() gives "<message> at line L column C". The rules:
// exactly one value (space, tab, LF, CR around it), records as objects or as arrays of their
// field values in declaration order, unknown members skipped but still checked, duplicate
// members and missing fields rejected, nesting deeper than 127 levels rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/function_ref.h"
#include "json/json_writer.h"

namespace vantorell {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // Errors raised by a record's visitor get their position when the enclosing value ends.
  bool positioned = false;

  std::string message_with_position() const;
};

// A value or the error that prevented it.
template <typename T>
class JsonResult {
 public:
  JsonResult(T value) : state_(std::move(value)) {}
  JsonResult(JsonError error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const JsonError& error() const { return std::get<JsonError>(state_); }

 private:
  std::variant<T, JsonError> state_;
};

using JsonStatus = std::optional<JsonError>;

// Reader over one JSON text. Record readers are built from the typed reads below; each read
// consumes one value (leading white space included) and returns an error or nothing.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  JsonStatus read_string(std::string& out);
  JsonStatus read_f64(double& out);
  JsonStatus read_u32(std::uint32_t& out);
  JsonStatus read_u64(std::uint64_t& out);
  // Any value, numbers keeping their kind.
  JsonStatus read_value(Json& out);
  // null (or nothing) becomes nullopt; anything else is read as a generic value.
  JsonStatus read_optional_value(std::optional<Json>& out);

  // Whether the next value (after white space) starts with `first`: '{' for an object, '"' for
  // a string.
  bool at(char first);
  // An object with any members, checked as read_value checks one: read_member(name) reads the
  // value of each member in text order, so a repeated name is offered again. Lets a caller
  // keep the few members it needs without building a generic value of the whole object.
  JsonStatus read_object(FunctionRef<JsonStatus(const std::string& name)> read_member);

  // A record: `fields` in declaration order, `optional_fields[i]` true when a missing member
  // is allowed (none is when `optional_fields` is empty); read_field(i) reads the value of
  // field i.
  JsonStatus read_record(std::string_view struct_name, std::span<const std::string_view> fields,
                         std::span<const bool> optional_fields,
                         FunctionRef<JsonStatus(std::size_t)> read_field);
  JsonStatus read_record(std::string_view struct_name, std::span<const std::string_view> fields,
                         FunctionRef<JsonStatus(std::size_t)> read_field);

  // A list: read_element() reads one element.
  JsonStatus read_list(FunctionRef<JsonStatus()> read_element);

  // After the top-level value: only white space may follow.
  JsonStatus finish();

 private:
  enum class Code;
  friend struct JsonReaderAccess;

  JsonError error_at(std::size_t index, std::string message) const;
  JsonError error(Code code) const;       // at the bytes consumed so far
  JsonError peek_error(Code code) const;  // at the next byte
  JsonError unpositioned(std::string message) const;
  JsonError fix_position(JsonError e) const;

  std::optional<unsigned char> skip_white_space();
  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  void eat() { ++index_; }

  JsonStatus parse_ident(std::string_view rest);
  // An unsigned integer up to `max`; negatives and fractions are errors naming `type_name`.
  JsonStatus read_unsigned(std::uint64_t max, std::string_view type_name, std::uint64_t& out);
  struct Number;
  JsonStatus parse_number(bool positive, Number& out);
  JsonStatus parse_string(std::string& out);
  JsonStatus parse_escape(std::string& out);
  JsonStatus decode_hex(std::uint16_t& out);
  JsonStatus ignore_value();
  JsonStatus ignore_string();
  JsonStatus ignore_number();
  JsonStatus end_list();
  JsonStatus end_object();
  JsonError invalid_type_here(std::string_view expected);
  JsonStatus enter();
  // Steps into the list or object (`bracket` opens it) that must come next.
  JsonStatus enter_container(char bracket, std::string_view expected);
  void leave() { ++remaining_depth_; }

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

// Reads a whole text with `read` (which reads exactly one value), then requires that only
// white space follows.
template <typename T>
JsonResult<T> read_json_document(std::string_view text,
                                 FunctionRef<JsonStatus(JsonReader&, T&)> read) {
  JsonReader reader(text);
  T value{};
  if (JsonStatus e = read(reader, value)) return std::move(*e);
  if (JsonStatus e = reader.finish()) return std::move(*e);
  return value;
}

// Parses a whole text as one generic JSON value.
JsonResult<Json> read_json(std::string_view text);

}  // namespace vantorell

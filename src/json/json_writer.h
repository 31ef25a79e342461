// Writing JSON text: the one set of rules for every JSON text the suite emits.
//
// Records are written member by member in declaration order through JsonWriter;
// generic values (Json) keep their object members sorted by name (byte order),
// because Json's objects are std::map based.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorell {

// The generic JSON value. Objects are std::map, so members are sorted by byte order
// and each name is held once; numbers keep their kind (unsigned, signed, float).
using Json = nlohmann::json;

enum class JsonLayout {
  compact,  // no white space outside strings
  pretty,   // two-space indentation, one member or element per line, ": " after names
  // The pretty text as it appears between the quotes of a JSON string that holds it: every
  // line end, quote and backslash already escaped. Writing a pretty value straight into a
  // string this way spares escaping the whole text a second time.
  pretty_in_string,
};

// Shortest text that reads back as the same 64-bit float, ".0" on whole numbers in the
// plain range, exponent form ("1e20", "1.5e-7") outside it; "null" when not finite.
std::string format_json_f64(double value);
// The same rule for a 32-bit float (shortest text that round-trips as 32-bit).
std::string format_json_f32(float value);

// Streaming writer. Calls must form one well-nested value; member names come through key().
class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout) : layout_(layout) {}
  // Writes after what `text` already holds (its capacity is kept): a value appended to a
  // buffer without a copy of its own.
  JsonWriter(JsonLayout layout, std::string text) : layout_(layout), out_(std::move(text)) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void f64(double value);
  void f32(float value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void boolean(bool value);
  void null();
  void value(const Json& value);  // any generic value, members in sorted order
  // A value already written as JSON text, copied as it is: the caller vouches that it is one
  // well-formed value in this writer's layout.
  void raw_value(std::string_view json_text);
  // A string whose body is already escaped (as JsonLayout::pretty_in_string writes one):
  // only the quotes are added.
  void escaped_string(std::string_view escaped);

  // Convenience for a member: key(name) then the value.
  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    write(v);
  }

  // Room for `bytes` of text, so a writer whose size is known roughly grows its text once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void write(std::string_view v) { string(v); }
  void write(const std::string& v) { string(v); }
  void write(const char* v) { string(v); }
  void write(double v) { f64(v); }
  void write(float v) { f32(v); }
  void write(std::uint64_t v) { u64(v); }
  void write(std::uint32_t v) { u64(v); }
  void write(bool v) { boolean(v); }
  void write(const Json& v) { value(v); }

  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t depth);
  void quoted(std::string_view text);

  JsonLayout layout_;
  std::string out_;
  // One entry per open container: whether it has an element yet. Bytes, not vector<bool>:
  // reading and setting a packed bit cost more than the writing around it; and a string, whose
  // first fifteen levels live inside it, so a writer allocates nothing for them.
  std::string has_elements_;
  bool after_key_ = false;
};

// Whole generic values in one call.
std::string write_json(const Json& value, JsonLayout layout);

// Appends `text` as a JSON string literal (quotes included) with the suite's escapes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vantorell

/*
 * Feeds single request texts to read_json_rpc_request and pins down what comes back: either the
 * parsed fields or one exact error message with its line and column. A table of malformed inputs
 * drives the parameterized test, while the later tests walk their own local tables of accepted
 * requests, params contents and params errors. Where a request member is kept it is checked in
 * full, where it is skipped only its form is checked, and several tests mark that boundary from
 * both sides. The last test goes the other way and compares the text that write_json_rpc_response
 * produces for a filled-in response.
 */
#include "mcp/json_rpc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantorell {
namespace {

// One malformed request and the full error text it must give. Both the parameterized suite and the
// params test further down use it, so a change to the members affects both tables.
struct ErrorCase {
  std::string line;
  std::string expected;  // message with " at line L column C"
};

// Needs no state of its own: it only ties the ErrorCase type to the tests and the table below.
// ErrorCase has no printer, which is why the assertions stream the input line themselves.
class RequestErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RequestErrors, MessageAndColumn) {
  const auto& c = GetParam();
  const auto result = read_json_rpc_request(c.line);
  // Must be fatal: a result that is ok holds no error for the next line to read.
  ASSERT_FALSE(result.ok()) << c.line;
  EXPECT_EQ(result.error().message_with_position(), c.expected) << c.line;
}

// Builds an object whose id is `depth` arrays inside each other and which has neither jsonrpc nor
// method, so it fails at any depth. The prefix `{"id":` is 6 bytes long, so the bracket for level
// n sits in column 6 + n: with depth 127 the refused bracket is in column 133, the figure expected
// in the table.
std::string nested_id(int depth) {
  return R"({"id":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The column depends on the kind of error. A wrong scalar is reported at its last byte: in
// `{"jsonrpc":2` the digit is byte 12. A wrong map or sequence is reported just before its opening
// bracket, at 26 when the bracket is byte 27. A duplicate is reported at the closing quote of the
// repeated name, before its value is read, and an id of null already counts as the first one.
// Early end of input gives the number of bytes read, hence column 0 for an empty text.
INSTANTIATE_TEST_SUITE_P(
    Reader, RequestErrors,
    ::testing::Values(
        ErrorCase{"hello", "expected value at line 1 column 1"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"{}", "missing field `jsonrpc` at line 1 column 2"},
        ErrorCase{R"({"jsonrpc":"2.0"})", "missing field `method` at line 1 column 17"},
        ErrorCase{R"({"method":"a"})", "missing field `jsonrpc` at line 1 column 14"},
        ErrorCase{R"({"jsonrpc":"2.0","method":"a","method":"a"})",
                  "duplicate field `method` at line 1 column 38"},
        ErrorCase{R"({"id":null,"id":1,"jsonrpc":"2.0","method":"a"})",
                  "duplicate field `id` at line 1 column 15"},
        ErrorCase{R"({"jsonrpc":2,"method":"a"})",
                  "invalid type: integer `2`, expected a string at line 1 column 12"},
        ErrorCase{R"({"jsonrpc":-2,"method":"a"})",
                  "invalid type: integer `-2`, expected a string at line 1 column 13"},
        ErrorCase{R"({"jsonrpc":null,"method":"a"})",
                  "invalid type: null, expected a string at line 1 column 15"},
        ErrorCase{R"({"jsonrpc":"2.0","method":true})",
                  "invalid type: boolean `true`, expected a string at line 1 column 30"},
        ErrorCase{R"({"jsonrpc":"2.0","method":{}})",
                  "invalid type: map, expected a string at line 1 column 26"},
        ErrorCase{R"({"jsonrpc":"2.0","method":[1]})",
                  "invalid type: sequence, expected a string at line 1 column 26"},
        ErrorCase{R"({"jsonrpc":"2.0","method":1.5})",
                  "invalid type: floating point `1.5`, expected a string at line 1 column 29"},
        ErrorCase{R"({"jsonrpc":"2.0","method":1e2})",
                  "invalid type: floating point `100.0`, expected a string at line 1 column 29"},
        ErrorCase{"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
        ErrorCase{R"("x\"y")",
                  R"(invalid type: string "x\"y", expected struct JsonRpcRequest at line 1 column 6)"},
        ErrorCase{"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
        ErrorCase{R"(["2.0",1])",
                  "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
        ErrorCase{R"(["2.0",1,"m",null,5])", "trailing characters at line 1 column 19"},
        ErrorCase{R"(["2.0",1,"m",null,])", "trailing comma at line 1 column 19"},
        ErrorCase{R"({"jsonrpc":"2.0","method":"a")", "EOF while parsing an object at line 1 column 29"},
        ErrorCase{R"({"jsonrpc":"2.0",)", "EOF while parsing a value at line 1 column 17"},
        ErrorCase{R"({"jsonrpc":"2.0")", "EOF while parsing an object at line 1 column 16"},
        ErrorCase{R"({"jsonrpc":"2.0" "method":"a"})", "expected `,` or `}` at line 1 column 18"},
        ErrorCase{R"({"jsonrpc" "2.0"})", "expected `:` at line 1 column 12"},
        ErrorCase{R"({"jsonrpc":"2.0","method":"a",})", "trailing comma at line 1 column 31"},
        ErrorCase{R"({1:2})", "key must be a string at line 1 column 2"},
        ErrorCase{R"({"jsonrpc":"\q","method":"a"})", "invalid escape at line 1 column 14"},
        ErrorCase{R"({"jsonrpc":"\u12G4"})", "invalid escape at line 1 column 18"},
        ErrorCase{R"({"jsonrpc":"\ud800","method":"a"})",
                  "unexpected end of hex escape at line 1 column 19"},
        ErrorCase{R"({"jsonrpc":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
        ErrorCase{R"({"jsonrpc":"\ud800\u0041"})",
                  "lone leading surrogate in hex escape at line 1 column 24"},
        ErrorCase{R"({"jsonrpc":"\u12)", "EOF while parsing a string at line 1 column 16"},
        ErrorCase{R"({"jsonrpc":"a)", "EOF while parsing a string at line 1 column 13"},
        ErrorCase{"{\"jsonrpc\":\"a\tb\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        ErrorCase{R"({"id":tru})", "expected ident at line 1 column 10"},
        ErrorCase{R"({"id":nul)", "EOF while parsing a value at line 1 column 9"},
        ErrorCase{R"({"id":01})", "invalid number at line 1 column 8"},
        ErrorCase{R"({"id":1.})", "invalid number at line 1 column 9"},
        ErrorCase{R"({"id":1.)", "EOF while parsing a value at line 1 column 8"},
        ErrorCase{R"({"id":1e+})", "invalid number at line 1 column 10"},
        ErrorCase{R"({"id":-})", "invalid number at line 1 column 8"},
        ErrorCase{R"({"id":1e999})", "number out of range at line 1 column 11"},
        ErrorCase{R"({"id":[1 2]})", "expected `,` or `]` at line 1 column 10"},
        ErrorCase{R"({"id":[1,]})", "trailing comma at line 1 column 10"},
        ErrorCase{R"({"id":[1)", "EOF while parsing a list at line 1 column 8"},
        ErrorCase{R"({"id":{"a" 1}})", "expected `:` at line 1 column 12"},
        ErrorCase{nested_id(127), "recursion limit exceeded at line 1 column 133"},
        ErrorCase{R"({"jsonrpc":"2.0","method":"a"}x)", "trailing characters at line 1 column 31"},
        ErrorCase{R"({"jsonrpc":"2.0","method":"a"} {"jsonrpc":"2.0","method":"a"})",
                  "trailing characters at line 1 column 32"},
        // A skipped member is checked for form, with its own rules for separators.
        ErrorCase{R"({"jsonrpc":"2.0","method":"a","x":[1,]})", "expected value at line 1 column 38"},
        ErrorCase{R"({"jsonrpc":"2.0","method":"a","x":{"k":1,}})",
                  "key must be a string at line 1 column 42"},
        ErrorCase{R"({"x":[1.]})", "invalid number at line 1 column 9"},
        ErrorCase{"{\"jsonrpc\":\"2.0\",\n\"method\":7}",
                  "invalid type: integer `7`, expected a string at line 2 column 10"}));

// Covers what the reader lets through: spaces around the object, a version other than 2.0, and
// unknown members.
TEST(RequestReader, AcceptsObjectAndArrayForms) {
  // The skipped member holds an out-of-range number and an unpaired surrogate. Either would be an
  // error in id or jsonrpc, but a skipped value is not converted, so the request is still
  // accepted.
  const auto object = read_json_rpc_request(
      R"( {"jsonrpc":"1.0","id":"a","method":"tools/list","extra":{"deep":[1e999,"\ud800"]}} )");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(object.ok()) << object.error().message_with_position();
  EXPECT_EQ(object.value().jsonrpc, "1.0");
  EXPECT_EQ(object.value().id, Json("a"));
  EXPECT_EQ(object.value().method, "tools/list");
  EXPECT_FALSE(object.value().params.name || object.value().params.arguments);

  // In the array form the position decides the field: jsonrpc, id, method, params. All four
  // elements are required, so params that are not wanted still have to be given as null.
  const auto array = read_json_rpc_request(R"(["2.0",1,"tools/list",null])");
  ASSERT_TRUE(array.ok()) << array.error().message_with_position();
  EXPECT_EQ(array.value().id, Json(1u));
  EXPECT_EQ(array.value().method, "tools/list");

  // A null id leaves the optional empty, just as a missing one does. The id_present flag, tested
  // next, is what tells them apart.
  const auto null_id = read_json_rpc_request(R"({"jsonrpc":"2.0","id":null,"method":"m"})");
  ASSERT_TRUE(null_id.ok());
  EXPECT_FALSE(null_id.value().id.has_value());

  // Deep nesting is fine in a skipped member: it is walked without recursion.
  const std::string deep = R"({"jsonrpc":"2.0","method":"m","x":)" + std::string(5000, '[') +
                           std::string(5000, ']') + "}";
  // 5000 levels is far past the 126 that an id may have, so this fails if skipping ever shares the
  // limit of kept values.
  EXPECT_TRUE(read_json_rpc_request(deep).ok());
  // 126 is the deepest id accepted. The text still lacks its required fields, so getting as far as
  // the missing field error proves that the nesting passed; one level more stops at the recursion
  // limit instead.
  EXPECT_TRUE(read_json_rpc_request(nested_id(126)).error().message.starts_with("missing field"));
}

// Presence means that the member was written, whatever its value: null, 0 and an empty string all
// count. Names are matched by exact case, so `ID` is skipped as unknown and leaves the flag false.
// In the array form a null second element counts as present.
TEST(RequestReader, TellsAnAbsentIdFromANullOne) {
  struct Case {
    std::string line;
    bool id_present;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"m"})", false},
      {R"({"jsonrpc":"2.0","method":"m","ID":1,"params":null})", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", true},
      {R"({"jsonrpc":"2.0","method":"m","id":0})", true},
      {R"({"jsonrpc":"2.0","method":"m","id":""})", true},
      {R"(["2.0",null,"m",null])", true},
  };
  for (const Case& c : cases) {
    const auto result = read_json_rpc_request(c.line);
    ASSERT_TRUE(result.ok()) << c.line;
    EXPECT_EQ(result.value().id_present, c.id_present) << c.line;
  }
}

TEST(RequestReader, KeepsTheParamsMembersTheMethodsRead) {
  // The params text is pasted unchanged into a request, and the other members are what must be
  // kept from it. An empty optional means that the member was absent or had an unusable type.
  struct Case {
    std::string params;
    std::optional<std::string> name;
    std::optional<Json> arguments;
    std::optional<std::string> protocol_version;
    std::optional<std::string> meta_protocol_version;
  };
  // A default Json is the null value. Put into the optional it means arguments were given as null,
  // whereas `{}` in the table means there were none.
  const Json no_value;
  const Case cases[] = {
      {"null", {}, {}, {}, {}},
      {R"([{"name":"a"}])", {}, {}, {}, {}},
      {R"("name")", {}, {}, {}, {}},
      {R"({"name":"a","arguments":{"q":[1,-2,1.5]}})", "a", Json::parse(R"({"q":[1,-2,1.5]})"), {},
       {}},
      {R"({"arguments":null})", {}, no_value, {}, {}},
      // Of a repeated name the last value counts, even when it is not a string.
      {R"({"name":"a","name":"b"})", "b", {}, {}, {}},
      {R"({"name":"a","name":5})", {}, {}, {}, {}},
      {R"({"arguments":{"a":1},"arguments":[]})", {}, Json::array(), {}, {}},
      {R"({"n\u0061me":"a\"b","protocolVersion":"2025-06-18"})", "a\"b", {}, "2025-06-18", {}},
      {R"({"protocolVersion":{"v":"2025-06-18"}})", {}, {}, {}, {}},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"x","other":[{}]}})", {}, {}, {}, "x"},
      {R"({"_meta":{"io.modelcontextprotocol\/protocolVersion":"x"}})", {}, {}, {}, "x"},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"x"},"_meta":{}})", {}, {}, {}, {}},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"x"},"_meta":"y"})", {}, {}, {}, {}},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":7}})", {}, {}, {}, {}},
      {R"({"_meta":[{"io.modelcontextprotocol/protocolVersion":"x"}]})", {}, {}, {}, {}},
      {R"({"protocolVersion":"x","_meta":{"protocolVersion":"y"}})", {}, {}, "x", {}},
  };
  for (const Case& c : cases) {
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + c.params + "}";
    // Each case runs through both request forms, so params must be read alike whether they are
    // found by name or as the fourth element.
    for (const std::string& text : {line, R"(["2.0",1,"m",)" + c.params + "]"}) {
      const auto result = read_json_rpc_request(text);
      ASSERT_TRUE(result.ok()) << text << "\n" << result.error().message_with_position();
      // Refers into result, which lives until the end of this pass of the loop.
      const JsonRpcParams& params = result.value().params;
      EXPECT_EQ(params.name, c.name) << text;
      EXPECT_EQ(params.arguments, c.arguments) << text;
      EXPECT_EQ(params.protocol_version, c.protocol_version) << text;
      EXPECT_EQ(params.meta_protocol_version, c.meta_protocol_version) << text;
    }
  }
}

// Unlike a skipped member of the request, every member of params is read as a generic value
// would be: its numbers must be in range and its nesting within the limit, kept or not.
TEST(RequestReader, ChecksEveryMemberOfParamsInFull) {
  // Puts the arrays under `x`, a name that is not among the kept members, to show that dropping a
  // value does not spare it the checks.
  const auto deep = [](int depth) {
    return R"({"jsonrpc":"2.0","method":"m","params":{"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  // The opening text up to and including `"x":` is 44 bytes. The number 1e999 therefore ends in
  // column 49, and the 126th bracket is in column 170.
  const ErrorCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","params":{"x":1e999}})",
       "number out of range at line 1 column 49"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"_meta":{"x":1e999}}})",
       "number out of range at line 1 column 58"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"name":"\ud800"}})",
       "unexpected end of hex escape at line 1 column 55"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"name":"a",}})",
       "trailing comma at line 1 column 52"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"_meta":{"a":1,}}})",
       "trailing comma at line 1 column 56"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"arguments":{"a" 1}}})",
       "expected `:` at line 1 column 58"},
      {R"({"jsonrpc":"2.0","method":"m","params":[1,]})", "trailing comma at line 1 column 43"},
      {deep(126), "recursion limit exceeded at line 1 column 170"},
  };
  for (const ErrorCase& c : cases) {
    const auto result = read_json_rpc_request(c.line);
    ASSERT_FALSE(result.ok()) << c.line;
    EXPECT_EQ(result.error().message_with_position(), c.expected) << c.line;
  }
  // The params object uses up one level itself, so 125 arrays inside it reach the same limit as
  // 126 directly in an id.
  EXPECT_TRUE(read_json_rpc_request(deep(125)).ok());
}

// The response's own members keep a fixed order, jsonrpc, id, error, while keys inside a Json
// value come out sorted. The version is not set here, yet it must appear in the output.
TEST(JsonRpcResponse, WritesMembersInRecordOrder) {
  JsonRpcResponse response;
  // Both objects are given with their keys out of order, so the expected text, with a before b and
  // code before message, shows that the order of insertion is not kept.
  response.id = Json::parse(R"({"b":1,"a":2})");
  response.error = Json{{"message", "Method not found"}, {"code", -32601}};
  EXPECT_EQ(write_json_rpc_response(response),
            R"({"jsonrpc":"2.0","id":{"a":2,"b":1},"error":{"code":-32601,"message":"Method not found"}})");
}

}  // namespace
}  // namespace vantorell

// The real binary's `mcp` mode driven through its standard input, compared byte for byte.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_expect.h"
#include "process_runner.h"
#include "stdio_session.h"

namespace vantorell {
namespace {

using namespace mcp_expect;
using testing::ProcessResult;
using testing::run_process;
using testing::StdioSession;

const std::vector<std::string> kNoColour = {"NO_COLOR=1"};
const std::vector<std::string> kForceColour = {"CLICOLOR_FORCE=1"};
// The server's line limit, as a client learns it from the error.
constexpr std::size_t kLineLimit = 1024 * 1024;

TEST(McpBlackBox, AnswersEveryNonBlankLineInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string input;
    std::string output;
  };
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  // A notification gets no line, but it is served: the status afterwards counts the cart.
  const std::string cart =
      R"({"jsonrpc":"2.0","method":"tools/call","params":)"
      R"({"name":"shopify_inspect_cart_abandonment","arguments":{"phone":"1"}}})";
  const std::string status = call_tool("4", "shopify_suite_status", "{}");
  const Case cases[] = {
      {"session with CR LF, blank and broken lines, no final line feed", kNoColour,
       "\n  \t\r\n" + request("1", "initialize") + "\r\n" + initialized + "\n" + "\xff\xfe\r\n" +
           request("2", "ping") + "\r\n\r\nhello\n" + cart + "\n" + status + "\r\n" +
           request("5", "nope"),
       result("1", kServerDescription) + "\n" + parse_error("line is not valid UTF-8") + "\n" +
           result("2", "{}") + "\n" + parse_error("expected value at line 1 column 1") + "\n" +
           tool_text("4", status_overview(1, 1, 0, 0)) + "\n" + method_not_found("5") + "\n"},
      {"no input at all", kNoColour, "", ""},
      {"blank lines only", kNoColour, "\n\r\n \t \n\r", ""},
      {"notifications only", kNoColour, initialized + "\n" + initialized, ""},
      {"a last line without line feed", kNoColour, "{}",
       parse_error("missing field `jsonrpc` at line 1 column 2") + "\n"},
      {"a last line ending in CR", kNoColour, request("1", "ping") + "\r",
       result("1", "{}") + "\n"},
      {"colour forced by the environment", kForceColour,
       request("1", "tools/list") + "\n" + call_tool("2", "shopify_suite_status", "{}") + "\n",
       result("1", kToolList) + "\n" + tool_text("2", status_overview(0, 0, 0, 0)) + "\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run_process(VANTORELL_BINARY, {"mcp"}, c.env, c.input);
    EXPECT_EQ(r.out, c.output) << c.name << "\ninput: " << ::testing::PrintToString(c.input);
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.exit_status, 0) << c.name;
  }
}

TEST(McpBlackBox, AnswersEachLineBeforeTheNextOneIsSent) {
  StdioSession child(VANTORELL_BINARY, {"mcp"}, kNoColour);
  // Standard input stays open: each answer must be written and flushed on its own.
  ASSERT_TRUE(child.send(request("1", "initialize") + "\n"));
  EXPECT_EQ(child.read_line(), result("1", kServerDescription));

  // The notification gets nothing, so the next line out is the ping's answer.
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  ASSERT_TRUE(child.send(initialized + "\n" + request("2", "ping") + "\r\n"));
  EXPECT_EQ(child.read_line(), result("2", "{}"));

  // A line that arrives in pieces is served once it is complete.
  const std::string split = request("3", "ping");
  ASSERT_TRUE(child.send(split.substr(0, 10)));
  ASSERT_TRUE(child.send(split.substr(10) + "\n"));
  EXPECT_EQ(child.read_line(), result("3", "{}"));

  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.unread_out(), "");
  EXPECT_EQ(child.err(), "");
}

TEST(McpBlackBox, SurvivesHugeLines) {
  StdioSession child(VANTORELL_BINARY, {"mcp"}, kNoColour);
  const std::string big(kLineLimit - 64, 'x');

  // A huge skipped member, and a deeply nested one, cost nothing but reading.
  ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + big + "\"}\n"));
  EXPECT_EQ(child.read_line(), result("1", "{}"));
  const std::size_t depth = kLineLimit / 2 - 64;
  ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":2,"method":"ping","x":)" +
                         std::string(depth, '[') + std::string(depth, ']') + "}\n"));
  EXPECT_EQ(child.read_line(), result("2", "{}"));

  // A deeply nested id is refused at the reader's depth limit, not by running out of stack.
  const std::string nested_id = R"({"jsonrpc":"2.0","method":"ping","id":)";
  ASSERT_TRUE(child.send(nested_id + std::string(depth, '[') + "\n"));
  EXPECT_EQ(child.read_line(), parse_error("recursion limit exceeded at line 1 column " +
                                           std::to_string(nested_id.size() + 127)));

  // A huge id comes back whole in a huge answer (compared quietly: a diff would be 1 MiB).
  const std::string big_id = "\"" + big + "\"";
  ASSERT_TRUE(child.send(request(big_id, "ping") + "\n"));
  EXPECT_TRUE(child.read_line() == result(big_id, "{}")) << "the huge id did not come back";

  ASSERT_TRUE(child.send(request("3", "ping") + "\n"));
  EXPECT_EQ(child.read_line(), result("3", "{}"));
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(child.err(), "");
}

TEST(McpBlackBox, AnswersALineOverTheLimitOnceAndReadsOn) {
  const std::string too_long =
      parse_error("request line exceeds " + std::to_string(kLineLimit) + " bytes") + "\n";
  // A ping of exactly `size` bytes.
  const auto padded_ping = [](std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string ping = request("2", "ping");
  const std::string ping_answer = result("2", "{}") + "\n";
  struct Case {
    std::string name;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"exactly the limit", padded_ping(kLineLimit) + "\n" + ping + "\n",
       result("1", "{}") + "\n" + ping_answer},
      {"exactly the limit before CR LF", padded_ping(kLineLimit) + "\r\n" + ping + "\n",
       result("1", "{}") + "\n" + ping_answer},
      {"one byte over", padded_ping(kLineLimit + 1) + "\n" + ping + "\n", too_long + ping_answer},
      {"one byte over before CR LF", padded_ping(kLineLimit + 1) + "\r\n" + ping + "\r\n",
       too_long + ping_answer},
      {"50 MiB, then two pings", padded_ping(50 * kLineLimit) + "\n" + ping + "\n" + ping,
       too_long + ping_answer + ping_answer},
      {"50 MiB that the end of input cuts off", ping + "\n" + padded_ping(50 * kLineLimit),
       ping_answer + too_long},
  };
  for (const Case& c : cases) {
    StdioSession child(VANTORELL_BINARY, {"mcp"}, kNoColour);
    EXPECT_TRUE(child.send(c.input)) << c.name;
    EXPECT_EQ(child.finish(), 0) << c.name;
    // Compared quietly: the answer to a line at the limit is not small.
    EXPECT_TRUE(child.unread_out() == c.output)
        << c.name << ": got " << child.unread_out().substr(0, 300);
    EXPECT_EQ(child.err(), "") << c.name;
  }
}

// Alone in memory, an inspected cart is counted and kept as the tool says; on a store file
// (named by --data or VANTORELL_DATA) the figures are the merchant's, and an agent's question
// is a what-if that the tool list says is read-only.
TEST(McpBlackBox, ACartInspectedOnAStoreFileIsAWhatIf) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorell-mcp-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string store = (dir / "store.db").string();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::uint64_t counted;
  };
  const Case cases[] = {
      {"alone in memory", {"mcp"}, kNoColour, 1},
      {"--data", {"mcp", "--data", store}, kNoColour, 0},
      {"VANTORELL_DATA", {"mcp"}, {"NO_COLOR=1", "VANTORELL_DATA=" + store}, 0},
  };
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n" +
      request("2", "tools/list") + "\n" +
      call_tool("3", "shopify_inspect_cart_abandonment",
                R"({"customer_name":"Asha","phone":"1","total_price":9000})") +
      "\n" + call_tool("4", "shopify_list_assessments", "{}") + "\n" +
      call_tool("5", "shopify_suite_status", "{}") + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = run_process(VANTORELL_BINARY, c.args, c.env, input);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<nlohmann::json> answers;
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = r.out.find('\n', at);
      answers.push_back(nlohmann::json::parse(r.out.substr(at, end - at)));
      at = end + 1;
    }
    ASSERT_EQ(answers.size(), 5u) << r.out;
    const bool what_if = c.counted == 0;
    for (const nlohmann::json& tool : answers[1]["result"]["tools"]) {
      if (tool["name"] != "shopify_inspect_cart_abandonment") continue;
      EXPECT_EQ(tool["annotations"]["readOnlyHint"], what_if);
      EXPECT_EQ(tool["description"].get<std::string>().find("what-if") != std::string::npos,
                what_if);
    }
    // The assessment is answered either way.
    EXPECT_EQ(answers[2]["result"]["structuredContent"]["risk_category"], "HIGH_RISK_FRAUD")
        << answers[2];
    EXPECT_EQ(answers[3]["result"]["structuredContent"]["items"].size(), c.counted);
    const auto& carts =
        answers[4]["result"]["structuredContent"]["modules"]["cart_cod_interceptor"];
    EXPECT_EQ(carts["carts_intercepted"], c.counted);
    EXPECT_EQ(carts["fraud_blocked"], c.counted);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantorell

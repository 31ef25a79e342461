// The HUD's wire format, byte by byte: request parsing, the query parameter and string member
// helpers, request framing, the same-site guard and the response head.
#include "ui/hud_request.h"

#include <gtest/gtest.h>

#include "visible.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell {
namespace {

using testing::visible;

std::string show(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "nothing";
}

std::string show(const std::optional<std::string_view>& value) {
  return value ? "\"" + std::string(*value) + "\"" : "nothing";
}

TEST(ParseHudRequest, MethodPathAndBody) {
  struct Row {
    std::string text;
    std::string method;
    std::string path;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/api/status", ""},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p", "hello"},
      // An empty first line gets both defaults.
      {"\r\n\r\n", "GET", "/", ""},
      {"", "GET", "/", ""},
      {"   \t \r\n", "GET", "/", ""},
      // A single piece gets the default path; the CR at the end falls away.
      {"DELETE\r\n", "DELETE", "/", ""},
      {"POST", "POST", "/", ""},
      // Method as sent, path whole with its query, nothing decoded.
      {"get /x HTTP/1.1", "get", "/x", ""},
      {"GET /api/search?q=a%20b+c HTTP/1.1", "GET", "/api/search?q=a%20b+c", ""},
      // Runs of any white space split; further pieces are ignored.
      {"  PUT \t /a   b  c\r\n", "PUT", "/a", ""},
      {"GET\u00a0/nbsp\u3000HTTP/1.1", "GET", "/nbsp", ""},
      {"GET\u2028/ls", "GET", "/ls", ""},
      {"GET\u0085/nel", "GET", "/nel", ""},
      // Characters that are not White_Space stay inside a piece.
      {"GET /a\u200bb", "GET", "/a\u200bb", ""},
      {"GET /\ufffd", "GET", "/\ufffd", ""},
      // Only the first line holds method and path.
      {"GET\n/second-line", "GET", "/", ""},
      // The body starts after whichever blank line ended the head.
      {"POST /w HTTP/1.1\n\n{\"a\":1}", "POST", "/w", "{\"a\":1}"},
      {"POST /w\nA: 1\n\nbody\r\n\r\nmore", "POST", "/w", "body\r\n\r\nmore"},
      {"POST /w\r\n\r\nbody\r\n\r\nmore", "POST", "/w", "body\r\n\r\nmore"},
      {"POST /w\r\n\r\n", "POST", "/w", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request: " + visible(row.text));
    const HudRequest request = parse_hud_request(row.text);
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.body, row.body);
  }
}

std::string fields_text(const std::vector<HeaderField>& fields) {
  std::string text;
  for (const HeaderField& field : fields) {
    text += "[" + std::string(field.name) + "=" + std::string(field.value) + "]";
  }
  return text;
}

TEST(ParseHudRequest, HeaderFieldsStopAtTheBlankLine) {
  struct Row {
    std::string text;
    std::string fields;
  };
  const std::vector<Row> rows = {
      {"GET / HTTP/1.1\r\nHost: a\r\nOrigin: b\r\n\r\nbody", "[Host=a][Origin=b]"},
      {"GET / HTTP/1.1\nHost: a\nOrigin: b\n\nbody", "[Host=a][Origin=b]"},
      {"GET / HTTP/1.1\r\n\r\nHost: in-body", ""},
      {"GET / HTTP/1.1\n\nHost: in-body", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n", "[Host=a]"},
      {"GET /", ""},
      // Split at the first colon, both sides trimmed; a line without a colon is no field.
      {"GET /\r\n No colon\r\n\tX-A :\t1:2 \r\n:\r\n\r\n", "[X-A=1:2][=]"},
      // Repeated names all stay, in order.
      {"GET /\r\nA: 1\r\na: 2\r\n\r\n", "[A=1][a=2]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request: " + visible(row.text));
    EXPECT_EQ(visible(fields_text(parse_hud_request(row.text).headers)), visible(row.fields));
  }
}

TEST(SearchQueryParam, DecodesOnlySpaces) {
  struct Row {
    std::string path;
    std::optional<std::string> q;
  };
  const std::vector<Row> rows = {
      {"/api/search?q=wireless+headphones", "wireless headphones"},
      {"/api/search?q=wireless%20headphones", "wireless headphones"},
      {"/api/search?q=a+%20+b", "a   b"},
      {"/api/search?q=a%2Bb", "a%2Bb"},
      {"/api/search?q=caf%C3%A9", "caf%C3%A9"},
      // The value ends at a further equals sign.
      {"/api/search?q=a=b", "a"},
      // The first q wins; a bare q without "=" is skipped.
      {"/api/search?q=first&q=second", "first"},
      {"/api/search?q&q=x", "x"},
      {"/api/search?a=1&&q=x", "x"},
      {"/api/search?q=", ""},
      {"/api/search?q=x#frag", "x#frag"},
      {"/api/search?Q=x", std::nullopt},
      {"/api/search?qq=x&xq=y", std::nullopt},
      {"/api/search?x=1", std::nullopt},
      {"/api/search", std::nullopt},
      {"/api/search?", std::nullopt},
      {"/api/search?q", std::nullopt},
      // Only the first "?" starts the query.
      {"/s?x=1?q=2", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("path: " + row.path);
    EXPECT_EQ(show(search_query_param(row.path)), show(row.q));
  }
}

TEST(JsonStringField, PlainTextSearch) {
  struct Row {
    std::string body;
    std::optional<std::string_view> value;
  };
  const std::vector<Row> rows = {
      {R"({"domain":"shop.example.com"})", "shop.example.com"},
      {"{\"domain\": \t\r\n\"spaced\"}", "spaced"},
      {"{\"domain\":\u00a0\u3000\"unicode-space\"}", "unicode-space"},
      {R"({"domain":""})", ""},
      {R"({"other":"x","domain":"second"})", "second"},
      {R"({"xdomain":"no","domain":"yes"})", "yes"},
      {R"({"domain":"first","domain":"second"})", "first"},
      // No escape is interpreted: the value stops at the escaped quote, backslash kept.
      {R"({"domain":"a\"b"})", "a\\"},
      {R"(garbage "domain":"raw" garbage)", "raw"},
      {R"({"domain" : "x"})", std::nullopt},
      {R"({"domain":42})", std::nullopt},
      {R"({"domain":null})", std::nullopt},
      {R"({"domain":"unterminated)", std::nullopt},
      {R"({"domain":)", std::nullopt},
      {"{\"domain\":   ", std::nullopt},
      {R"({"DOMAIN":"x"})", std::nullopt},
      {R"({domain:"x"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("body: " + visible(row.body));
    EXPECT_EQ(show(json_string_field(row.body, "domain")), show(row.value));
  }
}

std::string frame_text(const RequestFrame& frame) {
  const char* states[] = {"need_more", "complete",    "head_too_large",  "body_too_large",
                          "cut_short", "bad_request", "length_required", "not_implemented"};
  return std::string(states[static_cast<int>(frame.state)]) +
         " bytes=" + std::to_string(frame.request_bytes) + (frame.head_complete ? " head" : "");
}

TEST(FrameHudRequest, HeadEndContentLengthAndLimits) {
  const std::string post = "POST /w HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string long_value(kMaxHeadBytes, 'a');
  // A head of exactly the limit, terminator included, and one a byte longer.
  const std::string head_prefix = "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string at_limit =
      head_prefix + std::string(kMaxHeadBytes - head_prefix.size() - 4, 'p') + "\r\n\r\n";
  const std::string over_limit =
      head_prefix + std::string(kMaxHeadBytes - head_prefix.size() - 3, 'p') + "\r\n\r\n";
  struct Row {
    std::string received;
    FrameState state;
    std::size_t request_bytes;
    bool head_complete;
  };
  const std::vector<Row> rows = {
      {"", FrameState::need_more, 0, false},
      {"GET / HTTP/1.1\r\nHost: x", FrameState::need_more, 0, false},
      {"GET / HTTP/1.1\r\n\r\n", FrameState::complete, 18, true},
      {"GET /\n\n", FrameState::complete, 7, true},
      {"GET /\r\n\n", FrameState::complete, 8, true},
      // Without a Content-Length there is no body: bytes after a POST's head are refused
      // rather than dropped, after any other head they are not part of the request. A POST
      // head alone waits to see whether a body follows (see InputThatEnded).
      {"POST /w\r\n\r\n{}", FrameState::length_required, 0, true},
      {"POST /w\r\n\r\n", FrameState::need_more, 0, true},
      {"GET /w\r\n\r\n{}", FrameState::complete, 10, true},
      {post + "hel", FrameState::need_more, post.size() + 5, true},
      {post + "hello", FrameState::complete, post.size() + 5, true},
      {post + "hello and more", FrameState::complete, post.size() + 5, true},
      {"POST /w\nContent-Length: 2\n\nab", FrameState::complete, 29, true},
      {"POST /w\ncontent-LENGTH:\t2 \n\na", FrameState::need_more, 30, true},
      {"POST /w\r\nContent-Length: 0\r\n\r\nxyz", FrameState::complete, 30, true},
      // Every Content-Length counts: the values must be plain digits and all agree, else
      // a proxy in front could take another body than we do.
      {"POST /w\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\nabc", FrameState::bad_request, 0,
       true},
      {"POST /w\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", FrameState::complete, 52,
       true},
      {"POST /w\r\nContent-Length: 3, 3\r\n\r\nabc", FrameState::complete, 36, true},
      {"POST /w\r\nContent-Length: 3,3 , 3\r\n\r\nabc", FrameState::complete, 39, true},
      {"POST /w\r\nContent-Length: 5, 3\r\n\r\nabc", FrameState::bad_request, 0, true},
      {"POST /w\r\nContent-Length: 3,\r\n\r\nabc", FrameState::bad_request, 0, true},
      {"POST /w\r\nContent-Length: abc\r\n\r\nxy", FrameState::bad_request, 0, true},
      {"POST /w\r\nContent-Length: x\r\nContent-Length: 2\r\n\r\nabc", FrameState::bad_request, 0,
       true},
      {"POST /w\r\nContent-Length: -1\r\n\r\n", FrameState::bad_request, 0, true},
      {"POST /w\r\nContent-Length: +5\r\n\r\nhello", FrameState::bad_request, 0, true},
      {"POST /w\r\nContent-Length: 0x5\r\n\r\nhello", FrameState::bad_request, 0, true},
      {"POST /w\r\nContent-Length: 5 5\r\n\r\nhello", FrameState::bad_request, 0, true},
      {"POST /w\r\nContent-Length:\r\n\r\n", FrameState::bad_request, 0, true},
      // Folded lines and a blank before the colon: a lenient proxy reads another head.
      {"POST /w\r\nContent-Length : 5\r\n\r\nhello", FrameState::bad_request, 0, true},
      {"POST /w\r\nContent-Length\t: 5\r\n\r\nhello", FrameState::bad_request, 0, true},
      {"GET /w\r\nX-A: 1\r\n  folded\r\n\r\n", FrameState::bad_request, 0, true},
      {"GET /w\r\nX-A: 1\r\n\tfolded\r\n\r\n", FrameState::bad_request, 0, true},
      {"GET /w\nX-A: 1\n folded\n\n", FrameState::bad_request, 0, true},
      // A blank inside a value, or after the colon, is fine.
      {"GET /w\r\nX-A : 1\r\n", FrameState::need_more, 0, false},
      {"GET /w\r\nX-A:  a b \r\n\r\n", FrameState::complete, 22, true},
      // A Content-Length after the blank line belongs to the body.
      {"POST /w\r\n\r\nContent-Length: 9\r\n", FrameState::length_required, 0, true},
      {"POST /w\r\nContent-Length: 1048576\r\n\r\n", FrameState::need_more, 36 + kMaxBodyBytes,
       true},
      {"POST /w\r\nContent-Length: 1048577\r\n\r\n", FrameState::body_too_large, 0, true},
      {"POST /w\r\nContent-Length: 99999999999999999999999\r\n\r\n", FrameState::body_too_large, 0,
       true},
      {long_value, FrameState::need_more, 0, false},
      {long_value + "a", FrameState::head_too_large, 0, false},
      {at_limit, FrameState::complete, kMaxHeadBytes, true},
      {over_limit, FrameState::head_too_large, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("received: " + visible(row.received));
    const RequestFrame expected{row.state, row.request_bytes, row.head_complete};
    EXPECT_EQ(frame_text(frame_hud_request(row.received)), frame_text(expected));
  }
}

// A request arriving a byte at a time: every prefix before the end of the head waits for
// the head, every prefix before the end of the declared body waits for exactly that length,
// and the request is complete only once it is all in.
TEST(FrameHudRequest, EveryPrefixWaitsUntilTheRequestIsWhole) {
  const std::string head =
      "POST /api/webhooks/cart-abandoned HTTP/1.1\r\nContent-Length: 12\r\n\r\n";
  const std::string request = head + "{\"a\":\"1234\"}";
  for (std::size_t n = 0; n <= request.size(); ++n) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    const RequestFrame frame = frame_hud_request(std::string_view(request).substr(0, n));
    if (n < head.size()) {
      EXPECT_EQ(frame_text(frame), "need_more bytes=0");
    } else if (n < request.size()) {
      EXPECT_EQ(frame_text(frame), "need_more bytes=" + std::to_string(request.size()) + " head");
    } else {
      EXPECT_EQ(frame_text(frame), "complete bytes=" + std::to_string(request.size()) + " head");
    }
  }
}

// Bodies sent in chunks, and the Transfer-Encoding rules: the frame, and for a complete
// request the body the routes get.
TEST(FrameHudRequest, ChunkedBodies) {
  const std::string head = "POST /w HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string mib(kMaxBodyBytes, 'm');
  std::string one_byte_chunks = head;
  while (one_byte_chunks.size() < head.size() + kMaxChunkedBytes) one_byte_chunks += "1\r\na\r\n";
  struct Row {
    std::string received;
    InputEnd input;
    std::string frame;
    std::string body;  // for a complete frame
  };
  const std::size_t h = head.size();
  const auto bytes = [&](std::size_t n) { return "bytes=" + std::to_string(n) + " head"; };
  const std::vector<Row> rows = {
      {head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", InputEnd::open, "complete " + bytes(h + 26),
       "hello world"},
      {"POST /w\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n", InputEnd::open,
       "complete bytes=47 head", "hello"},
      // Extensions and trailers are read past; sizes in either case of hex; bytes after the
      // last chunk are not part of the request.
      {head + "A;name=v\r\n0123456789\r\nb \t;x\r\n0123456789a\r\n0 ; x\r\nX-T: t\r\n\r\nGET",
       InputEnd::open, "complete " + bytes(h + 59), "01234567890123456789a"},
      {"POST /w\r\ntransfer-encoding:  CHUNKED \r\n\r\n0\r\n\r\n", InputEnd::open,
       "complete bytes=46 head", ""},
      {head + "00000\r\n\r\n", InputEnd::open, "complete " + bytes(h + 9), ""},
      {head + "100000\r\n" + mib + "\r\n0\r\n\r\n", InputEnd::open,
       "complete " + bytes(h + 8 + kMaxBodyBytes + 7), mib},
      // Not yet whole: waits, and is cut short once the peer is gone.
      {head, InputEnd::open, "need_more bytes=0 head", ""},
      {head + "5\r\nhel", InputEnd::open, "need_more bytes=0 head", ""},
      {head + "5\r\nhello\r", InputEnd::open, "need_more bytes=0 head", ""},
      {head + "5\r\nhello\r\n0\r\n", InputEnd::open, "need_more bytes=0 head", ""},
      {head + "5\r\nhello\r\n0\r\nX-T: t\r\n", InputEnd::open, "need_more bytes=0 head", ""},
      {head + "5\r\nhello\r\n0\r\n", InputEnd::closed, "cut_short bytes=0 head", ""},
      {head + "5\r\nhel", InputEnd::quiet, "cut_short bytes=0 head", ""},
      // Broken framing.
      {head + "z\r\n", InputEnd::open, "bad_request bytes=0 head", ""},
      {head + "\r\n", InputEnd::open, "bad_request bytes=0 head", ""},
      {head + "-1\r\n", InputEnd::open, "bad_request bytes=0 head", ""},
      {head + "0x5\r\nhello\r\n", InputEnd::open, "bad_request bytes=0 head", ""},
      {head + "5 5\r\nhello\r\n", InputEnd::open, "bad_request bytes=0 head", ""},
      {head + "5\r\nhelloX\r\n0\r\n\r\n", InputEnd::open, "bad_request bytes=0 head", ""},
      {head + "5\r\nhello\rX", InputEnd::open, "bad_request bytes=0 head", ""},
      {head + "5;" + std::string(kMaxChunkLineBytes, 'x') + "\r\n", InputEnd::open,
       "bad_request bytes=0 head", ""},
      {head + "5;" + std::string(kMaxChunkLineBytes, 'x'), InputEnd::open,
       "bad_request bytes=0 head", ""},
      // Limits: the decoded body, the framing as sent, the trailers.
      {head + "100001\r\n", InputEnd::open, "body_too_large bytes=0 head", ""},
      {head + "80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n", InputEnd::open,
       "body_too_large bytes=0 head", ""},
      {head + "FFFFFFFFFFFFFFFFFFFFFFFF\r\n", InputEnd::open, "body_too_large bytes=0 head", ""},
      {one_byte_chunks, InputEnd::open, "body_too_large bytes=0 head", ""},
      {head + "0\r\nX-T: " + std::string(kMaxHeadBytes, 't') + "\r\n", InputEnd::open,
       "head_too_large bytes=0 head", ""},
      // Other codings, several Transfer-Encoding fields, or one with a Content-Length.
      {"POST /w\r\nTransfer-Encoding: gzip\r\n\r\n", InputEnd::open, "not_implemented bytes=0 head",
       ""},
      {"POST /w\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", InputEnd::open,
       "not_implemented bytes=0 head", ""},
      {"POST /w\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       InputEnd::open, "not_implemented bytes=0 head", ""},
      {"POST /w\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       InputEnd::open, "bad_request bytes=0 head", ""},
      {"POST /w\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n0\r\n\r\n",
       InputEnd::closed, "bad_request bytes=0 head", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("received: " + visible(row.received.substr(0, 200)));
    const RequestFrame frame = frame_hud_request(row.received, row.input);
    EXPECT_EQ(frame_text(frame), row.frame);
    if (frame.state == FrameState::complete) {
      ASSERT_TRUE(frame.chunked);
      const std::string request = dechunk_request(row.received, frame);
      EXPECT_EQ(request_body(request), row.body);
      EXPECT_EQ(frame.chunks.decoded, row.body.size());
    }
  }
}

// Chunks arriving a byte at a time, with each frame's cursor handed to the next: every
// prefix frames the same with the cursor as without, and only the whole request completes.
TEST(FrameHudRequest, ChunkedPrefixesFrameTheSameWithTheCursor) {
  const std::string request =
      "POST /w HTTP/1.1\nTransfer-Encoding: chunked\n\n3;e=1\r\nabc\r\n1\nd\n10\r\n" +
      std::string(16, 'e') + "\r\n0\r\nT: 1\r\n\r\n";
  ChunkCursor cursor;
  for (std::size_t n = 0; n <= request.size(); ++n) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    const std::string_view prefix = std::string_view(request).substr(0, n);
    const RequestFrame resumed = frame_hud_request(prefix, InputEnd::open, cursor);
    const RequestFrame fresh = frame_hud_request(prefix);
    EXPECT_EQ(frame_text(resumed), frame_text(fresh));
    EXPECT_EQ(resumed.chunks.next, fresh.chunks.next);
    EXPECT_EQ(resumed.chunks.decoded, fresh.chunks.decoded);
    EXPECT_EQ(fresh.state, n < request.size() ? FrameState::need_more : FrameState::complete);
    cursor = resumed.chunks;
  }
  EXPECT_EQ(cursor.decoded, 20u);
}

// The signature covers the decoded body as sent; the routes read it repaired.
TEST(ParseReceivedRequest, DechunkedBodyRawAndRepaired) {
  const std::string received =
      "POST /w HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{\xff\r\n1\r\n}\r\n0\r\n\r\n";
  const RequestFrame frame = frame_hud_request(received);
  ASSERT_EQ(frame.state, FrameState::complete);
  const std::string request = dechunk_request(received, frame);
  std::string repaired;
  const HudRequest parsed = parse_received_request(request, repaired);
  EXPECT_EQ(visible(std::string(parsed.raw_body)), visible("{\xff}"));
  EXPECT_EQ(parsed.body, "{\ufffd}");
  EXPECT_EQ(parsed.method, "POST");
}

// What the bytes make once the peer went quiet or closed its side, and which bytes a quiet
// moment would complete.
TEST(FrameHudRequest, InputThatEnded) {
  const std::string post = "POST /w HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string at_limit(kMaxHeadBytes, 'a');
  struct Row {
    std::string received;
    InputEnd input;
    std::string frame;
  };
  const std::vector<Row> rows = {
      // Still open: only a bare request line is worth a short wait.
      {"", InputEnd::open, "need_more bytes=0"},
      {"GET /api/status", InputEnd::open, "need_more bytes=0 quiet"},
      {"GET /api/status\r\n", InputEnd::open, "need_more bytes=0 quiet"},
      {"GET /\r\nHost: x", InputEnd::open, "need_more bytes=0"},
      {post + "hel", InputEnd::open,
       "need_more bytes=" + std::to_string(post.size() + 5) + " head"},
      // A POST head without a body length: a body may still follow, so it is taken only once
      // the peer is quiet or gone; a body that does follow makes it length_required.
      {"POST /w\r\n\r\n", InputEnd::open, "need_more bytes=0 head quiet"},
      {"POST /w\r\n\r\n", InputEnd::quiet, "complete bytes=11 head"},
      {"POST /w\r\n\r\n", InputEnd::closed, "complete bytes=11 head"},
      {"POST /w\r\n\r\n{\"a\":1}", InputEnd::open, "length_required bytes=0 head"},
      {"GET /w\r\n\r\n", InputEnd::open, "complete bytes=10 head"},
      // Quiet: a bare request line is the request; nothing else is.
      {"GET /api/status", InputEnd::quiet, "complete bytes=15"},
      {"GET /api/status\r\n", InputEnd::quiet, "complete bytes=17"},
      {"\r\n", InputEnd::quiet, "complete bytes=2"},
      {"", InputEnd::quiet, "cut_short bytes=0"},
      {"GET /\r\nHost: x", InputEnd::quiet, "cut_short bytes=0"},
      {post + "hel", InputEnd::quiet, "cut_short bytes=0 head"},
      // Closed: a head without its blank line is the request; a declared body cut short is
      // not.
      {"GET /api/status", InputEnd::closed, "complete bytes=15"},
      {"GET /\r\nHost: x", InputEnd::closed, "complete bytes=14"},
      {"GET /\r\nHost: x\r\n", InputEnd::closed, "complete bytes=16"},
      {"GET /\r\nHost : x\r\n", InputEnd::closed, "bad_request bytes=0"},
      {"GET /\r\nHost: x\r\n y", InputEnd::closed, "bad_request bytes=0"},
      {at_limit, InputEnd::closed, "complete bytes=8192"},
      {"", InputEnd::closed, "cut_short bytes=0"},
      {post + "hel", InputEnd::closed, "cut_short bytes=0 head"},
      {post, InputEnd::closed, "cut_short bytes=0 head"},
      // A whole request, or one over a limit, is the same however the input ended.
      {"GET / HTTP/1.1\r\n\r\n", InputEnd::quiet, "complete bytes=18 head"},
      {post + "hello", InputEnd::closed,
       "complete bytes=" + std::to_string(post.size() + 5) + " head"},
      {at_limit + "a", InputEnd::quiet, "head_too_large bytes=0"},
      {at_limit + "a", InputEnd::closed, "head_too_large bytes=0"},
      {"POST /w\r\nContent-Length: 1048577\r\n\r\n", InputEnd::closed,
       "body_too_large bytes=0 head"},
  };
  const char* inputs[] = {"open", "quiet", "closed"};
  for (const Row& row : rows) {
    SCOPED_TRACE("received: " + visible(row.received) + ", input " +
                 inputs[static_cast<int>(row.input)]);
    const RequestFrame frame = frame_hud_request(row.received, row.input);
    EXPECT_EQ(frame_text(frame) + (frame.complete_when_quiet ? " quiet" : ""), row.frame);
  }
}

TEST(IsBareFirstLine, AtMostOneLine) {
  struct Row {
    std::string received;
    bool bare;
  };
  const std::vector<Row> rows = {
      {"GET /api/status", true}, {"GET /api/status\r\n", true},
      {"GET /\n", true},         {"\r\n", true},
      {"GET /\r\nH", false},     {"GET /\r\nHost: x\r\n", false},
      {"GET /\n\n", false},      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("received: " + visible(row.received));
    EXPECT_EQ(is_bare_first_line(row.received), row.bare);
  }
}

TEST(SameSiteGuard, OriginAndHost) {
  struct Row {
    std::string header_lines;
    std::uint16_t port;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"", 8181, true},
      {"Content-Type: application/json\r\nX-Forwarded-Host: evil.example", 8181, true},
      {"Referer: http://evil.example/", 8181, true},
      // Host: the three loopback names, any port, any case.
      {"Host: 127.0.0.1:8181", 8181, true},
      {"Host: 127.0.0.1", 8181, true},
      {"Host: localhost:9000", 8181, true},
      {"Host: LocalHost", 8181, true},
      {"Host: [::1]:8181", 8181, true},
      {"host:127.0.0.1:8181", 8181, true},
      {"Host: evil.example", 8181, false},
      {"Host: evil.example:8181", 8181, false},
      {"Host: 127.0.0.1.evil.example", 8181, false},
      {"Host: localhost.evil.example:8181", 8181, false},
      {"Host: 127.0.0.2:8181", 8181, false},
      {"Host: [::2]:8181", 8181, false},
      {"Host: localhost:81x", 8181, false},
      {"Host: ", 8181, false},
      {"HOST: evil.example", 8181, false},
      // Origin: only this server's own origin.
      {"Origin: http://127.0.0.1:8181", 8181, true},
      {"Origin: http://localhost:8181", 8181, true},
      {"Origin: http://127.0.0.1:8181", 8182, false},
      {"Origin: https://127.0.0.1:8181", 8181, false},
      {"Origin: http://127.0.0.1:8181.evil.example", 8181, false},
      {"Origin: http://evil.example", 8181, false},
      {"Origin: null", 8181, false},
      {"Origin: ", 8181, false},
      {"origin: http://evil.example", 8181, false},
      {"Origin: http://127.0.0.1", 80, true},
      {"Origin: http://127.0.0.1", 8181, false},
      // Both must pass.
      {"Host: 127.0.0.1:8181\r\nOrigin: http://127.0.0.1:8181", 8181, true},
      {"Host: 127.0.0.1:8181\r\nOrigin: http://evil.example", 8181, false},
      {"Host: evil.example\r\nOrigin: http://127.0.0.1:8181", 8181, false},
      {"Origin: http://127.0.0.1:8181\nHost: localhost:8181", 8181, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("headers: " + visible(row.header_lines) + " port " + std::to_string(row.port));
    EXPECT_EQ(passes_same_site_guard("GET", parse_header_fields(row.header_lines), row.port),
              row.passes);
  }
}

// What a browser says of the page that made a request (Fetch Metadata, Referer) when it sends
// no Origin: a link followed from another site is served, nothing else another site makes.
TEST(SameSiteGuard, FetchMetadataAndReferer) {
  struct Row {
    std::string method;
    std::string header_lines;
    bool passes;
  };
  const std::string link = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  const std::vector<Row> rows = {
      // Sec-Fetch-Site: this origin, or the merchant's own typing or bookmark.
      {"POST", "Sec-Fetch-Site: same-origin", true},
      {"POST", "Sec-Fetch-Site: none", true},
      {"POST", "sec-fetch-site: Same-Origin", true},
      {"POST", "Sec-Fetch-Site: cross-site", false},
      {"POST", "Sec-Fetch-Site: same-site", false},
      {"POST", "Sec-Fetch-Site: ", false},
      {"POST", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site", false},
      {"GET", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image",
       false},
      {"GET", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty", false},
      // A link from another site to the dashboard, but not in a frame and not as a form.
      {"GET", "Sec-Fetch-Site: cross-site\r\n" + link, true},
      {"HEAD", "Sec-Fetch-Site: same-site\r\n" + link, true},
      {"POST", "Sec-Fetch-Site: cross-site\r\n" + link, false},
      {"GET", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe",
       false},
      {"GET", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate", false},
      {"GET", "Sec-Fetch-Site: cross-site\r\n" + link + "Sec-Fetch-Dest: iframe", false},
      {"GET", "Sec-Fetch-Site: cross-site\r\n" + link + "Origin: http://evil.example", false},
      // Referer: only this origin on a request that may change something.
      {"POST", "Referer: http://127.0.0.1:8181/dashboard", true},
      {"POST", "Referer: http://localhost:8181/", true},
      {"POST", "Referer: http://127.0.0.1:8181", true},
      {"POST", "Referer: http://127.0.0.1:8181?tab=orders", true},
      {"POST", "Referer: http://evil.example/", false},
      {"POST", "Referer: http://127.0.0.1:8182/", false},
      {"POST", "Referer: http://127.0.0.1:8181@evil.example/", false},
      {"POST", "Referer: http://127.0.0.1:8181.evil.example/", false},
      {"POST", "Referer: https://127.0.0.1:8181/", false},
      {"POST", "Referer: /dashboard", false},
      {"POST", "Referer: http://127.0.0.1:8181/\r\nReferer: http://evil.example/", false},
      {"DELETE", "Referer: http://evil.example/", false},
      {"get", "Referer: http://evil.example/", false},
      {"GET", "Referer: http://evil.example/", true},
      {"HEAD", "Referer: http://evil.example/", true},
      // A client that says nothing of a page (curl, a script) is not refused for it.
      {"POST", "Content-Type: application/json", true},
      {"POST", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " with headers: " + visible(row.header_lines));
    const std::vector<HeaderField> headers = parse_header_fields(row.header_lines);
    EXPECT_EQ(passes_same_site_guard(row.method, headers, 8181), row.passes);
    // Neither half depends on the Host, so the browser half agrees here.
    EXPECT_EQ(passes_browser_guard(row.method, headers, 8181), row.passes);
  }
}

// The four readings of the guard side by side, for a POST: whole, without the Host (a
// bearer token through a tunnel), Origin only (signed webhooks), and "the page itself" (the
// guard passes and an Origin is present).
TEST(SameSiteGuard, BrowserHalfOriginOnlyAndOwnPage) {
  struct Row {
    std::string header_lines;
    bool whole, browser, origin_only, own_page;
  };
  const std::vector<Row> rows = {
      {"", true, true, true, false},
      {"Host: shop.tunnel.example", false, true, true, false},
      {"Host: 127.0.0.1:8181", true, true, true, false},
      {"Origin: http://127.0.0.1:8181", true, true, true, true},
      {"Host: localhost:8181\r\nOrigin: http://localhost:8181", true, true, true, true},
      {"Host: shop.tunnel.example\r\nOrigin: http://127.0.0.1:8181", false, true, true, false},
      {"Origin: http://evil.example", false, false, false, false},
      {"Host: shop.tunnel.example\r\nOrigin: http://evil.example", false, false, false, false},
      {"Origin: http://127.0.0.1:8181\r\nOrigin: http://evil.example", false, false, false, false},
      {"Origin: http://127.0.0.1:8181\r\nSec-Fetch-Site: same-origin", true, true, true, true},
      {"Origin: http://127.0.0.1:8181\r\nSec-Fetch-Site: cross-site", false, false, true, false},
      {"Host: shop.tunnel.example\r\nSec-Fetch-Site: cross-site", false, false, true, false},
      {"Host: shop.tunnel.example\r\nReferer: http://evil.example/", false, false, true, false},
      {"Origin: http://127.0.0.1:8181\r\nReferer: http://127.0.0.1:8181/", true, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("headers: " + visible(row.header_lines));
    const std::vector<HeaderField> headers = parse_header_fields(row.header_lines);
    EXPECT_EQ(passes_same_site_guard("POST", headers, 8181), row.whole);
    EXPECT_EQ(passes_browser_guard("POST", headers, 8181), row.browser);
    EXPECT_EQ(passes_origin_guard(headers, 8181), row.origin_only);
    EXPECT_EQ(comes_from_own_page("POST", headers, 8181), row.own_page);
  }
}

TEST(HeaderValue, FirstLineOfTheNameTrimmed) {
  struct Row {
    std::string header_lines;
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Row> rows = {
      {"X-Shopify-Webhook-Id: abc", "X-Shopify-Webhook-Id", "abc"},
      {"x-shopify-webhook-id:abc \t\r", "X-Shopify-Webhook-Id", "abc"},
      {"X-SHOPIFY-HMAC-SHA256:  q+/w==  ", "X-Shopify-Hmac-Sha256", "q+/w=="},
      {"A: 1\r\nB: 2\r\nA: 3", "A", "1"},
      {"B: 2\nA: 3", "A", "3"},
      {"A:", "A", ""},
      {"AB: 1\r\nA 1\r\nXA: 2", "A", std::nullopt},
      {"", "A", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("headers: " + visible(row.header_lines) + ", name " + row.name);
    const std::optional<std::string_view> found =
        header_value(parse_header_fields(row.header_lines), row.name);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, row.value);
  }
}

// The Access-Control lines go with answers only: a refusal tells another site's script
// nothing. Content-Length counts bytes, not characters ("₹" is three).
TEST(HudResponseHead, AccessControlOnAnswersOnlyAndByteLength) {
  const std::string access_control =
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n";
  struct Row {
    std::string_view status;
    bool access_control;
  };
  const std::vector<Row> rows = {
      {"200 OK", true},
      {"202 Accepted", true},
      {"400 Bad Request", false},
      {"401 Unauthorized", false},
      {"403 Forbidden", false},
      {"404 NOT FOUND", false},
      {"405 Method Not Allowed", false},
      {"413 Payload Too Large", false},
      {"503 Service Unavailable", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.status));
    const HudResponse response{row.status, "application/json", "\"\u20b9\""};
    EXPECT_EQ(hud_response_head(response), "HTTP/1.1 " + std::string(row.status) +
                                               "\r\n"
                                               "Content-Type: application/json\r\n"
                                               "Content-Length: 5\r\n" +
                                               (row.access_control ? access_control : "") +
                                               "Connection: close\r\n"
                                               "\r\n");
  }
}

}  // namespace
}  // namespace vantorell

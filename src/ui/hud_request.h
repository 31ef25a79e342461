// The HUD's HTTP wire format: request framing, request parsing, the helpers the routes use
// to pick values out of a request, the same-site guard, and the fixed response head.
//
// Everything here is pure: it takes text and returns values, with no socket in sight, so the
// connection task only moves bytes and every rule can be tested byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell {

// One "Name: value" line of a request head, split at its first colon: views into the
// request text, each trimmed of spaces and tabs at both ends and of CRs at the end.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A parsed request: views into the request text, which the caller keeps alive.
struct HudRequest {
  // First piece of the first line; "GET" when the line has none. Case as sent.
  std::string_view method;
  // Second piece of the first line; "/" when there is none. Query string included, nothing
  // decoded.
  std::string_view path;
  // The header lines in order: those between the first line and the blank line that ends
  // the head (all lines after the first when there is no blank line), lines without a colon
  // left out. At most one field per two bytes of head.
  std::vector<HeaderField> headers;
  // The text after the blank line that ends the head (the first CR LF CR LF or LF LF,
  // whichever comes first); empty when there is none.
  std::string_view body;
  // The body exactly as received, before invalid UTF-8 was replaced: what a webhook's
  // signature covers. parse_hud_request sets it to `body`; the connection task points it
  // into the received bytes when decoding changed them.
  std::string_view raw_body;
};

HudRequest parse_hud_request(std::string_view text);

// A whole request as received: bytes that are not valid UTF-8 are replaced (the repaired
// copy goes to `repaired`, which must outlive the result) before parsing, while `raw_body`
// stays the body as sent, which a webhook signature covers.
HudRequest parse_received_request(std::string_view received, std::string& repaired);

// The body by the same rule as parse_hud_request: the bytes after the blank line that ends
// the head. Works on raw bytes too, since replacing invalid UTF-8 never touches CR or LF.
std::string_view request_body(std::string_view text);

// The fields of header lines (as in HudRequest::headers): one per line that holds a colon,
// split at its first colon, in order. Views into `header_lines`.
std::vector<HeaderField> parse_header_fields(std::string_view header_lines);

// The value of the first field named `name` (compared without regard to case); nothing when
// there is no such field.
std::optional<std::string_view> header_value(std::span<const HeaderField> headers,
                                             std::string_view name);

// The value of the first query parameter named exactly "q", with "%20" and then "+" turned
// into spaces and nothing else decoded; nothing when the path has no such parameter.
std::optional<std::string> search_query_param(std::string_view path);

// The text after "name=" of the first query parameter named exactly `name`, up to the next
// "&", nothing decoded; nothing when the path has no such parameter.
std::optional<std::string_view> query_param(std::string_view path, std::string_view name);

// A whole number written in decimal digits only (no sign, no space), at most 2^63 - 1;
// nothing otherwise.
std::optional<std::uint64_t> whole_number(std::string_view text);

// The text of the string member `key` found by plain text search for "\"key\":", white space,
// then a double-quoted text taken up to the next double quote (escapes are not interpreted);
// nothing when any step fails.
std::optional<std::string_view> json_string_field(std::string_view body, std::string_view key);

// Request framing: how much of a request the bytes received so far hold, and whether they
// make one once no more will come.
inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// A chunked body as sent, chunk sizes, extensions and trailers included: one-byte chunks
// would otherwise let a body within kMaxBodyBytes take several times that to receive.
inline constexpr std::size_t kMaxChunkedBytes = 2 * kMaxBodyBytes;
// One chunk-size line, extensions included.
inline constexpr std::size_t kMaxChunkLineBytes = 1024;

enum class FrameState {
  need_more,        // the head has not ended, or the body has not fully arrived
  complete,         // request_bytes of the received bytes make the request
  head_too_large,   // no blank line within kMaxHeadBytes, a longer head, or longer trailers
  body_too_large,   // Content-Length or chunks above kMaxBodyBytes, or chunked framing above
                    // kMaxChunkedBytes
  cut_short,        // the input ended before a whole request: nothing to answer
  bad_request,      // both Content-Length and Transfer-Encoding, broken chunk framing, an
                    // unclear Content-Length, a folded line or a blank before a colon
  length_required,  // a POST with body bytes but neither Content-Length nor Transfer-Encoding
  not_implemented,  // a Transfer-Encoding other than a single "chunked"
};

// Whether more bytes may still come.
enum class InputEnd {
  open,    // the peer may send more
  quiet,   // the peer has sent nothing for a while and is no longer waited for
  closed,  // the peer closed its side
};

// How far a chunked body has been checked: the chunk-size line at `next` (an offset in the
// received bytes) is the first not yet taken, with `decoded` body bytes before it. Handing
// it back to the framer spares it walking the same chunks again on every read.
struct ChunkCursor {
  std::size_t next = 0;
  std::size_t decoded = 0;
};

struct RequestFrame {
  FrameState state = FrameState::need_more;
  // complete: the request's length as sent. need_more with head_complete and a
  // Content-Length: the length the request will have once its body is in. Otherwise 0.
  std::size_t request_bytes = 0;
  bool head_complete = false;
  // need_more: the bytes are a bare request line, or a POST head without a body length,
  // which a quiet peer makes complete; worth waiting only a short while for more.
  bool complete_when_quiet = false;
  // head_complete: where the body starts.
  std::size_t head_bytes = 0;
  // head_complete: the body is sent in chunks; dechunk_request gives the request as the
  // routes see it.
  bool chunked = false;
  // chunked: how far the chunks have been checked (need_more), or the whole body (complete).
  ChunkCursor chunks = {};
};

// The head ends at the first CR LF CR LF or LF LF, whichever comes first; the body starts
// right after it.
//
// The body's length, as HTTP/1.1 has it:
// - "Transfer-Encoding: chunked" (one such field, that one coding, any case): chunks of a
//   hexadecimal size line (extensions after ";" ignored) and that many bytes, each line
//   ended by CR LF or LF, up to a zero-size chunk and optional trailer lines (ignored) ended
//   by a blank line. A size that is not hexadecimal, a chunk not followed by its line end,
//   or a size line over kMaxChunkLineBytes is bad_request. Any other Transfer-Encoding, or
//   more than one such field, is not_implemented. Transfer-Encoding together with any
//   Content-Length field is bad_request: the two could frame the body differently.
// - Otherwise a Content-Length is followed by exactly that many body bytes. Every
//   Content-Length field counts: each value (or each of a comma-separated list) must be plain
//   decimal digits and all must be equal, else bad_request ("+5", "-1", "5, 6", two fields
//   that differ): a proxy in front of us could frame the body by another one.
// - A header line that begins with a space or tab (obsolete folding) or has white space
//   before its colon is bad_request, with or without a blank line at the end.
// - Otherwise there is no body and the request ends with its head. A client that sends a
//   body always says how long it is, so a POST whose head is followed by bytes is refused
//   with length_required rather than scored without them, also when the bytes come in a
//   later segment: such a POST is complete only once the peer goes quiet or closes its side
//   (a bare "curl -X POST" is answered after the quiet moment), and bytes before that make
//   it length_required.
// The limits apply however the input ended.
//
// Once the input has ended the answer is never need_more: when the peer went quiet, a bare
// request line (is_bare_first_line) is the whole request; when it closed its side, a head
// without its blank line is the whole request; anything else (nothing at all, a body not
// fully in) is cut_short.
//
// `resume` is the `chunks` of an earlier frame of a prefix of the same bytes (or nothing);
// the answer is the same either way. The answer never depends on how the bytes were split
// into reads: a prefix of a request frames as need_more or as the request's own answer.
RequestFrame frame_hud_request(std::string_view received, InputEnd input = InputEnd::open,
                               ChunkCursor resume = {});

// A complete chunked request (frame from frame_hud_request) as the routes see it: the head
// as received, then the decoded body. What a webhook signature covers is that body.
std::string dechunk_request(std::string_view received, const RequestFrame& frame);

// Whether the bytes hold something and at most a first line (no line feed but possibly a
// final one): a client typing a bare request line may never send the blank line.
bool is_bare_first_line(std::string_view received);

// The same-site guard, against pages of other sites that a browser on this machine shows: it
// proves nothing about who sent a request (any client writes these headers as it likes), and
// a client that sends none of them (curl, a script) passes. False when
// - an Origin header is not this server's own origin (http://127.0.0.1:port or
//   http://localhost:port);
// - a Host header names a host other than 127.0.0.1, localhost or [::1] (any port);
// - a Sec-Fetch-Site header is other than "same-origin" or "none" ("same-site" included: a
//   page on another port), unless the request is a GET or HEAD that follows a link
//   (Sec-Fetch-Mode "navigate" and Sec-Fetch-Dest "document");
// - `method` is other than GET and HEAD and a Referer header is not on this server's own
//   origin.
// Every field of these names counts, not only the first. Header names, host names and the
// Sec-Fetch values compare without regard to case; `method` exactly.
bool passes_same_site_guard(std::string_view method, std::span<const HeaderField> headers,
                            std::uint16_t port);

// The guard without its Host half: for requests that carry a secret and may come through a
// tunnel, under a Host of the tunnel's choosing (a bearer token on /mcp).
bool passes_browser_guard(std::string_view method, std::span<const HeaderField> headers,
                          std::uint16_t port);

// Only the Origin half of the guard: for requests that proved who they are by a signature
// (a signed webhook arrives through a tunnel; its sender writes no other of these headers).
bool passes_origin_guard(std::span<const HeaderField> headers, std::uint16_t port);

// Whether the request comes from this server's own page: it carries an Origin header and
// passes the whole same-site guard. Browsers always send Origin with a POST.
bool comes_from_own_page(std::string_view method, std::span<const HeaderField> headers,
                         std::uint16_t port);

// One answer. Status and content type are static texts; the body is owned.
struct HudResponse {
  std::string_view status;        // written after "HTTP/1.1 ", e.g. "200 OK"
  std::string_view content_type;  // e.g. "application/json"
  std::string body;
  // More head lines, each "Name: value" ended by CR LF, written after the fixed ones.
  std::string extra_headers = {};
  // The connection stays open for another request (the MCP endpoint): no "Connection: close".
  bool keep_alive = false;
};

// A refusal in plain text: the status as the body too.
HudResponse plain_text_response(std::string_view status);

// The fixed head: status line, Content-Type, Content-Length (body bytes), on a 2xx answer
// the three Access-Control lines (never on a refusal), the extra headers and, unless the
// answer keeps the connection,
// "Connection: close", each ended by CR LF, then an empty line.
std::string hud_response_head(const HudResponse& response);

}  // namespace vantorell

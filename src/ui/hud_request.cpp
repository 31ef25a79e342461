#include "ui/hud_request.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/unicode.h"

namespace vantorell {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_white_space_fast(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return is_white_space(c);
}

// One past the blank line that ends the head: the first CR LF CR LF or LF LF, whichever
// starts first; npos when the head has not ended.
std::size_t head_end(std::string_view text) {
  const std::size_t crlf = text.find("\r\n\r\n");
  // Only an LF LF before the CR LF CR LF can win; searching past it would walk the whole
  // body on every read.
  const std::size_t lf = text.substr(0, crlf).find("\n\n");
  if (lf != npos) return lf + 2;
  return crlf == npos ? npos : crlf + 4;
}

// Where the body starts: right after the blank line the framer found, so a head ended by a
// bare LF LF keeps its body.
std::size_t body_start(std::string_view text) { return head_end(text); }

// The header lines: after the first line, up to the blank line (or the end of the text).
std::string_view header_lines_of(std::string_view text) {
  const std::size_t first_lf = text.find('\n');
  if (first_lf == npos) return {};
  const std::size_t start = first_lf + 1;
  const std::size_t end = head_end(text);
  if (end == npos) return text.substr(start);
  // The terminator is not part of the lines; of CR LF CR LF the last line keeps no CR.
  const std::size_t terminator = text[end - 2] == '\r' ? 4 : 2;
  const std::size_t stop = end - terminator;
  return stop > start ? text.substr(start, stop - start) : std::string_view{};
}

std::string_view trim_optional_white_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Calls visit(field) for each "Name: value" line until it returns false; lines without a
// colon are skipped.
template <typename Visit>
void for_each_header(std::string_view lines, Visit visit) {
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    std::string_view line = lines.substr(0, lf);
    lines = lf == npos ? std::string_view{} : lines.substr(lf + 1);
    const std::size_t colon = line.find(':');
    if (colon == npos) continue;
    if (!visit(HeaderField{trim_optional_white_space(line.substr(0, colon)),
                           trim_optional_white_space(line.substr(colon + 1))})) {
      return;
    }
  }
}

// Plain decimal digits; values beyond 64 bits saturate (they are far too large anyway).
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      n = std::numeric_limits<std::uint64_t>::max();
    } else {
      n = n * 10 + digit;
    }
  }
  return n;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    const std::string with_port = "http://" + std::string(host) + ":" + port_text;
    if (equals_ignoring_case(origin, with_port)) return true;
    // Browsers leave the scheme's default port out of an origin.
    if (port == 80 && equals_ignoring_case(origin, "http://" + std::string(host))) return true;
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    if (port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return equals_ignoring_case(name, "127.0.0.1") || equals_ignoring_case(name, "localhost") ||
         name == "[::1]";
}

// Method and path: the first two pieces of the first line, split at runs of White_Space.
struct FirstLine {
  std::array<std::string_view, 2> pieces = {};
  std::size_t count = 0;
};

FirstLine first_line_of(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  FirstLine first;
  std::size_t piece_start = npos;
  std::size_t pos = 0;
  while (pos < line.size() && first.count < first.pieces.size()) {
    const std::size_t at = pos;
    if (is_white_space_fast(next_code_point(line, pos))) {
      if (piece_start != npos)
        first.pieces[first.count++] = line.substr(piece_start, at - piece_start);
      piece_start = npos;
    } else if (piece_start == npos) {
      piece_start = at;
    }
  }
  if (first.count < first.pieces.size() && piece_start != npos) {
    first.pieces[first.count++] = line.substr(piece_start);
  }
  return first;
}

}  // namespace

HudRequest parse_hud_request(std::string_view text) {
  HudRequest request{"GET", "/", parse_header_fields(header_lines_of(text)), {}, {}};
  const FirstLine line = first_line_of(text);
  if (line.count > 0) request.method = line.pieces[0];
  if (line.count > 1) request.path = line.pieces[1];
  request.body = request_body(text);
  request.raw_body = request.body;
  return request;
}

HudRequest parse_received_request(std::string_view received, std::string& repaired) {
  std::string_view text = received;
  // Copied only when replacement characters must go in.
  if (!is_valid_utf8(text)) {
    repaired = decode_utf8_lossy(text);
    text = repaired;
  }
  HudRequest request = parse_hud_request(text);
  request.raw_body = request_body(received);
  return request;
}

std::string_view request_body(std::string_view text) {
  const std::size_t start = body_start(text);
  return start == npos ? std::string_view{} : text.substr(start);
}

std::vector<HeaderField> parse_header_fields(std::string_view header_lines) {
  std::vector<HeaderField> fields;
  for_each_header(header_lines, [&](HeaderField field) {
    fields.push_back(field);
    return true;
  });
  return fields;
}

std::optional<std::string_view> header_value(std::span<const HeaderField> headers,
                                             std::string_view name) {
  for (const HeaderField& field : headers) {
    if (equals_ignoring_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> query_param(std::string_view path, std::string_view name) {
  const std::size_t question = path.find('?');
  if (question == npos) return std::nullopt;
  std::string_view rest = path.substr(question + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
    if (amp == npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  constexpr std::uint64_t kMax = 9'223'372'036'854'775'807u;
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> search_query_param(std::string_view path) {
  const std::optional<std::string_view> found = query_param(path, "q");
  if (!found) return std::nullopt;
  // The value ends at a second "=" too.
  const std::string_view raw = found->substr(0, found->find('='));
  std::string value;
  value.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw.substr(i, 3) == "%20") {
      value += ' ';
      i += 2;
    } else {
      value += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return value;
}

std::optional<std::string_view> json_string_field(std::string_view body, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 3);
  needle += '"';
  needle += key;
  needle += "\":";
  const std::size_t found = body.find(needle);
  if (found == npos) return std::nullopt;
  std::size_t pos = found + needle.size();
  while (pos < body.size()) {
    std::size_t next = pos;
    if (!is_white_space_fast(next_code_point(body, next))) break;
    pos = next;
  }
  if (pos >= body.size() || body[pos] != '"') return std::nullopt;
  const std::size_t close = body.find('"', pos + 1);
  if (close == npos) return std::nullopt;
  return body.substr(pos + 1, close - pos - 1);
}

namespace {

// What the head says about the body's length.
struct BodyLength {
  std::optional<std::uint64_t> content_length;
  bool any_content_length = false;
  // A Content-Length that is not plain digits, or two that differ: the sender and a proxy
  // in between could each take a different body.
  bool conflicting_length = false;
  std::size_t transfer_encodings = 0;
  bool chunked = false;
};

// One Content-Length field: a value, or a comma-separated list of values, all plain digits.
// Folds each into `length`.
void take_content_length(std::string_view value, BodyLength& length) {
  length.any_content_length = true;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::optional<std::uint64_t> n =
        parse_content_length(trim_optional_white_space(value.substr(0, comma)));
    if (!n || (length.content_length && *length.content_length != *n)) {
      length.conflicting_length = true;
      return;
    }
    length.content_length = n;
    if (comma == npos) return;
    value.remove_prefix(comma + 1);
  }
}

BodyLength body_length_of(std::string_view header_lines) {
  BodyLength length;
  for_each_header(header_lines, [&](HeaderField field) {
    if (equals_ignoring_case(field.name, "content-length")) {
      take_content_length(field.value, length);
    } else if (equals_ignoring_case(field.name, "transfer-encoding")) {
      ++length.transfer_encodings;
      length.chunked = equals_ignoring_case(field.value, "chunked");
    }
    return true;
  });
  return length;
}

// Header lines that a lenient and a strict reader would take differently are refused: a
// line folded onto the one before (obsolete folding) and white space between a field's name
// and its colon.
bool header_lines_are_strict(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    const std::string_view line = lines.substr(0, lf);
    lines = lf == npos ? std::string_view{} : lines.substr(lf + 1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return false;
    const std::size_t colon = line.find(':');
    if (colon != npos && colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t')) {
      return false;
    }
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size on a chunk-size line (its line end removed): hexadecimal digits, then optional
// blanks and extensions after ";". Sizes beyond kMaxBodyBytes come back as one more than it.
std::optional<std::size_t> parse_chunk_size(std::string_view line) {
  std::size_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && hex_digit(line[i]) >= 0; ++i) {
    size = std::min(size * 16 + static_cast<std::size_t>(hex_digit(line[i])), kMaxBodyBytes + 1);
  }
  if (i == 0) return std::nullopt;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') return std::nullopt;
  return size;
}

// One line from `pos`: its end without the line break, and where the next line starts;
// nothing when no line feed has arrived yet.
struct Line {
  std::string_view text;
  std::size_t next = 0;
};

std::optional<Line> line_at(std::string_view bytes, std::size_t pos) {
  const std::size_t lf = bytes.find('\n', pos);
  if (lf == npos) return std::nullopt;
  std::string_view text = bytes.substr(pos, lf - pos);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return Line{text, lf + 1};
}

// Walks the chunks of a body starting at `from` (a chunk-size line); appends the data to
// `out` when given. need_more leaves the cursor at the first chunk not wholly in.
RequestFrame scan_chunks(std::string_view received, std::size_t head_bytes, ChunkCursor from,
                         InputEnd input, std::string* out) {
  RequestFrame frame{FrameState::need_more, 0, true, false, head_bytes, true, from};
  // Bytes past the framing limit are treated as not there, so a prefix and the whole input
  // reach the same verdict.
  const std::string_view bytes = received.substr(0, head_bytes + kMaxChunkedBytes);
  const auto waiting = [&](ChunkCursor at) {
    frame.chunks = at;
    if (received.size() > bytes.size()) {
      frame.state = FrameState::body_too_large;
    } else if (input != InputEnd::open) {
      frame.state = FrameState::cut_short;
    }
    return frame;
  };
  const auto refused = [&](FrameState state) {
    return RequestFrame{state, 0, true, false, head_bytes, true, {}};
  };
  ChunkCursor at = from;
  for (;;) {
    const std::optional<Line> size_line = line_at(bytes, at.next);
    if (!size_line) {
      if (bytes.size() - at.next > kMaxChunkLineBytes) return refused(FrameState::bad_request);
      return waiting(at);
    }
    if (size_line->text.size() > kMaxChunkLineBytes) return refused(FrameState::bad_request);
    const std::optional<std::size_t> size = parse_chunk_size(size_line->text);
    if (!size) return refused(FrameState::bad_request);
    if (*size > kMaxBodyBytes - at.decoded) return refused(FrameState::body_too_large);
    if (*size == 0) {
      // Trailer lines up to the blank line, all ignored; held to the head's limit.
      std::size_t pos = size_line->next;
      for (;;) {
        const std::optional<Line> trailer = line_at(bytes, pos);
        if (!trailer) {
          if (bytes.size() - size_line->next > kMaxHeadBytes) {
            return refused(FrameState::head_too_large);
          }
          return waiting(at);
        }
        if (trailer->next - size_line->next > kMaxHeadBytes) {
          return refused(FrameState::head_too_large);
        }
        if (trailer->text.empty()) {
          frame.state = FrameState::complete;
          frame.request_bytes = trailer->next;
          frame.chunks = at;
          return frame;
        }
        pos = trailer->next;
      }
    }
    const std::size_t data = size_line->next;
    if (bytes.size() < data + *size + 1) return waiting(at);
    std::size_t after = data + *size;
    if (bytes[after] == '\r') {
      if (bytes.size() < after + 2) return waiting(at);
      ++after;
    }
    if (bytes[after] != '\n') return refused(FrameState::bad_request);
    if (out != nullptr) out->append(bytes.substr(data, *size));
    at = ChunkCursor{after + 1, at.decoded + *size};
  }
}

}  // namespace

RequestFrame frame_hud_request(std::string_view received, InputEnd input, ChunkCursor resume) {
  const std::size_t end = head_end(received);
  if (end == npos) {
    if (received.size() > kMaxHeadBytes) return {FrameState::head_too_large, 0, false};
    switch (input) {
      case InputEnd::open:
        return {FrameState::need_more, 0, false, is_bare_first_line(received)};
      case InputEnd::quiet:
        if (is_bare_first_line(received)) return {FrameState::complete, received.size(), false};
        break;
      case InputEnd::closed:
        // A head without its blank line is all such a peer will ever send.
        if (!received.empty()) {
          if (!header_lines_are_strict(header_lines_of(received))) {
            return {FrameState::bad_request, 0, false};
          }
          return {FrameState::complete, received.size(), false};
        }
        break;
    }
    return {FrameState::cut_short, 0, false};
  }
  if (end > kMaxHeadBytes) return {FrameState::head_too_large, 0, true};

  // The bytes as received, before any repair: framing must not depend on how they decode.
  const std::string_view header_lines = header_lines_of(received);
  const BodyLength length = body_length_of(header_lines);
  const auto answer = [&](FrameState state, std::size_t request_bytes) {
    return RequestFrame{state, request_bytes, true, false, end};
  };
  if (length.conflicting_length || !header_lines_are_strict(header_lines)) {
    return answer(FrameState::bad_request, 0);
  }
  if (length.transfer_encodings > 0) {
    if (length.any_content_length) return answer(FrameState::bad_request, 0);
    if (length.transfer_encodings > 1 || !length.chunked) {
      return answer(FrameState::not_implemented, 0);
    }
    const ChunkCursor from = resume.next > end ? resume : ChunkCursor{end, 0};
    return scan_chunks(received, end, from, input, nullptr);
  }
  if (!length.content_length) {
    const FirstLine line = first_line_of(received);
    if (line.count == 0 || line.pieces[0] != "POST") return answer(FrameState::complete, end);
    if (received.size() > end) return answer(FrameState::length_required, 0);
    // A body without a length may still be on its way: taking the head alone now would score
    // a request that lost its body.
    if (input == InputEnd::open) return RequestFrame{FrameState::need_more, 0, true, true, end};
    return answer(FrameState::complete, end);
  }
  if (*length.content_length > kMaxBodyBytes) return answer(FrameState::body_too_large, 0);
  const std::size_t total = end + static_cast<std::size_t>(*length.content_length);
  if (received.size() >= total) return answer(FrameState::complete, total);
  if (input != InputEnd::open) return answer(FrameState::cut_short, 0);
  return answer(FrameState::need_more, total);
}

std::string dechunk_request(std::string_view received, const RequestFrame& frame) {
  std::string request(received.substr(0, frame.head_bytes));
  request.reserve(frame.head_bytes + frame.chunks.decoded);
  scan_chunks(received.substr(0, frame.request_bytes), frame.head_bytes,
              ChunkCursor{frame.head_bytes, 0}, InputEnd::closed, &request);
  return request;
}

bool is_bare_first_line(std::string_view received) {
  const std::size_t lf = received.find('\n');
  return !received.empty() && (lf == npos || lf + 1 == received.size());
}

namespace {

// The origin a Referer names: "http://host:port" before its path, query or fragment.
std::string_view referer_origin(std::string_view referer) {
  const std::size_t scheme = referer.find("://");
  if (scheme == npos) return referer;
  return referer.substr(0, referer.find_first_of("/?#", scheme + 3));
}

bool is_safe_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

struct GuardResult {
  bool passes = true;
  bool has_origin = false;
};

enum class HostCheck { checked, skipped };

// Every Origin, Host, Referer and Sec-Fetch field counts, not only the first: a second one
// must not smuggle a foreign origin past the check.
GuardResult check_same_site(std::string_view method, std::span<const HeaderField> headers,
                            std::uint16_t port, HostCheck host) {
  GuardResult result;
  bool foreign_fetch = false;
  bool navigation_mode = false, other_mode = false;
  bool document_dest = false, other_dest = false;
  for (const HeaderField& field : headers) {
    if (equals_ignoring_case(field.name, "origin")) {
      result.has_origin = true;
      result.passes = result.passes && is_own_origin(field.value, port);
    } else if (host == HostCheck::checked && equals_ignoring_case(field.name, "host")) {
      result.passes = result.passes && is_loopback_host(field.value);
    } else if (equals_ignoring_case(field.name, "sec-fetch-site")) {
      // "same-site" is another origin too: a page on another port of this machine.
      foreign_fetch = foreign_fetch || !(equals_ignoring_case(field.value, "same-origin") ||
                                         equals_ignoring_case(field.value, "none"));
    } else if (equals_ignoring_case(field.name, "sec-fetch-mode")) {
      (equals_ignoring_case(field.value, "navigate") ? navigation_mode : other_mode) = true;
    } else if (equals_ignoring_case(field.name, "sec-fetch-dest")) {
      (equals_ignoring_case(field.value, "document") ? document_dest : other_dest) = true;
    } else if (equals_ignoring_case(field.name, "referer") && !is_safe_method(method)) {
      // A link followed from another site carries that site as its Referer; only a request
      // that may change something is refused for it.
      result.passes = result.passes && is_own_origin(referer_origin(field.value), port);
    }
  }
  if (foreign_fetch) {
    // A link to the dashboard may be followed from another site; nothing else from one (no
    // frame, no script, no form).
    const bool top_level_navigation =
        is_safe_method(method) && navigation_mode && !other_mode && document_dest && !other_dest;
    result.passes = result.passes && top_level_navigation;
  }
  return result;
}

}  // namespace

bool passes_same_site_guard(std::string_view method, std::span<const HeaderField> headers,
                            std::uint16_t port) {
  return check_same_site(method, headers, port, HostCheck::checked).passes;
}

bool passes_browser_guard(std::string_view method, std::span<const HeaderField> headers,
                          std::uint16_t port) {
  return check_same_site(method, headers, port, HostCheck::skipped).passes;
}

bool passes_origin_guard(std::span<const HeaderField> headers, std::uint16_t port) {
  GuardResult result;
  for (const HeaderField& field : headers) {
    if (equals_ignoring_case(field.name, "origin")) {
      result.passes = result.passes && is_own_origin(field.value, port);
    }
  }
  return result.passes;
}

bool comes_from_own_page(std::string_view method, std::span<const HeaderField> headers,
                         std::uint16_t port) {
  const GuardResult result = check_same_site(method, headers, port, HostCheck::checked);
  return result.has_origin && result.passes;
}

HudResponse plain_text_response(std::string_view status) {
  return {status, "text/plain", std::string(status)};
}

std::string hud_response_head(const HudResponse& response) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += response.status;
  head += "\r\nContent-Type: ";
  head += response.content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(response.body.size());
  head += "\r\n";
  // A refusal tells another site's script nothing, not even why it was refused.
  if (response.status.starts_with('2')) {
    head +=
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n";
  }
  head += response.extra_headers;
  if (!response.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace vantorell

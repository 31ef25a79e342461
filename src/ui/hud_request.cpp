#include "ui/hud_request.h"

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

// Where the body starts: after the first CR LF CR LF only, even when a bare LF LF ended the
// head, so such a request has an empty body.
std::size_t body_start(std::string_view text) {
  const std::size_t blank = text.find("\r\n\r\n");
  return blank == npos ? npos : blank + 4;
}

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

}  // namespace

HudRequest parse_hud_request(std::string_view text) {
  HudRequest request{"GET", "/", parse_header_fields(header_lines_of(text)), {}, {}};

  const std::string_view line = text.substr(0, text.find('\n'));
  std::array<std::string_view, 2> pieces;
  std::size_t count = 0;
  std::size_t piece_start = npos;
  std::size_t pos = 0;
  while (pos < line.size() && count < pieces.size()) {
    const std::size_t at = pos;
    if (is_white_space_fast(next_code_point(line, pos))) {
      if (piece_start != npos) pieces[count++] = line.substr(piece_start, at - piece_start);
      piece_start = npos;
    } else if (piece_start == npos) {
      piece_start = at;
    }
  }
  if (count < pieces.size() && piece_start != npos) pieces[count++] = line.substr(piece_start);
  if (count > 0) request.method = pieces[0];
  if (count > 1) request.path = pieces[1];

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

std::optional<std::string> search_query_param(std::string_view path) {
  const std::size_t question = path.find('?');
  if (question == npos) return std::nullopt;
  std::string_view rest = path.substr(question + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != npos && piece.substr(0, eq) == "q") {
      const std::string_view raw = piece.substr(eq + 1, piece.find('=', eq + 1) - (eq + 1));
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
    if (amp == npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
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

RequestFrame frame_hud_request(std::string_view received, InputEnd input) {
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
        if (!received.empty()) return {FrameState::complete, received.size(), false};
        break;
    }
    return {FrameState::cut_short, 0, false};
  }
  if (end > kMaxHeadBytes) return {FrameState::head_too_large, 0, true};

  // The bytes as received, before any repair: framing must not depend on how they decode.
  std::optional<std::uint64_t> content_length;
  for_each_header(header_lines_of(received), [&](HeaderField field) {
    if (!equals_ignoring_case(field.name, "content-length")) return true;
    content_length = parse_content_length(field.value);
    return !content_length;
  });
  if (!content_length) return {FrameState::complete, received.size(), true};
  if (*content_length > kMaxBodyBytes) return {FrameState::body_too_large, 0, true};
  const std::size_t total = end + static_cast<std::size_t>(*content_length);
  if (received.size() >= total) return {FrameState::complete, total, true};
  if (input != InputEnd::open) return {FrameState::cut_short, 0, true};
  return {FrameState::need_more, total, true};
}

bool is_bare_first_line(std::string_view received) {
  const std::size_t lf = received.find('\n');
  return !received.empty() && (lf == npos || lf + 1 == received.size());
}

namespace {

struct GuardResult {
  bool passes = true;
  bool has_origin = false;
};

// Every Origin and Host field counts, not only the first: a second one must not smuggle a
// foreign origin past the check.
GuardResult check_same_site(std::span<const HeaderField> headers, std::uint16_t port,
                            bool check_host) {
  GuardResult result;
  for (const HeaderField& field : headers) {
    if (equals_ignoring_case(field.name, "origin")) {
      result.has_origin = true;
      result.passes = result.passes && is_own_origin(field.value, port);
    } else if (check_host && equals_ignoring_case(field.name, "host")) {
      result.passes = result.passes && is_loopback_host(field.value);
    }
  }
  return result;
}

}  // namespace

bool passes_same_site_guard(std::span<const HeaderField> headers, std::uint16_t port) {
  return check_same_site(headers, port, true).passes;
}

bool passes_origin_guard(std::span<const HeaderField> headers, std::uint16_t port) {
  return check_same_site(headers, port, false).passes;
}

bool comes_from_own_page(std::span<const HeaderField> headers, std::uint16_t port) {
  const GuardResult result = check_same_site(headers, port, true);
  return result.has_origin && result.passes;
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
  head +=
      "\r\nAccess-Control-Allow-Origin: *"
      "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
      "\r\nAccess-Control-Allow-Headers: Content-Type"
      "\r\nConnection: close\r\n\r\n";
  return head;
}

}  // namespace vantorell

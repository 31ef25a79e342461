// The dashboard's request parser and the helpers the routes apply to a request's parts,
// on arbitrary received bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ui/hud_request.h"

namespace {

// Whether `part` is a view into `whole` (the parser returns views, never copies), or one of
// the parser's static defaults.
bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  const auto* begin = whole.data();
  const auto* end = whole.data() + whole.size();
  return std::less_equal<const char*>{}(begin, part.data()) &&
         std::less_equal<const char*>{}(part.data() + part.size(), end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const HudRequest request = parse_hud_request(text);
  for (const HeaderField& field : request.headers) {
    FUZZ_CHECK(inside(field.name, text));
    FUZZ_CHECK(inside(field.value, text));
    // A field is one line, trimmed: no line feed inside, no blank at either end of the name.
    FUZZ_CHECK(field.name.find('\n') == std::string_view::npos);
    FUZZ_CHECK(field.value.find('\n') == std::string_view::npos);
    FUZZ_CHECK(!field.name.starts_with(' ') && !field.name.ends_with(' '));
    // Fields come from the head, never from the body.
    FUZZ_CHECK(request.body.empty() ||
               std::less_equal<const char*>{}(field.value.data() + field.value.size(),
                                              request.body.data()));
  }
  FUZZ_CHECK(inside(request.body, text));
  FUZZ_CHECK(request.body == request_body(text));

  (void)search_query_param(request.path);
  (void)search_query_param(text);
  for (const std::string_view key : {"domain", "name", "q", ""}) {
    if (const auto value = json_string_field(request.body, key)) {
      FUZZ_CHECK(inside(*value, request.body));
    }
  }
  if (const auto value = header_value(request.headers, "content-length")) {
    FUZZ_CHECK(inside(*value, text));
  }

  const RequestFrame frame = frame_hud_request(text);
  FUZZ_CHECK(frame.state != FrameState::cut_short);
  if (frame.state == FrameState::complete) {
    FUZZ_CHECK(frame.head_complete);
    FUZZ_CHECK(frame.request_bytes <= text.size());
    // The request's own bytes frame as the same request.
    const RequestFrame again = frame_hud_request(text.substr(0, frame.request_bytes));
    FUZZ_CHECK(again.state == FrameState::complete);
    FUZZ_CHECK(again.request_bytes == frame.request_bytes);
  }
  if (frame.state == FrameState::head_too_large || frame.state == FrameState::body_too_large) {
    FUZZ_CHECK(frame.request_bytes == 0);
  }
  FUZZ_CHECK(!frame.complete_when_quiet || frame.state == FrameState::need_more);

  // The same bytes once no more will come: the framer always decides, and only a request
  // still waiting for bytes can come out differently.
  const RequestFrame quiet = frame_hud_request(text, InputEnd::quiet);
  const RequestFrame closed = frame_hud_request(text, InputEnd::closed);
  for (const RequestFrame& ended : {quiet, closed}) {
    FUZZ_CHECK(ended.state != FrameState::need_more);
    FUZZ_CHECK(ended.head_complete == frame.head_complete);
    FUZZ_CHECK(!ended.complete_when_quiet);
    if (frame.state != FrameState::need_more) {
      FUZZ_CHECK(ended.state == frame.state);
      FUZZ_CHECK(ended.request_bytes == frame.request_bytes);
    } else if (ended.state == FrameState::complete) {
      // What arrived is answered as it is: a head without its blank line, or a POST head that
      // gives no body length and after which nothing came.
      FUZZ_CHECK(!frame.head_complete || frame.complete_when_quiet);
      FUZZ_CHECK(ended.request_bytes == text.size() && !text.empty());
    } else {
      // Cut short, or a malformed line already seen in the part of the head that came.
      FUZZ_CHECK(ended.state == FrameState::cut_short || ended.state == FrameState::bad_request);
      FUZZ_CHECK(ended.request_bytes == 0);
    }
  }
  // A quiet moment completes exactly the bare request lines and the POST heads without a body
  // length; closing completes at least those.
  FUZZ_CHECK(frame.complete_when_quiet ==
             (frame.state == FrameState::need_more && quiet.state == FrameState::complete));
  FUZZ_CHECK(!frame.complete_when_quiet || frame.head_complete || is_bare_first_line(text));
  FUZZ_CHECK(
      (quiet.state == FrameState::complete) ==
      (frame.state == FrameState::complete ||
       (frame.state == FrameState::need_more && !frame.head_complete && is_bare_first_line(text)) ||
       frame.complete_when_quiet));
  FUZZ_CHECK(quiet.state != FrameState::complete || closed.state == FrameState::complete);

  // A chunked body: decoded within the limit, and framed the same however the bytes are
  // split into reads, with or without the cursor of an earlier read.
  if (frame.chunked) {
    FUZZ_CHECK(frame.head_complete);
    if (frame.state == FrameState::complete) {
      const std::string request = dechunk_request(text, frame);
      FUZZ_CHECK(request.size() - frame.head_bytes == frame.chunks.decoded);
      FUZZ_CHECK(frame.chunks.decoded <= kMaxBodyBytes);
      FUZZ_CHECK(request.compare(0, frame.head_bytes, text.substr(0, frame.head_bytes)) == 0);
    }
    for (const std::size_t cut : {size / 2, size / 3, size - size / 4}) {
      const RequestFrame early = frame_hud_request(text.substr(0, cut));
      FUZZ_CHECK(early.state == FrameState::need_more || early.state == frame.state);
      if (early.state == frame.state) FUZZ_CHECK(early.request_bytes == frame.request_bytes);
      if (early.state == FrameState::need_more && early.head_complete) {
        const RequestFrame resumed = frame_hud_request(text, InputEnd::open, early.chunks);
        FUZZ_CHECK(resumed.state == frame.state);
        FUZZ_CHECK(resumed.request_bytes == frame.request_bytes);
        FUZZ_CHECK(resumed.chunks.next == frame.chunks.next);
        FUZZ_CHECK(resumed.chunks.decoded == frame.chunks.decoded);
      }
    }
  }

  // The port comes from the input's length so that both own-origin and foreign-origin
  // outcomes are reachable without spending input bytes on it.
  for (const std::uint16_t port : {std::uint16_t{8181}, static_cast<std::uint16_t>(size)}) {
    const bool same_site = passes_same_site_guard(request.method, request.headers, port);
    const bool browser = passes_browser_guard(request.method, request.headers, port);
    const bool origin = passes_origin_guard(request.headers, port);
    const bool own_page = comes_from_own_page(request.method, request.headers, port);
    // Each half is part of the whole guard: the browser half holds the origin half.
    FUZZ_CHECK(!same_site || browser);
    FUZZ_CHECK(!browser || origin);
    FUZZ_CHECK(!own_page || same_site);
  }
  return 0;
}

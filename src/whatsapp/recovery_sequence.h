// Recovery sent on WhatsApp, the pure part: the merchant's sequence of template messages
// (parsed from --sequence), the quiet hours they wait out (India time), the retry schedule,
// the checkout's own discount code, the template message's body and which step an order is
// credited to. No I/O and no clock: the caller passes the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cart_interceptor/checkout_lifecycle.h"
#include "json/json_writer.h"

namespace vantorell {

// One step: a template sent `delay_seconds` after the checkout was abandoned, carrying the
// checkout's discount code when `discount`.
struct SequenceStep {
  std::int64_t delay_seconds = 0;
  std::string template_name;
  bool discount = false;

  friend bool operator==(const SequenceStep&, const SequenceStep&) = default;
};

inline constexpr std::size_t kMaxSequenceSteps = 10;

// "DELAY:TEMPLATE[:discount]" joined by commas, e.g. "1h:cart_reminder,24h:cart_offer:discount".
// DELAY is a whole number and a unit (s, m, h, d), above zero, each step's later than the one
// before; TEMPLATE a name as Meta keeps it (lower-case letters, digits, underscores; at most
// 512). At most kMaxSequenceSteps. The steps, or the problem in words.
std::variant<std::vector<SequenceStep>, std::string> parse_sequence(std::string_view text);

// Hours of the day in India (UTC+05:30) in which nothing is sent: from `start` up to `end`
// (21-9: from 21:00 to 09:00), across midnight when start > end.
struct QuietHours {
  int start = 21;
  int end = 9;

  friend bool operator==(const QuietHours&, const QuietHours&) = default;
};

// "HH-HH" (0 to 23, the two different), or "none": no quiet hours (nothing). The hours, or the
// problem in words.
std::variant<std::optional<QuietHours>, std::string> parse_quiet_hours(std::string_view text);

// India's offset from UTC, which has had no daylight saving since 1945.
inline constexpr std::int64_t kIndiaOffsetSeconds = 5 * 3600 + 30 * 60;

// The first moment at or after `now` (Unix seconds) outside the quiet hours: `now` itself when
// it is outside them (or there are none), else the hour they end, India time.
std::int64_t first_sending_time(std::int64_t now, const std::optional<QuietHours>& quiet);

// Sending is tried at most this many times; the waits between tries double from `base`.
inline constexpr int kMaxSendAttempts = 5;
// The wait after the `attempts`-th failed try (1 for the first): base, 2·base, 4·base...
std::int64_t retry_delay_ms(int attempts, std::int64_t base_ms);

// A code a buyer can read aloud and type: "RCV-" and six of 2-9 and A-Z without I, L, O
// (no 0/O or 1/I/L to confuse). `random_below(n)` gives a uniform number below n.
std::string readable_discount_code(const std::function<std::uint32_t(std::uint32_t)>& random_below);
// The same from the system's random source.
std::string readable_discount_code();

// Whether a recovery may be sent to the checkout's buyer: they agreed to marketing at the row's
// phone (the consent is the phone's, see CheckoutFacts) and it is one WhatsApp can reach. The
// phone's digits as WhatsApp wants them (no "+"), the form opt-outs are kept under too, else
// nothing (the checkout keeps its click-to-chat draft).
std::optional<std::string> sendable_phone(const CheckoutRow& row);

// The buyer's first name as a template greets them: the first word of the name, less control
// characters; "there" without one.
std::string greeting_name(std::string_view customer_name);

// The template message as the Cloud API takes it (POST /{phone-number-id}/messages):
// {"messaging_product":"whatsapp","to":DIGITS,"type":"template","template":{"name":…,
//  "language":{"code":…},"components":[{"type":"body","parameters":[first name, link, and the
//  code when given, each {"type":"text","text":…}]}]}}
struct TemplateMessage {
  std::string to;  // digits, no "+"
  std::string template_name;
  std::string language;
  std::string first_name;
  std::string link;
  std::optional<std::string> code;
};
Json template_message_body(const TemplateMessage& message);

// What an order completing a checkout is credited to, among the checkout's steps that were
// sent: the step that carried a code the order used, else the last step sent at or before the
// completion. Steps are given as (step number, code carried or empty, sent at).
struct SentStep {
  int step = 0;
  std::string code;
  std::int64_t sent_at = 0;
};
std::optional<int> credited_step(const std::vector<SentStep>& sent,
                                 const std::vector<std::string>& order_codes,
                                 std::optional<std::int64_t> completed_at);

}  // namespace vantorell

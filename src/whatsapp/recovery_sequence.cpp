/*
 * Holds the rules for a timed series of cart reminders: reading the configured steps and quiet
 * hours, choosing when to send or retry, building the message and its discount code, and crediting
 * an order to the step that brought it back. The functions keep no shared state and do no sending;
 * times and lists come in as arguments. The two parsers return either the parsed value or an error
 * text to show, so callers must check which one the variant holds.
 */
#include "whatsapp/recovery_sequence.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

#include "base/duration_text.h"
#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

// The result is a view into the given text, which must outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The limit of nine characters keeps the value below a billion. from_chars stops at the first
// character it cannot use, so the end check is what refuses "12x".
std::optional<std::int64_t> whole_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_template_name(std::string_view name) {
  return !name.empty() && name.size() <= 512 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<int> hour_of(std::string_view text) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  const std::optional<std::int64_t> hour = whole_number(text);
  if (!hour || *hour > 23) return std::nullopt;
  return static_cast<int>(*hour);
}

// Division rounding towards negative infinity, for times before 1970 too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates towards zero: -1 / 86400 is 0 with remainder -1, and the subtraction
  // makes it -1, the day before 1970 began.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// 31 symbols, without 0, 1, I, L and O, which are easily mistaken for one another when a code is
// read or typed.
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

}  // namespace

// Steps are separated by commas, and the first bad one ends the parse with a message naming its
// position. For example, "1h:cart_a,1d:cart_b:discount" gives delays of 3600 and 86400 seconds,
// the second with a discount.
std::variant<std::vector<SequenceStep>, std::string> parse_sequence(std::string_view text) {
  std::vector<SequenceStep> steps;
  if (trimmed(text).empty()) return std::string("the sequence is empty");
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing comma yields one last empty item, which is
  // refused rather than ignored. Without a comma, start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    const std::string number = "step " + std::to_string(steps.size() + 1);
    // Tested before the item is parsed, so an item beyond the limit gets this message even when it
    // is malformed.
    if (steps.size() == kMaxSequenceSteps) {
      return "at most " + std::to_string(kMaxSequenceSteps) + " steps";
    }
    const std::size_t first_colon = item.find(':');
    if (first_colon == std::string_view::npos) {
      return number + " '" + std::string(item) + "': expected DELAY:TEMPLATE[:discount]";
    }
    SequenceStep step;
    const std::optional<std::int64_t> delay = duration_seconds(item.substr(0, first_colon), true, 366 * 86400);
    if (!delay) {
      return number + " '" + std::string(item) +
             "': the delay must be a whole number above zero and s, m, h or d (90s, 10m, 1h, 3d)";
    }
    step.delay_seconds = *delay;
    std::string_view rest = item.substr(first_colon + 1);
    const std::size_t second_colon = rest.find(':');
    if (second_colon != std::string_view::npos) {
      // Everything after the second colon is compared, so "1h:a:discount:x" is refused too.
      if (rest.substr(second_colon + 1) != "discount") {
        return number + " '" + std::string(item) + "': only ':discount' may follow the template";
      }
      step.discount = true;
      rest = rest.substr(0, second_colon);
    }
    if (!is_template_name(rest)) {
      return number + " '" + std::string(item) +
             "': a template name is lower-case letters, digits and underscores";
    }
    step.template_name = std::string(rest);
    // Compared in seconds, not as written: "60m:a,1h:b" is refused because both delays are 3600.
    // Later steps can therefore rely on strictly rising delays.
    if (!steps.empty() && step.delay_seconds <= steps.back().delay_seconds) {
      return number + " '" + std::string(item) + "': each step must come later than the one before";
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// An empty optional means that no quiet hours are wanted, while a string means the text was
// refused. "none" must match exactly, without blanks or capitals.
std::variant<std::optional<QuietHours>, std::string> parse_quiet_hours(std::string_view text) {
  if (text == "none") return std::optional<QuietHours>();
  const std::size_t dash = text.find('-');
  const std::optional<int> start =
      dash == std::string_view::npos ? std::nullopt : hour_of(text.substr(0, dash));
  const std::optional<int> end =
      dash == std::string_view::npos ? std::nullopt : hour_of(text.substr(dash + 1));
  if (!start || !end) {
    return "'" + std::string(text) + "': expected HH-HH (hours 0 to 23, India time) or none";
  }
  // Equal hours would take the across-midnight branch of first_sending_time, where no second of
  // the day counts as open.
  if (*start == *end) return "'" + std::string(text) + "': the two hours must differ";
  return std::optional<QuietHours>(QuietHours{.start = *start, .end = *end});
}

// Returns `now` when sending is allowed, else the moment the quiet period ends. The start hour is
// quiet and the end hour is open. With quiet hours 21 to 9, 22:00 India time waits until 09:00 the
// next day, and 08:00 until 09:00 the same day. The shift to local time is undone on return.
std::int64_t first_sending_time(std::int64_t now, const std::optional<QuietHours>& quiet) {
  if (!quiet) return now;
  const std::int64_t local = now + kIndiaOffsetSeconds;
  const std::int64_t day_start = floor_div(local, 86400) * 86400;
  const std::int64_t second_of_day = local - day_start;
  const std::int64_t start = quiet->start * 3600LL;
  const std::int64_t end = quiet->end * 3600LL;
  std::int64_t resume_local = 0;
  if (start < end) {
    if (second_of_day < start || second_of_day >= end) return now;
    resume_local = day_start + end;
  } else {
    // Across midnight: quiet from start to the end of the day, and from midnight to end.
    if (second_of_day >= end && second_of_day < start) return now;
    resume_local = second_of_day >= start ? day_start + 86400 + end : day_start + end;
  }
  return resume_local - kIndiaOffsetSeconds;
}

// The first attempt waits base_ms and each further one doubles it: attempt 4 waits 8 times the
// base. Doubling stops at 30, and the base is capped at 2^32 - 1, so the shifted result stays
// below 2^62 and cannot overflow.
std::int64_t retry_delay_ms(int attempts, std::int64_t base_ms) {
  const int doublings = std::clamp(attempts - 1, 0, 30);
  const std::int64_t cap = std::numeric_limits<std::int64_t>::max() >> 31;
  return std::min(base_ms, cap) << doublings;
}

// `random_below(n)` must return a value below n, as it indexes the alphabet directly. Passing the
// source in lets a caller make the code predictable.
std::string readable_discount_code(
    const std::function<std::uint32_t(std::uint32_t)>& random_below) {
  std::string code = "RCV-";
  for (int i = 0; i < 6; ++i) {
    code += kCodeAlphabet[random_below(static_cast<std::uint32_t>(kCodeAlphabet.size()))];
  }
  return code;
}

std::string readable_discount_code() {
  std::random_device device;
  return readable_discount_code([&device](std::uint32_t n) {
    // The distribution includes its upper bound, hence n - 1.
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(device);
  });
}

std::optional<std::string> sendable_phone(const CheckoutRow& row) {
  // Consent comes first: without it no number is returned, however valid the phone.
  if (!row.marketing_consent) return std::nullopt;
  return whatsapp_digits(row.phone);
}

std::string greeting_name(std::string_view customer_name) {
  // `name` and `first` are views into this string, so it must stay a named local until the result
  // is copied.
  const std::string clean = without_control_characters(customer_name);
  const std::string_view name = trimmed(clean);
  const std::string_view first = name.substr(0, std::min(name.find(' '), name.size()));
  return first.empty() ? std::string("there") : std::string(first);
}

// Body parameters fill the template's placeholders by position: first name, link, then the code if
// there is one. The named template must expect that same number, so one with a discount needs
// three.
Json template_message_body(const TemplateMessage& message) {
  Json parameters = Json::array();
  const auto text = [&parameters](const std::string& value) {
    parameters.push_back(Json{{"type", "text"}, {"text", value}});
  };
  text(message.first_name);
  text(message.link);
  if (message.code) text(*message.code);
  return Json{
      {"messaging_product", "whatsapp"},
      {"to", message.to},
      {"type", "template"},
      {"template",
       {{"name", message.template_name},
        {"language", {{"code", message.language}}},
        {"components", Json::array({Json{{"type", "body"}, {"parameters", parameters}}})}}}};
}

// Tries three answers in turn: the last step sent by the completion time whose code the order
// used, then any step with a used code, then the last step sent by that time. Nothing is returned
// when no step qualifies, as with an empty `sent`.
std::optional<int> credited_step(const std::vector<SentStep>& sent,
                                 const std::vector<std::string>& order_codes,
                                 std::optional<std::int64_t> completed_at) {
  // Shopify keeps codes as typed but matches them without regard to case.
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             const auto lower = [](char c) {
               return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
             };
             return lower(x) == lower(y);
           });
  };
  const auto carried_used_code = [&](const SentStep& step) {
    // A step without a code must not match an empty string among the order's codes.
    return !step.code.empty() &&
           std::any_of(order_codes.begin(), order_codes.end(),
                       [&](const std::string& c) { return same(c, step.code); });
  };
  // The code is the checkout's, reused by its later steps: the last of them sent before the
  // order brought it back.
  const auto last_sent = [&](const auto& counts) {
    std::optional<int> last;
    std::int64_t last_at = std::numeric_limits<std::int64_t>::min();
    for (const SentStep& step : sent) {
      if (!counts(step) || (completed_at && step.sent_at > *completed_at)) continue;
      // Compares times rather than trusting the list's order; on a tie the later entry wins.
      if (step.sent_at >= last_at) {
        last = step.step;
        last_at = step.sent_at;
      }
    }
    return last;
  };
  if (std::optional<int> by_code = last_sent(carried_used_code)) return by_code;
  // Reached when each step with a used code is stamped after the completion time. The code is
  // still stronger evidence than timing, so the first such step is credited.
  for (const SentStep& step : sent) {
    if (carried_used_code(step)) return step.step;
  }
  return last_sent([](const SentStep&) { return true; });
}

}  // namespace vantorell

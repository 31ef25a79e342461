// The pure side of sending on WhatsApp: the sequence and quiet hours as the merchant writes
// them, the hours a step waits for, the retry schedule, the codes, the message body and the
// step an order is credited to.
#include "whatsapp/recovery_sequence.h"

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell {
namespace {

// Accepted texts are compared as whole lists of steps, refused ones by the exact problem text, so
// rewording a message in parse_sequence fails this test.
TEST(Sequence, StepsAreReadOrRefusedWithTheirProblem) {
  using Steps = std::vector<SequenceStep>;
  // parse_sequence returns either the steps or a problem text. std::get throws when the variant
  // holds the text, so a wrongly refused sequence fails the test instead of being compared as an
  // empty list.
  const auto steps = [](std::string_view text) { return std::get<Steps>(parse_sequence(text)); };
  // Delays come out in seconds: 24h is 24 * 3600 = 86400 and 72h is 259200. The last field is true
  // where the step ends in ':discount'.
  EXPECT_EQ(steps("1h:cart_reminder,24h:cart_offer:discount,72h:cart_last_call:discount"),
            (Steps{{3600, "cart_reminder", false},
                   {86400, "cart_offer", true},
                   {259200, "cart_last_call", true}}));
  // Spaces around a step are dropped before it is read, and a template name may hold digits after
  // its first letter.
  EXPECT_EQ(steps(" 90s:a , 10m:b2_c "), (Steps{{90, "a", false}, {600, "b2_c", false}}));
  EXPECT_EQ(steps("3d:x"), (Steps{{259200, "x", false}}));

  struct Row {
    std::string text;
    std::string problem;
  };
  // Steps are counted from 1 in the problem text, and a trailing comma leaves an empty step 2 that
  // is refused. 400d is well formed yet refused with the same words as a bad unit, so a delay has
  // an upper limit too. Equal delays are refused because a step must come strictly later than the
  // one before. Eleven steps break the limit of ten, a problem of the whole text that names no
  // step.
  const std::vector<Row> rows = {
      {"", "the sequence is empty"},
      {"1h", "step 1 '1h': expected DELAY:TEMPLATE[:discount]"},
      {"1h:a,", "step 2 '': expected DELAY:TEMPLATE[:discount]"},
      {"0s:a",
       "step 1 '0s:a': the delay must be a whole number above zero and s, m, h or d "
       "(90s, 10m, 1h, 3d)"},
      {"1w:a",
       "step 1 '1w:a': the delay must be a whole number above zero and s, m, h or d "
       "(90s, 10m, 1h, 3d)"},
      {"-1h:a",
       "step 1 '-1h:a': the delay must be a whole number above zero and s, m, h or d "
       "(90s, 10m, 1h, 3d)"},
      {"400d:a",
       "step 1 '400d:a': the delay must be a whole number above zero and s, m, h or d "
       "(90s, 10m, 1h, 3d)"},
      {"1h:", "step 1 '1h:': a template name is lower-case letters, digits and underscores"},
      {"1h:Cart",
       "step 1 '1h:Cart': a template name is lower-case letters, digits and underscores"},
      {"1h:a:Discount", "step 1 '1h:a:Discount': only ':discount' may follow the template"},
      {"1h:a,1h:b", "step 2 '1h:b': each step must come later than the one before"},
      {"1s:a,2s:a,3s:a,4s:a,5s:a,6s:a,7s:a,8s:a,9s:a,10s:a,11s:a", "at most 10 steps"},
  };
  for (const Row& row : rows) {
    const auto parsed = parse_sequence(row.text);
    // ASSERT ends the test here, since the std::get below would throw on a sequence that was
    // accepted.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << row.text;
    EXPECT_EQ(std::get<std::string>(parsed), row.problem) << row.text;
  }
}

TEST(QuietHours, ReadOrRefused) {
  using Quiet = std::optional<QuietHours>;
  EXPECT_EQ(std::get<Quiet>(parse_quiet_hours("21-9")), (QuietHours{21, 9}));
  // An hour may have a leading zero, but three digits, as in '021-9' below, are refused.
  EXPECT_EQ(std::get<Quiet>(parse_quiet_hours("0-06")), (QuietHours{0, 6}));
  // 'none' is a successful reading that holds no quiet hours. It differs from a refusal, which
  // puts a text in the variant.
  EXPECT_EQ(std::get<Quiet>(parse_quiet_hours("none")), std::nullopt);
  // In turn: nothing, no second hour, an empty second hour, an hour past 23, a third part,
  // letters, equal hours, a negative hour and three digits.
  for (const char* bad : {"", "21", "21-", "24-9", "21-9-3", "a-b", "9-9", "-1-9", "021-9"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_quiet_hours(bad))) << bad;
  }
  EXPECT_EQ(std::get<std::string>(parse_quiet_hours("9-9")), "'9-9': the two hours must differ");
}

TEST(QuietHours, AStepDueInsideThemWaitsForTheirEndInIndia) {
  // 2027-01-01 00:00 in India.
  constexpr std::int64_t kMidnight = 1798741800;
  // Quiet hours are read on India's clock, five and a half hours ahead of UTC, so kMidnight is
  // 18:30 UTC on the day before. Working in UTC hours would shift the rows below.
  constexpr std::int64_t kHour = 3600;
  struct Row {
    std::int64_t at;  // seconds after midnight, India time
    std::optional<QuietHours> quiet;
    // Also counted from kMidnight, so it may pass 24 hours: 33 * kHour is nine in the morning of
    // the next day.
    std::int64_t sent;
  };
  // The first quiet hour belongs to the quiet time and the last does not: with 21-9 a step due at
  // 20:59:59 goes at once, one due at 21:00 waits twelve hours, and one due at 9:00 goes at once.
  // When the first hour is the larger, the span crosses midnight, so the end is tomorrow for 23:59
  // but today for 3:00.
  const std::vector<Row> rows = {
      {20 * kHour + 3599, QuietHours{21, 9}, 20 * kHour + 3599},
      {21 * kHour, QuietHours{21, 9}, 33 * kHour},  // next morning at nine
      {23 * kHour + 59 * 60, QuietHours{21, 9}, 33 * kHour},
      {3 * kHour, QuietHours{21, 9}, 9 * kHour},  // after midnight: this morning
      {9 * kHour, QuietHours{21, 9}, 9 * kHour},
      {14 * kHour, QuietHours{13, 15}, 15 * kHour},  // within one day
      {15 * kHour, QuietHours{13, 15}, 15 * kHour},
      {12 * kHour, QuietHours{13, 15}, 12 * kHour},
      {22 * kHour, std::nullopt, 22 * kHour},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(first_sending_time(kMidnight + row.at, row.quiet) - kMidnight, row.sent) << row.at;
  }
}

// Attempts count from 1 and the wait is the base times 2 to the power of attempt - 1: attempt 4
// gives 30'000 * 8 = 240'000. A base of zero stays zero at the third attempt.
TEST(Retry, WaitsDoubleFromTheBase) {
  EXPECT_EQ(retry_delay_ms(1, 30'000), 30'000);
  EXPECT_EQ(retry_delay_ms(2, 30'000), 60'000);
  EXPECT_EQ(retry_delay_ms(4, 30'000), 240'000);
  EXPECT_EQ(retry_delay_ms(3, 0), 0);
}

TEST(DiscountCode, ReadableAndDrawnFromTheAlphabet) {
  std::uint32_t next = 0;
  // The picker is given the alphabet's size and returns an index below it. Counting up from 0
  // takes the first six symbols in order, which shows one draw for each character and an alphabet
  // that begins with 2.
  EXPECT_EQ(readable_discount_code([&](std::uint32_t n) { return next++ % n; }), "RCV-234567");
  EXPECT_EQ(readable_discount_code([](std::uint32_t n) { return n - 1; }), "RCV-ZZZZZZ");
  // 31 symbols, without 0, 1, I, L and O, which are easily misread. regex_match needs the whole
  // code to fit, so extra characters fail as well.
  const std::regex shape("RCV-[2-9A-HJKMNP-Z]{6}");
  for (int i = 0; i < 50; ++i) {
    const std::string code = readable_discount_code();
    EXPECT_TRUE(std::regex_match(code, shape)) << code;
  }
}

TEST(Recipient, OnlyAConsentingBuyerWhatsAppCanReach) {
  CheckoutRow row;
  row.phone = "098765 43210";
  // The phone is good here, so the refusal comes from consent, which a fresh row does not have.
  EXPECT_EQ(sendable_phone(row), std::nullopt);
  row.marketing_consent = true;
  // The space and the leading 0 are dropped and 91 is put in front: 098765 43210 becomes
  // 919876543210.
  EXPECT_EQ(sendable_phone(row), "919876543210");
  row.phone = "12345";
  EXPECT_EQ(sendable_phone(row), std::nullopt);

  EXPECT_EQ(greeting_name("  Asha Verma"), "Asha");
  // A line break inside the name is removed and does not end the first word, so the result is Ravi
  // and not Ra.
  EXPECT_EQ(greeting_name("Ra\nvi Kumar"), "Ravi");
  EXPECT_EQ(greeting_name(""), "there");
}

TEST(TemplateMessage, TheBodyMetaTakes) {
  TemplateMessage message{.to = "919876543210",
                          .template_name = "cart_offer",
                          .language = "en",
                          .first_name = "Asha",
                          .link = "https://shop.example/r?discount=RCV-7K2Q9M",
                          .code = "RCV-7K2Q9M"};
  // The whole body is compared as text, with the keys of each object in alphabetical order. The
  // parameters are an array, so their order matters: first name, link, then code.
  EXPECT_EQ(template_message_body(message).dump(),
            R"({"messaging_product":"whatsapp","template":{"components":[{"parameters":[)"
            R"({"text":"Asha","type":"text"},)"
            R"({"text":"https://shop.example/r?discount=RCV-7K2Q9M","type":"text"},)"
            R"({"text":"RCV-7K2Q9M","type":"text"}],"type":"body"}],"language":{"code":"en"},)"
            R"("name":"cart_offer"},"to":"919876543210","type":"template"})");
  // With no code the third parameter is left out altogether, not sent empty, so the name and the
  // link remain.
  message.code.reset();
  EXPECT_EQ(template_message_body(message)["template"]["components"][0]["parameters"].size(), 2u);
}

TEST(Credit, ByTheCodeUsedElseTheLastStepSentBeforeTheOrder) {
  // Each entry is the step's number, its code and the time it was sent. Steps 2 and 3 share a
  // code, so the code alone cannot tell which of them to credit.
  const std::vector<SentStep> sent = {{1, "", 100}, {2, "RCV-7K2Q9M", 200}, {3, "RCV-7K2Q9M", 300}};
  struct Row {
    std::vector<std::string> codes;
    std::optional<std::int64_t> completed_at;
    std::optional<int> step;
  };
  // A known code is tried first, then the time. SAVE10 belongs to no step, so the order at 250
  // goes to step 2, the last one sent by then. An order at 50 precedes every step and is credited
  // to none, while an order without a time goes to the last step sent.
  const std::vector<Row> rows = {
      {{"rcv-7k2q9m"}, 350, 3},  // the last step carrying the code, any case
      {{"RCV-7K2Q9M"}, 250, 2},  // not one sent after the order
      {{"RCV-7K2Q9M"}, 150, 2},  // the code can only have come from a step: the first with it
      {{"SAVE10"}, 250, 2},     {{}, 150, 1}, {{}, 50, std::nullopt}, {{}, std::nullopt, 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(credited_step(sent, row.codes, row.completed_at), row.step)
        << (row.codes.empty() ? "" : row.codes[0]) << " " << row.completed_at.value_or(-1);
  }
  // With nothing sent there is no step to credit, even when the order used a code.
  EXPECT_EQ(credited_step({}, {"RCV-7K2Q9M"}, 100), std::nullopt);
}

}  // namespace
}  // namespace vantorell

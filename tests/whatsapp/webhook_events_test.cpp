// Meta's webhook bodies read into updates, in a table of the shapes Meta documents and the
// ones it must refuse; and the rules a store keeps the updates by, checked against every
// order the updates may arrive in.
#include "whatsapp/webhook_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantorell {
namespace {

// The updates in one line each, so that a failing row shows what differs.
std::string describe(const JsonResult<WhatsAppUpdates>& read) {
  // A refusal becomes a line of its own, so one table can hold both accepted and refused bodies.
  if (!read) return "error: " + read.error().message;
  std::string text;
  // Statuses are written before opt-outs wherever they stood in the body, because the updates keep
  // them in two lists. Order within each list is kept and is part of what the rows check.
  for (const WhatsAppStatusUpdate& s : read.value().statuses) {
    // The brackets appear only when there is an error text, so a row also shows that an ordinary
    // status carries none.
    text += "status " + s.wamid + " " + std::string(whatsapp_status_name(s.status)) + " " +
            std::to_string(s.at) + (s.error.empty() ? "" : " [" + s.error + "]") + "\n";
  }
  for (const WhatsAppOptOut& o : read.value().opt_outs) {
    text += std::string(o.opted_out ? "stop " : "resume ") + o.phone + " " + std::to_string(o.at) +
            "\n";
  }
  // The count closes the text even when it is 0, so an item dropped without being counted makes a
  // row fail.
  return text + "ignored " + std::to_string(read.value().ignored);
}

// A body of one change, as Meta wraps every notification.
std::string change(const std::string& field, const std::string& value) {
  // value is spliced in as raw JSON and must be a complete JSON value, while field goes between
  // quotes. There is one entry with one change, which is why the problems expected below begin
  // with entry[0].changes[0].
  return R"({"object":"whatsapp_business_account","entry":[{"id":"102290129340398","changes":[{"value":)" +
         value + R"(,"field":")" + field + R"("}]}]})";
}

std::string messages_value(const std::string& member, const std::string& items) {
  // member names the array and items is its content without the brackets: objects already joined
  // by commas, or a single one.
  return R"({"messaging_product":"whatsapp","metadata":{"display_phone_number":"15550783881",)"
         R"("phone_number_id":"106540352242922"},")" +
         member + "\":[" + items + "]}";
}

std::string statuses(const std::string& items) {
  return change("messages", messages_value("statuses", items));
}

std::string messages(const std::string& items) {
  // The contacts list repeats the sender's number, yet the expected phones follow the message's
  // own from: a row whose message lacks it is refused although wa_id is there.
  return change("messages", R"({"messaging_product":"whatsapp","contacts":[{"profile":)"
                            R"({"name":"Sheena"},"wa_id":"919876543210"}],"messages":[)" +
                                items + "]}");
}

std::string status(const std::string& id, const std::string& kind, const std::string& at,
                   const std::string& extra = "") {
  // at is placed without quotes so that a caller can send the time as a JSON text, "\"5\"", or as
  // a bare number, "5"; both forms must be read. extra follows the last member, so it has to begin
  // with a comma.
  return R"({"id":")" + id + R"(","status":")" + kind + R"(","timestamp":)" + at +
         R"(,"recipient_id":"919876543210")" + extra + "}";
}

std::string text_message(const std::string& body, const std::string& from = "919876543210") {
  // body is a JSON literal with its own quotes, which lets a row write escapes such as \t and \n
  // that the JSON parser turns into real white space. from gets its quotes here.
  return R"({"from":")" + from +
         R"(","id":"wamid.IN1","timestamp":"1750857390","type":"text","text":{"body":)" + body +
         "}}";
}

std::string preference(const std::string& value,
                       const std::string& category = "marketing_messages") {
  // This shape differs from a message: it comes under its own field, names the phone wa_id instead
  // of from, and gives the time as a bare number. value appears in both the detail sentence and
  // the value member.
  return change("user_preferences",
                R"({"messaging_product":"whatsapp","user_preferences":[{"wa_id":"16505551234",)"
                R"("detail":"User requested to )" +
                    value + R"( marketing messages","category":")" + category + R"(","value":")" +
                    value + R"(","timestamp":1739321024}]})");
}

// expected is the text describe makes of the reading, either the updates with their ignored count
// or a line starting with 'error: '.
struct Row {
  std::string what;
  std::string body;
  std::string expected;
};

TEST(WhatsAppWebhook, ReadsMetasShapes) {
  // The title and the message are equal here, so the expected text has them once: the code, that
  // phrase, then the details, joined by ': '.
  const std::string failed_error =
      R"(,"errors":[{"code":131047,"title":"Re-engagement message","message":"Re-engagement message",)"
      R"("error_data":{"details":"More than 24 hours have passed since the recipient last replied."},)"
      R"("href":"https://developers.facebook.com/docs/whatsapp/cloud-api/support/error-codes/"}])";
  // Three outcomes are kept apart. A well-formed item that changes nothing, such as an image, a
  // 'deleted' status or a body for another product, is counted as ignored. A STOP from a sender
  // that cannot be a phone number is ignored too, while a STOP with no sender at all refuses the
  // body. A broken shape gives an error with the path to the faulty member, its indexes counted
  // from 0. For a button, either its text or its payload can carry the keyword, as the rows with
  // 'Stop promotions' and 'OPT_OUT_42' show.
  const std::vector<Row> rows = {
      {"each status kind, in body order",
       statuses(status("wamid.A", "sent", "\"1750857384\"") + "," +
                status("wamid.A", "delivered", "\"1750857385\"") + "," +
                status("wamid.B", "read", "1750857386")),
       "status wamid.A sent 1750857384\nstatus wamid.A delivered 1750857385\n"
       "status wamid.B read 1750857386\nignored 0"},
      {"failed with its error, title and message said once",
       statuses(status("wamid.F", "failed", "\"1750857400\"", failed_error)),
       "status wamid.F failed 1750857400 [131047: Re-engagement message: More than 24 hours have "
       "passed since the recipient last replied.]\nignored 0"},
      {"failed with no error given", statuses(status("wamid.F", "failed", "\"5\"")),
       "status wamid.F failed 5 [no reason given]\nignored 0"},
      {"a status of another kind", statuses(status("wamid.D", "deleted", "\"5\"")), "ignored 1"},
      {"STOP", messages(text_message(R"("STOP")")), "stop 919876543210 1750857390\nignored 0"},
      {"stop", messages(text_message(R"("stop")")), "stop 919876543210 1750857390\nignored 0"},
      {"unsubscribe with space around it", messages(text_message(R"(" Unsubscribe \n")")),
       "stop 919876543210 1750857390\nignored 0"},
      {"START", messages(text_message(R"("\tStart")")),
       "resume 919876543210 1750857390\nignored 0"},
      {"a sentence with stop in it", messages(text_message(R"("please stop")")), "ignored 1"},
      {"an unrelated question", messages(text_message(R"("Does it come in another color?")")),
       "ignored 1"},
      {"an image",
       messages(R"({"from":"919876543210","id":"wamid.I","timestamp":"1","type":"image",)"
                R"("image":{"id":"1","mime_type":"image/jpeg"}})"),
       "ignored 1"},
      {"a quick-reply button",
       messages(R"({"from":"919876543210","id":"wamid.Q","timestamp":"7","type":"button",)"
                R"("button":{"payload":"Stop promotions","text":"STOP"}})"),
       "stop 919876543210 7\nignored 0"},
      {"an interactive reply",
       messages(
           R"({"from":"919876543210","id":"wamid.R","timestamp":"8","type":"interactive",)"
           R"("interactive":{"type":"button_reply","button_reply":{"id":"b1","title":"Start"}}})"),
       "resume 919876543210 8\nignored 0"},
      {"WhatsApp's own preference message",
       messages(R"({"from":"919876543210","id":"wamid.S","timestamp":"9","type":"system",)"
                R"("system":{"body":"User requested to stop marketing messages",)"
                R"("marketing":"stop","type":"user_preference_changed"}})"),
       "stop 919876543210 9\nignored 0"},
      {"Meta's marketing opt-out button",
       messages(R"({"context":{"from":"15550783881","id":"wamid.T"},"from":"919876543210",)"
                R"("id":"wamid.O","timestamp":"10","type":"button",)"
                R"("button":{"payload":"Stop promotions","text":"Stop promotions"}})"),
       "stop 919876543210 10\nignored 0"},
      {"the opt-out button with a payload of the merchant's",
       messages(R"({"from":"919876543210","id":"wamid.O","timestamp":"11","type":"button",)"
                R"("button":{"payload":"OPT_OUT_42","text":"Stop promotions"}})"),
       "stop 919876543210 11\nignored 0"},
      {"another quick-reply button",
       messages(R"({"from":"919876543210","id":"wamid.O","timestamp":"12","type":"button",)"
                R"("button":{"payload":"Shop now","text":"Shop now"}})"),
       "ignored 1"},
      {"stop promotions typed", messages(text_message(R"("stop  promotions")")),
       "stop 919876543210 1750857390\nignored 0"},
      // Kept under the digits the outbox sends to, whatever form the sender came in.
      {"a sender with +", messages(text_message(R"("STOP")", "+919876543210")),
       "stop 919876543210 1750857390\nignored 0"},
      {"a sender after 0", messages(text_message(R"("STOP")", "09876530001")),
       "stop 919876530001 1750857390\nignored 0"},
      {"a sender of ten digits", messages(text_message(R"("STOP")", "9876530001")),
       "stop 919876530001 1750857390\nignored 0"},
      {"a sender too short to be a phone", messages(text_message(R"("STOP")", "12345")),
       "ignored 1"},
      {"a sender of too many digits", messages(text_message(R"("STOP")", "1234567890123456789012")),
       "ignored 1"},
      {"a sender known by no phone number", messages(text_message(R"("STOP")", "IN.1a2b")),
       "ignored 1"},
      {"user_preferences stop", preference("stop"), "stop 16505551234 1739321024\nignored 0"},
      {"user_preferences resume", preference("resume"), "resume 16505551234 1739321024\nignored 0"},
      {"a preference of another category", preference("stop", "utility_messages"), "ignored 1"},
      {"another field", change("message_template_status_update", R"({"event":"APPROVED"})"),
       "ignored 1"},
      {"another product's notification", R"({"object":"page","entry":[]})", "ignored 1"},
      {"statuses and a stop in one change",
       change("messages", R"({"statuses":[)" + status("wamid.A", "read", "\"3\"") +
                              R"(],"messages":[)" + text_message(R"("STOP")") + "]}"),
       "status wamid.A read 3\nstop 919876543210 1750857390\nignored 0"},
      // Refused: what Meta never sends.
      {"not JSON", "{\"object\":", "error: EOF while parsing a value at line 1 column 10"},
      {"an array", "[]", "error: the body must be a JSON object"},
      {"no entry", R"({"object":"whatsapp_business_account"})", "error: entry must be an array"},
      {"changes not an array",
       R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":{}}]})",
       "error: entry[0].changes must be an array"},
      {"a change without its field",
       R"({"object":"whatsapp_business_account","entry":[{"changes":[{"value":{}}]}]})",
       "error: entry[0].changes[0].field must be a text"},
      {"a value that is not an object", change("messages", "[]"),
       "error: entry[0].changes[0].value must be an object"},
      {"statuses not an array", change("messages", R"({"statuses":{}})"),
       "error: entry[0].changes[0].value.statuses must be an array"},
      {"a status without its id", statuses(R"({"status":"sent","timestamp":"1"})"),
       "error: entry[0].changes[0].value.statuses[0].id must be a message id"},
      {"a status time that is not Unix seconds", statuses(status("wamid.A", "sent", "\"17x\"")),
       "error: entry[0].changes[0].value.statuses[0].timestamp must be Unix seconds"},
      {"a negative time", statuses(status("wamid.A", "sent", "-1")),
       "error: entry[0].changes[0].value.statuses[0].timestamp must be Unix seconds"},
      {"errors that are not an array",
       statuses(status("wamid.F", "failed", "\"5\"", R"(,"errors":{})")),
       "error: entry[0].changes[0].value.statuses[0].errors must be an array"},
      {"a message without its type", messages(R"({"from":"1","timestamp":"1"})"),
       "error: entry[0].changes[0].value.messages[0].type must be a text"},
      {"a STOP without its sender",
       messages(R"({"id":"w","timestamp":"1","type":"text","text":{"body":"STOP"}})"),
       "error: entry[0].changes[0].value.messages[0].from must be a text"},
      {"a preference without its time",
       change("user_preferences", R"({"user_preferences":[{"wa_id":"1","category":)"
                                  R"("marketing_messages","value":"stop"}]})"),
       "error: entry[0].changes[0].value.user_preferences[0].timestamp must be Unix seconds"},
  };
  for (const Row& row : rows) {
    // Adds the row's name and body to a failure, since all the rows share the one assertion below.
    SCOPED_TRACE(row.what + "\n" + row.body);
    EXPECT_EQ(describe(read_whatsapp_webhook(row.body)), row.expected);
  }
}

TEST(WhatsAppWebhook, ActsOnABoundedNumberOfUpdates) {
  // Builds a body with exactly count statuses, each under its own message id, so that merging
  // repeated ids could not hide a wrong limit.
  const auto body_of = [](std::size_t count) {
    std::string items;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) items += ",";
      items += status("wamid." + std::to_string(i), "delivered", "\"1\"");
    }
    return statuses(items);
  };
  // A body exactly at the limit is still read in full, which fixes the limit as inclusive.
  const JsonResult<WhatsAppUpdates> most = read_whatsapp_webhook(body_of(kMaxWhatsAppUpdates));
  // Stops the test on a refusal, because the next line needs a value to look into.
  ASSERT_TRUE(most) << most.error().message;
  EXPECT_EQ(most.value().statuses.size(), kMaxWhatsAppUpdates);
  // One more is refused whole, never cut short.
  EXPECT_EQ(describe(read_whatsapp_webhook(body_of(kMaxWhatsAppUpdates + 1))),
            "error: a delivery carries at most 1000 statuses and opt-outs");
}

TEST(WhatsAppWebhook, AnErrorTextIsCutBeforeACharacter) {
  const std::string details(2000, 'x');
  // Each character takes three bytes in UTF-8, so a cut at a fixed byte count could fall inside
  // one and leave text that is not valid UTF-8.
  const std::string hindi = "\xE0\xA4\xB0\xE0\xA5\x81";  // two characters of three bytes
  std::string message;
  // 400 repeats of six bytes make 2400, and the checks below rely on this being longer than the
  // limit.
  for (int i = 0; i < 400; ++i) message += hindi;
  const JsonResult<WhatsAppUpdates> read = read_whatsapp_webhook(statuses(status(
      "wamid.F", "failed", "\"5\"", R"(,"errors":[{"code":1,"message":")" + message + "\"}]")));
  ASSERT_TRUE(read) << read.error().message;
  const std::string& error = read.value().statuses.at(0).error;
  EXPECT_LE(error.size(), kMaxWhatsAppErrorBytes);
  // Stepping back to the start of a three-byte character gives up at most two bytes. A result
  // shorter than that has lost more text than it needed to.
  EXPECT_GT(error.size(), kMaxWhatsAppErrorBytes - 3);
  // "1: " and then whole characters only.
  EXPECT_EQ((error.size() - 3) % 3, 0u);
}

TEST(WhatsAppWebhook, KeywordsAreWholeWordsOfAnyCase) {
  // true means stop, false means start again, and nullopt means that the text is no keyword and
  // leaves the choice alone. White space at the ends is ignored and a run of it between words
  // counts as one space, so ' stop\\t promotions\\n' matches. Spaces inside a word are not
  // removed, so 'S T O P' does not, and neither does a keyword with anything added, such as
  // 'STOP!' or 'stop promotions now'.
  const std::vector<std::pair<std::string, std::optional<bool>>> rows = {
      {"STOP", true},
      {"stop", true},
      {"  sToP\r\n", true},
      {"UNSUBSCRIBE", true},
      {" unsubscribe ", true},
      {"START", false},
      {"start\t", false},
      {"STOP!", std::nullopt},
      {"S T O P", std::nullopt},
      {"stopp", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"restart", std::nullopt},
      {"Stop promotions", true},
      {"STOP PROMOTIONS", true},
      {" stop\t promotions\n", true},
      {"Stop promotion", std::nullopt},
      {"promotions", std::nullopt},
      {"stop promotions now", std::nullopt}};
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(opt_out_keyword(text), expected) << "[" << text << "]";
  }
}

// One phone however it is written, so that a stop finds the steps planned for it.
TEST(WhatsAppWebhook, AnOptOutPhoneIsTheOutboxsDigits) {
  // Ten digits, or 0 and ten digits, are taken as an Indian number and get 91 in front:
  // 09876530001 becomes 919876530001. Numbers that carry another country's code stay as they are.
  // Both 16505551234 and 91987653000 have eleven digits, but the second begins with 91 and is one
  // digit short. A single leading + is dropped and a second one refuses the number, as do letters
  // and a length of sixteen digits.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"919876530001", "919876530001"},
      {"09876530001", "919876530001"},
      {"9876530001", "919876530001"},
      {"+919876530001", "919876530001"},
      {"+91 98765 30001", "919876530001"},
      {"16505551234", "16505551234"},
      {"447700900123", "447700900123"},
      {"+16505551234", "16505551234"},
      {"91987653000", std::nullopt},  // 91 and nine digits: cut short
      {"12345", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++919876530001", std::nullopt},
      {"IN.1a2b", std::nullopt},
      {"1234567890123456", std::nullopt},
  };
  for (const auto& [phone, expected] : rows) {
    EXPECT_EQ(opt_out_phone(phone), expected) << "[" << phone << "]";
  }
}

// The message id and the empty error are the same for all of these, so the rules are tested on the
// kind and the time alone.
WhatsAppStatusUpdate at(WhatsAppStatus status, std::int64_t seconds) {
  return {.wamid = "wamid.A", .status = status, .at = seconds, .error = {}};
}

TEST(WhatsAppRules, TheFurthestStatusIsKeptAndFailedEndsIt) {
  using S = WhatsAppStatus;
  // kept is what the store holds and arriving is the newcomer; replaces tells whether the newcomer
  // takes its place.
  struct Case {
    WhatsAppStatusUpdate kept;
    WhatsAppStatusUpdate arriving;
    bool replaces;
  };
  // The kind decides first, in the order sent, delivered, read, failed, and the time is not
  // consulted between different kinds: sent at 20 does not replace read at 12. Between two of the
  // same kind the earlier time wins, so delivered at 9 replaces delivered at 11 and delivered at
  // 15 does not. That keeps the moment the status was first reached, whichever copy comes first.
  const std::vector<Case> cases = {
      {at(S::sent, 10), at(S::delivered, 11), true},
      {at(S::delivered, 11), at(S::read, 12), true},
      {at(S::read, 12), at(S::delivered, 13), false},  // late, and not further
      {at(S::read, 12), at(S::sent, 20), false},
      {at(S::read, 12), at(S::failed, 13), true},
      {at(S::failed, 13), at(S::read, 14), false},
      {at(S::delivered, 11), at(S::delivered, 11), false},  // the same again
      {at(S::delivered, 11), at(S::delivered, 9), true},    // it got there earlier
      {at(S::delivered, 11), at(S::delivered, 15), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_replaces(c.kept, c.arriving), c.replaces)
        << whatsapp_status_name(c.kept.status) << "@" << c.kept.at << " then "
        << whatsapp_status_name(c.arriving.status) << "@" << c.arriving.at;
  }
}

// Unlike a status, a choice can go back and forth, so the later time wins whichever way it points.
TEST(WhatsAppRules, TheNewestChoiceIsKeptAndAStopWinsATie) {
  const auto choice = [](bool stop, std::int64_t seconds) {
    return WhatsAppOptOut{.phone = "919876543210", .opted_out = stop, .at = seconds};
  };
  EXPECT_TRUE(opt_out_replaces(choice(true, 10), choice(false, 11)));
  EXPECT_FALSE(opt_out_replaces(choice(false, 11), choice(true, 10)));
  // At equal times the stop replaces the resume, and the next line checks that the resume does not
  // replace the stop. Without this rule the row kept would depend on which of the two arrived
  // first.
  EXPECT_TRUE(opt_out_replaces(choice(false, 11), choice(true, 11)));
  EXPECT_FALSE(opt_out_replaces(choice(true, 11), choice(false, 11)));
  // The same choice delivered again is no replacement, so a repeated delivery leaves the row
  // untouched.
  EXPECT_FALSE(opt_out_replaces(choice(true, 11), choice(true, 11)));
}

// What a store keeps of updates that arrive in some order, some of them twice.
template <typename Update, typename Replaces>
Update kept_after(const std::vector<Update>& arrivals, Replaces replaces) {
  // arrivals must not be empty, since front() has no defined result then. The loop meets this
  // first update again, which changes nothing, as an update does not replace an equal one.
  Update kept = arrivals.front();
  for (const Update& update : arrivals) {
    // The argument order matters: the stored update comes first and the arriving one second, as
    // both rules expect.
    if (replaces(kept, update)) kept = update;
  }
  return kept;
}

TEST(WhatsAppRules, AnyOrderAndAnyRepeatLeaveTheSameRow) {
  using S = WhatsAppStatus;
  // The list holds a read with a later time than the failure, and two delivered statuses with
  // different times, so neither the latest time nor the last arrival gives the right answer by
  // itself.
  std::vector<WhatsAppStatusUpdate> statuses = {at(S::sent, 10), at(S::delivered, 12),
                                                at(S::read, 15), at(S::failed, 14),
                                                at(S::delivered, 11)};
  std::vector<WhatsAppOptOut> choices = {
      {"1", true, 10}, {"1", false, 12}, {"1", true, 12}, {"1", false, 9}, {"1", true, 11}};
  // next_permutation returns false once it wraps round to the sorted order, so the list has to
  // start sorted or the orders before its starting point are never tried. The five times differ,
  // which gives 120 orders.
  std::sort(statuses.begin(), statuses.end(),
            [](const auto& a, const auto& b) { return a.at < b.at; });
  // Two choices share the time 12. Compared by time alone they would count as equal, and
  // next_permutation would visit 60 orders instead of 120, without swapping those two. Adding
  // opted_out to the key tells them apart, so the tie is tried both ways.
  std::sort(choices.begin(), choices.end(), [](const auto& a, const auto& b) {
    return std::pair(a.at, a.opted_out) < std::pair(b.at, b.opted_out);
  });
  // Failed outranks read although the read came a second later, at 15.
  const WhatsAppStatusUpdate final_status = at(S::failed, 14);
  // The newest time is 12, where a stop and a resume meet, and the stop wins the tie.
  const WhatsAppOptOut final_choice{"1", true, 12};
  do {
    std::vector<WhatsAppStatusUpdate> twice = statuses;
    // The whole sequence is delivered a second time, so every update also arrives once after the
    // final one has been stored and must not displace it.
    twice.insert(twice.end(), statuses.begin(), statuses.end());
    EXPECT_EQ(kept_after(twice, status_replaces), final_status);
  } while (std::next_permutation(statuses.begin(), statuses.end(),
                                 [](const auto& a, const auto& b) { return a.at < b.at; }));
  do {
    std::vector<WhatsAppOptOut> twice = choices;
    twice.insert(twice.end(), choices.begin(), choices.end());
    EXPECT_EQ(kept_after(twice, opt_out_replaces), final_choice);
  } while (std::next_permutation(choices.begin(), choices.end(), [](const auto& a, const auto& b) {
    // This has to be the same ordering as in the sort above, or the loop could end before it has
    // gone through every order.
    return std::pair(a.at, a.opted_out) < std::pair(b.at, b.opted_out);
  }));
}

}  // namespace
}  // namespace vantorell

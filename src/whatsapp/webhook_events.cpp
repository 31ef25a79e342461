/*
 * Turns the bytes of one webhook delivery into status updates and opt-outs, and decides which of
 * two reports about the same message or phone is kept. read_whatsapp_webhook parses the JSON and
 * hands it to a BodyReader, which walks entries, then changes, then items, adding to one shared
 * WhatsAppUpdates as it goes. The first member out of shape stops the walk and its error replaces
 * the whole result, so a caller gets complete updates or none. What is well formed but of no
 * interest adds to the ignored count instead. The two replaces functions at the end hold no state
 * and compare just the two values they are given.
 */
#include "whatsapp/webhook_events.h"

#include <algorithm>
#include <array>
#include <utility>

#include "cart_interceptor/recovery.h"

namespace vantorell {
namespace {

// Must stay in the order of the WhatsAppStatus enumerators: the index of a name is cast to the
// status, and the status back to the index.
constexpr std::array<std::string_view, 4> kStatusNames{"sent", "delivered", "read", "failed"};
// 4 letters, a space and 10 letters. opt_out_keyword gives up past this length, so a longer
// keyword added there would not match until this is raised.
constexpr std::size_t kLongestKeyword = 15;  // "STOP PROMOTIONS"

// The declaration order of the enum is the order of progress: sent 0, delivered 1, read 2, failed
// 3. Reordering the enumerators would change which status wins in status_replaces.
int rank(WhatsAppStatus status) { return static_cast<int>(status); }

JsonError out_of_shape(const std::string& place, std::string_view what) {
  return JsonError{place + " " + std::string(what)};
}

// The pointer is into `object` and lasts no longer than it does. A member present with a JSON null
// gives a pointer to that null, not nullptr, so callers still have to check its type.
const Json* member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A member that must be a text when present: nothing when absent or of another type.
std::optional<std::string_view> text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view borrows the string inside the document, so whatever outlives the parsed body must
  // copy it.
  return std::string_view(value->get_ref<const std::string&>());
}

// Meta writes a message's time as digits in a text and a preference's as a number.
std::optional<std::int64_t> unix_seconds(const Json* value) {
  constexpr std::size_t kMaxDigits = 18;  // below 2^63 whatever the digits
  if (value == nullptr) return std::nullopt;
  // Tested before is_number_integer, which is true for unsigned numbers too; a huge unsigned value
  // read as signed there could come out wrong.
  if (value->is_number_unsigned()) {
    const std::uint64_t seconds = value->get<std::uint64_t>();
    // 10^18 is the first number with 19 digits, so this is the same ceiling the text form has.
    if (seconds >= 1'000'000'000'000'000'000ULL) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
  }
  if (value->is_number_integer()) {
    const std::int64_t seconds = value->get<std::int64_t>();
    if (seconds < 0) return std::nullopt;
    return seconds;
  }
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  // The length check comes before the loop so that the multiplication below cannot overflow.
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

// At most `limit` bytes of `text`, cut before a character rather than inside one.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] exists because the text is longer than the limit. Continuation bytes (10xxxxxx) at
  // the cut are stepped over backwards: for the bytes 61 C3 A9 and a limit of 2, text[2] is A9, so
  // the end moves to 1, where C3 starts the character, and "a" is left.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  text.resize(end);
  return text;
}

// The first error of a failed status in one line: what Meta gave of its code, title, message
// and details, each part once.
std::string error_text(const Json& error) {
  std::vector<std::string> parts;
  // Skips empty parts and exact repeats. Code 7, title "Failed", message "Failed" and details "No
  // route" become "7: Failed: No route".
  const auto add = [&parts](std::string part) {
    if (part.empty()) return;
    for (const std::string& kept : parts) {
      if (kept == part) return;
    }
    parts.push_back(std::move(part));
  };
  if (const Json* code = member(error, "code"); code != nullptr && code->is_number_integer()) {
    add(std::to_string(code->get<std::int64_t>()));
  }
  add(std::string(text_member(error, "title").value_or("")));
  add(std::string(text_member(error, "message").value_or("")));
  if (const Json* data = member(error, "error_data"); data != nullptr && data->is_object()) {
    add(std::string(text_member(*data, "details").value_or("")));
  }
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  // The limit applies to the joined line, so a long one loses its tail (the details) first and
  // keeps the code. The fallback means a failed status is not stored with an empty error.
  return cut_utf8(text.empty() ? std::string("no reason given") : std::move(text),
                  kMaxWhatsAppErrorBytes);
}

// Serves one body: read fills updates_, then take moves it out. After an error updates_ may be
// partly filled, so take should follow a successful read.
class BodyReader {
 public:
  // An empty JsonStatus means success here and in the methods below; one holding a value is the
  // error, passed up unchanged.
  JsonStatus read(const Json& body) {
    if (!body.is_object()) return JsonError{"the body must be a JSON object"};
    const std::optional<std::string_view> object = text_member(body, "object");
    if (!object) return JsonError{"object must be a text"};
    const Json* entries = member(body, "entry");
    if (entries == nullptr || !entries->is_array()) return JsonError{"entry must be an array"};
    // Another product's notification (a page's, an Instagram account's) under the same app.
    if (*object != "whatsapp_business_account") {
      // Counts once for the whole body, however many entries it has. The shape of "object" and
      // "entry" has been checked by now, but nothing inside the entries is.
      ++updates_.ignored;
      return std::nullopt;
    }
    for (std::size_t e = 0; e < entries->size(); ++e) {
      const std::string place = "entry[" + std::to_string(e) + "]";
      const Json& entry = (*entries)[e];
      if (!entry.is_object()) return out_of_shape(place, "must be an object");
      const Json* changes = member(entry, "changes");
      if (changes == nullptr || !changes->is_array()) {
        return out_of_shape(place + ".changes", "must be an array");
      }
      for (std::size_t c = 0; c < changes->size(); ++c) {
        const std::string change_place = place + ".changes[" + std::to_string(c) + "]";
        if (JsonStatus error = read_change((*changes)[c], change_place)) return error;
      }
    }
    return std::nullopt;
  }

  WhatsAppUpdates take() { return std::move(updates_); }

 private:
  JsonStatus read_change(const Json& change, const std::string& place) {
    if (!change.is_object()) return out_of_shape(place, "must be an object");
    const std::optional<std::string_view> field = text_member(change, "field");
    if (!field) return out_of_shape(place + ".field", "must be a text");
    if (*field != "messages" && *field != "user_preferences") {
      // Decided before "value" is looked at, so a change of another field may carry a value of any
      // shape.
      ++updates_.ignored;
      return std::nullopt;
    }
    const Json* value = member(change, "value");
    if (value == nullptr || !value->is_object()) {
      return out_of_shape(place + ".value", "must be an object");
    }
    const std::string at = place + ".value";
    if (*field == "user_preferences") {
      return each(*value, "user_preferences", at, [this](const Json& item, const std::string& p) {
        return read_preference(item, p);
      });
    }
    // One "messages" change may carry statuses, messages, both or neither. Statuses are read
    // first, and an error among them ends the read before the messages.
    if (JsonStatus e = each(*value, "statuses", at, [this](const Json& item, const std::string& p) {
          return read_status(item, p);
        })) {
      return e;
    }
    return each(*value, "messages", at,
                [this](const Json& item, const std::string& p) { return read_message(item, p); });
  }

  // Reads each item of the array `name` of `value`, when it has one.
  template <typename ReadItem>
  JsonStatus each(const Json& value, std::string_view name, const std::string& place,
                  ReadItem read_item) {
    const Json* items = member(value, name);
    // An absent list is normal, not an error; a list that is present must be an array, so a null
    // one is refused below.
    if (items == nullptr) return std::nullopt;
    const std::string list_place = place + "." + std::string(name);
    if (!items->is_array()) return out_of_shape(list_place, "must be an array");
    for (std::size_t i = 0; i < items->size(); ++i) {
      const std::string item_place = list_place + "[" + std::to_string(i) + "]";
      const Json& item = (*items)[i];
      if (!item.is_object()) return out_of_shape(item_place, "must be an object");
      if (JsonStatus e = read_item(item, item_place)) return e;
    }
    return std::nullopt;
  }

  // Statuses and opt-outs share one limit, and ignored items do not count towards it. With 999
  // held there is room for the 1000th; the next one fails the whole body. Call it right before
  // each push_back, once the item is known to be kept.
  JsonStatus room_for_one() const {
    if (updates_.statuses.size() + updates_.opt_outs.size() < kMaxWhatsAppUpdates) {
      return std::nullopt;
    }
    return JsonError{"a delivery carries at most " + std::to_string(kMaxWhatsAppUpdates) +
                     " statuses and opt-outs"};
  }

  JsonStatus read_status(const Json& item, const std::string& place) {
    const std::optional<std::string_view> name = text_member(item, "status");
    if (!name) return out_of_shape(place + ".status", "must be a text");
    const std::optional<WhatsAppStatus> status = whatsapp_status_named(*name);
    // Meta adds kinds now and then (deleted, warning, played): none moves a sent message.
    if (!status) {
      // Returning before the id and timestamp are checked keeps an unknown kind from failing the
      // delivery through a shape of its own.
      ++updates_.ignored;
      return std::nullopt;
    }
    const std::optional<std::string_view> id = text_member(item, "id");
    if (!id || id->empty() || id->size() > kMaxWamidBytes) {
      return out_of_shape(place + ".id", "must be a message id");
    }
    const std::optional<std::int64_t> at = unix_seconds(member(item, "timestamp"));
    if (!at) return out_of_shape(place + ".timestamp", "must be Unix seconds");
    WhatsAppStatusUpdate update{
        .wamid = std::string(*id), .status = *status, .at = *at, .error = {}};
    if (*status == WhatsAppStatus::failed) {
      const Json* errors = member(item, "errors");
      if (errors != nullptr && !errors->is_array()) {
        return out_of_shape(place + ".errors", "must be an array");
      }
      // A missing or empty list, or a first item that is not an object, is passed on as an empty
      // object, for which error_text gives its fallback. An "errors" that is not an array has
      // already been refused.
      const bool has_error = errors != nullptr && !errors->empty() && errors->front().is_object();
      update.error = error_text(has_error ? errors->front() : Json::object());
    }
    if (JsonStatus full = room_for_one()) return full;
    updates_.statuses.push_back(std::move(update));
    return std::nullopt;
  }

  // Whether the message asks to stop (true) or resume (false); nothing for anything else.
  static std::optional<bool> asks(const Json& item, std::string_view type) {
    // Nothing when the outer member is absent or not an object, so an oddly shaped message is
    // ignored rather than refused.
    const auto nested_text = [&](std::string_view outer, std::string_view inner) {
      const Json* object = member(item, outer);
      return object != nullptr && object->is_object() ? text_member(*object, inner) : std::nullopt;
    };
    if (type == "system") {
      // An empty optional is unequal to any text, so a system message without a type leaves here
      // too.
      if (nested_text("system", "type") != "user_preference_changed") return std::nullopt;
      const std::optional<std::string_view> marketing = nested_text("system", "marketing");
      if (marketing == "stop") return true;
      if (marketing == "resume") return false;
      return std::nullopt;
    }
    // Candidate texts in order of precedence: the first that is a keyword decides. A button with
    // text "Yes" and payload "STOP" stops; one with text "START" and payload "STOP" resumes.
    std::vector<std::optional<std::string_view>> texts;
    if (type == "text") texts.push_back(nested_text("text", "body"));
    if (type == "button") {
      texts.push_back(nested_text("button", "text"));
      texts.push_back(nested_text("button", "payload"));
    }
    if (type == "interactive") {
      if (const Json* interactive = member(item, "interactive");
          interactive != nullptr && interactive->is_object()) {
        for (const std::string_view reply : {"button_reply", "list_reply"}) {
          const Json* chosen = member(*interactive, reply);
          if (chosen == nullptr || !chosen->is_object()) continue;
          texts.push_back(text_member(*chosen, "title"));
          texts.push_back(text_member(*chosen, "id"));
        }
      }
    }
    for (const std::optional<std::string_view>& text : texts) {
      if (!text) continue;
      if (const std::optional<bool> keyword = opt_out_keyword(*text)) return keyword;
    }
    return std::nullopt;
  }

  JsonStatus read_message(const Json& item, const std::string& place) {
    const std::optional<std::string_view> type = text_member(item, "type");
    if (!type) return out_of_shape(place + ".type", "must be a text");
    // Settled before the sender and time are checked, so an ordinary message is ignored even when
    // those are missing, while a stop or resume without them fails the delivery.
    const std::optional<bool> stops = asks(item, *type);
    if (!stops) {
      ++updates_.ignored;
      return std::nullopt;
    }
    const std::optional<std::string_view> from = text_member(item, "from");
    if (!from) return out_of_shape(place + ".from", "must be a text");
    const std::optional<std::int64_t> at = unix_seconds(member(item, "timestamp"));
    if (!at) return out_of_shape(place + ".timestamp", "must be Unix seconds");
    return add_opt_out(*from, *stops, *at);
  }

  JsonStatus read_preference(const Json& item, const std::string& place) {
    const std::optional<std::string_view> category = text_member(item, "category");
    const std::optional<std::string_view> value = text_member(item, "value");
    // Missing members compare unequal to these texts and so are ignored as well. Past this point
    // `value` is "stop" or "resume", which is why one comparison is enough for the flag below.
    if (category != "marketing_messages" || (value != "stop" && value != "resume")) {
      ++updates_.ignored;
      return std::nullopt;
    }
    const std::optional<std::string_view> wa_id = text_member(item, "wa_id");
    if (!wa_id) return out_of_shape(place + ".wa_id", "must be a text");
    const std::optional<std::int64_t> at = unix_seconds(member(item, "timestamp"));
    if (!at) return out_of_shape(place + ".timestamp", "must be Unix seconds");
    return add_opt_out(*wa_id, value == "stop", *at);
  }

  JsonStatus add_opt_out(std::string_view phone, bool opted_out, std::int64_t at) {
    // Kept under the digits the outbox sends to, or not at all: a stop kept under another form
    // of the number would be counted while the steps to it still went out.
    std::optional<std::string> digits = opt_out_phone(phone);
    if (!digits) {
      ++updates_.ignored;
      return std::nullopt;
    }
    // Comes after the phone has been read, so senders that cannot be read take no room.
    if (JsonStatus full = room_for_one()) return full;
    updates_.opt_outs.push_back({.phone = std::move(*digits), .opted_out = opted_out, .at = at});
    return std::nullopt;
  }

  WhatsAppUpdates updates_;
};

// `upper` must already be in upper case, as just `text` is folded. Folding covers a to z alone,
// whatever the locale; other bytes must match exactly.
bool equals_ignoring_case(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c =
        text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view whatsapp_status_name(WhatsAppStatus status) {
  return kStatusNames[static_cast<std::size_t>(rank(status))];
}

// The match is exact, so "Read" is not found. The position in kStatusNames becomes the enumerator.
std::optional<WhatsAppStatus> whatsapp_status_named(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<WhatsAppStatus>(i);
  }
  return std::nullopt;
}

JsonResult<WhatsAppUpdates> read_whatsapp_webhook(std::string_view body) {
  // The reader works on views and pointers into this document, so it has to live until read
  // returns; the updates hold their own copies of the strings.
  const JsonResult<Json> json = read_json(body);
  if (!json) return JsonError{json.error().message_with_position()};
  BodyReader reader;
  if (JsonStatus error = reader.read(json.value())) return std::move(*error);
  return reader.take();
}

// The whole text must be the keyword: "Please STOP" asks nothing, and neither does an empty or
// blank text.
std::optional<bool> opt_out_keyword(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  // The words, each run of white space read as one space.
  std::string words;
  for (std::size_t at = text.find_first_not_of(kBlank); at != std::string_view::npos;) {
    // find_first_of gives npos when the last word runs to the end of the text; min turns that into
    // the text's size.
    const std::size_t end = std::min(text.find_first_of(kBlank, at), text.size());
    if (!words.empty()) words += ' ';
    words += text.substr(at, end - at);
    // Stops a long message early instead of collecting all its words. " stop \n promotions "
    // becomes "stop promotions", exactly 15 bytes, and passes; "stop promotions now" is dropped at
    // its third word.
    if (words.size() > kLongestKeyword) return std::nullopt;
    at = text.find_first_not_of(kBlank, end);
  }
  // "Stop promotions" is the label of the opt-out button Meta adds to marketing templates.
  for (const std::string_view stop : {"STOP", "UNSUBSCRIBE", "STOP PROMOTIONS"}) {
    if (equals_ignoring_case(words, stop)) return true;
  }
  if (equals_ignoring_case(words, "START")) return false;
  return std::nullopt;
}

std::optional<std::string> opt_out_phone(std::string_view phone) {
  // One more than the digits leaves space for a leading "+".
  if (phone.size() > kMaxPhoneDigits + 1) return std::nullopt;
  // The number is tried as written first; the "+" is added just when that fails, so a form
  // whatsapp_digits reads unaided keeps that reading.
  if (std::optional<std::string> digits = whatsapp_digits(phone)) return digits;
  // Meta writes a number in international form, usually without its "+".
  if (phone.empty() || phone.front() == '+') return std::nullopt;
  return whatsapp_digits("+" + std::string(phone));
}

// Rank decides first and time breaks ties between equal statuses. With delivered kept at 100, a
// read stamped 90 replaces it, a delivered at 95 replaces it, and a sent at 200 does not. A repeat
// of the same report gives false. Since failed ranks highest, a kept failure yields just to an
// earlier failure.
bool status_replaces(const WhatsAppStatusUpdate& kept, const WhatsAppStatusUpdate& arriving) {
  if (rank(arriving.status) != rank(kept.status)) return rank(arriving.status) > rank(kept.status);
  return arriving.at < kept.at;
}

// With a resume kept at 50, a stop at 50 replaces it; with the stop kept, a resume at 50 does not.
// Either order of arrival therefore ends in the stop, and an identical repeat changes nothing.
bool opt_out_replaces(const WhatsAppOptOut& kept, const WhatsAppOptOut& arriving) {
  if (arriving.at != kept.at) return arriving.at > kept.at;
  return arriving.opted_out && !kept.opted_out;
}

}  // namespace vantorell

// What Meta's WhatsApp webhook tells us: how far each message we sent has gone, and which
// buyers stopped or resumed marketing messages. Read from the body's bytes into values, and
// the rules a store keeps them by; no socket, no store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"

namespace vantorell {

// How far a message went, in the order it goes; failed ends it whatever came before.
enum class WhatsAppStatus { sent, delivered, read, failed };

std::string_view whatsapp_status_name(WhatsAppStatus status);  // "sent", "delivered", ...
std::optional<WhatsAppStatus> whatsapp_status_named(std::string_view name);

// One message's status as Meta reported it.
struct WhatsAppStatusUpdate {
  std::string wamid;  // the message's id, as the send answered it
  WhatsAppStatus status = WhatsAppStatus::sent;
  std::int64_t at = 0;  // Unix seconds, Meta's timestamp of the status
  // For failed: Meta's first error, "<code>: <title>: <message>: <details>" with the parts
  // given and not repeated, at most kMaxWhatsAppErrorBytes; empty otherwise.
  std::string error;

  bool operator==(const WhatsAppStatusUpdate&) const = default;
};

// A buyer who stopped (or resumed) marketing messages, by an inbound STOP / START or by the
// preference WhatsApp itself offers.
struct WhatsAppOptOut {
  std::string phone;  // as the outbox keeps a phone (see opt_out_phone)
  bool opted_out = true;
  std::int64_t at = 0;  // Unix seconds, Meta's timestamp of the message or preference

  bool operator==(const WhatsAppOptOut&) const = default;
};

// What one delivery carries, in body order.
struct WhatsAppUpdates {
  std::vector<WhatsAppStatusUpdate> statuses;
  std::vector<WhatsAppOptOut> opt_outs;
  // Messages, statuses of another kind and changes of another field: acknowledged and left
  // alone.
  std::size_t ignored = 0;

  bool operator==(const WhatsAppUpdates&) const = default;
};

// The most updates acted on from one delivery (a real one carries a handful); a body with
// more is refused whole rather than cut short.
inline constexpr std::size_t kMaxWhatsAppUpdates = 1000;
inline constexpr std::size_t kMaxWhatsAppErrorBytes = 1024;
// Longer ids than this are not Meta's.
inline constexpr std::size_t kMaxWamidBytes = 256;
inline constexpr std::size_t kMaxPhoneDigits = 20;

// Reads a webhook body. The body must be a JSON object with a text "object" and an "entry"
// array; one whose object is not "whatsapp_business_account" is acknowledged with no updates.
// Each entry's "changes" are read: the "messages" field's value.statuses[] (id, status,
// timestamp, errors[]) and value.messages[], and the "user_preferences" field's
// value.user_preferences[] (wa_id, category "marketing_messages", value "stop" / "resume",
// timestamp). An inbound message whose text (a text's body, a button's text or payload, an
// interactive reply's title or id) is an opt_out_keyword stops or resumes its sender (`from`);
// so does WhatsApp's own user_preference_changed system message. The phone is kept as
// opt_out_phone reads it; a sender it cannot read is counted ignored, never kept under another
// form. Timestamps are digits in a text or whole numbers.
//
// The error names the first member out of shape with its place in the body
// ("entry[0].changes[1].value.statuses[0].timestamp ..."), or the count past
// kMaxWhatsAppUpdates. Unknown members, statuses of another kind and senders that are not a
// phone number are ignored, not errors.
JsonResult<WhatsAppUpdates> read_whatsapp_webhook(std::string_view body);

// What an inbound text asks: true for STOP, UNSUBSCRIBE or STOP PROMOTIONS (the opt-out button
// of a marketing template), false for START, nothing for any other text. Any case; white space
// around and between the words ignored.
std::optional<bool> opt_out_keyword(std::string_view text);

// The phone Meta names (wa_id, from) as the outbox keeps the phone it sends to: whatsapp_digits
// of it (so 09876530001, 9876530001 and 919876530001 are one phone), else of it read as an
// international number (Meta's digits without "+", 447700900123). Nothing for anything else.
std::optional<std::string> opt_out_phone(std::string_view phone);

// The rules a store keeps one row per message and one per phone by, so that deliveries may
// come in any order and any number of times and leave the same rows.
//
// Whether `arriving` replaces the status kept for its message: a further status (sent <
// delivered < read < failed) does; the same status does when it came earlier (the row keeps
// when it first got there); anything else does not.
bool status_replaces(const WhatsAppStatusUpdate& kept, const WhatsAppStatusUpdate& arriving);
// Whether `arriving` replaces the choice kept for its phone: a newer one does; one of the same
// second does only when it stops (a stop is never lost to a tie); an older one never does.
bool opt_out_replaces(const WhatsAppOptOut& kept, const WhatsAppOptOut& arriving);

}  // namespace vantorell

// Meta's WhatsApp webhook reader on arbitrary bytes: a body is read or refused with a
// message, and what is read keeps the reader's bounds (the count, the ids, the phones, the
// error texts), whole UTF-8 characters included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_check.h"
#include "whatsapp/webhook_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorell;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const JsonResult<WhatsAppUpdates> read = read_whatsapp_webhook(body);
  if (!read) {
    FUZZ_CHECK(!read.error().message.empty());
    return 0;
  }
  const WhatsAppUpdates& updates = read.value();
  FUZZ_CHECK(updates.statuses.size() + updates.opt_outs.size() <= kMaxWhatsAppUpdates);
  for (const WhatsAppStatusUpdate& status : updates.statuses) {
    FUZZ_CHECK(!status.wamid.empty() && status.wamid.size() <= kMaxWamidBytes);
    FUZZ_CHECK(status.at >= 0);
    FUZZ_CHECK((status.status == WhatsAppStatus::failed) == !status.error.empty());
    FUZZ_CHECK(status.error.size() <= kMaxWhatsAppErrorBytes);
    if (is_valid_utf8(body)) FUZZ_CHECK(is_valid_utf8(status.error));
    FUZZ_CHECK(!status_replaces(status, status));
  }
  for (const WhatsAppOptOut& opt_out : updates.opt_outs) {
    FUZZ_CHECK(!opt_out.phone.empty() && opt_out.phone.size() <= kMaxPhoneDigits);
    FUZZ_CHECK(opt_out.phone.find_first_not_of("0123456789") == std::string_view::npos);
    FUZZ_CHECK(opt_out.at >= 0);
    FUZZ_CHECK(!opt_out_replaces(opt_out, opt_out));
  }
  return 0;
}

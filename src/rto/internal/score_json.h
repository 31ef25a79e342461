// The members a score writes, shared by an order row and a what-if's answer. Private to rto.
#pragma once

#include <optional>

#include "json/json_writer.h"
#include "rto/order.h"

namespace vantorell::rto_internal {

// "rto_risk" (null without a score), "band", "reasons", "model", "action", with
// `with_message` "message", then "whatsapp_link" (or null), inside an open object.
void write_score_members(JsonWriter& out, const std::optional<OrderScore>& score,
                         bool with_message);

}  // namespace vantorell::rto_internal

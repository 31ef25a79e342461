// An order row as the orders table keeps it: one JSON text beside the columns the lists filter
// and sort on, so that its shape can grow without a migration of every column. Private to the
// store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rto/order.h"

namespace vantorell {

// The row's text. Members at their default (an empty text or list, false, zero, null) are left
// out; reading gives the same defaults back.
std::string order_row_text(const OrderRow& row);

// The row a text holds, or nothing when the text was damaged outside the program (not JSON, no
// order object, a member of the wrong type): such a row is skipped rather than failing a list.
// Reads every row kept so far, the older form that wrote every member included.
std::optional<OrderRow> order_row_from_text(std::string_view text);

// The same reading through a whole JSON tree: what order_row_from_text gives for every text,
// which reads the common rows in one pass without the tree. For tests.
std::optional<OrderRow> order_row_from_tree(std::string_view text);

}  // namespace vantorell

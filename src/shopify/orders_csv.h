// Shopify's orders export and a courier's return report, read into the orders and outcomes
// the COD return guard learns from. All or nothing: the rows, or the first fault with its
// line and column.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "csv/csv_rows.h"
#include "rto/order.h"

namespace vantorell {

// Shopify's orders CSV export: one row per line item, the order's own fields on its first
// row; columns found by header name (Name and Created at required; Id, Currency, Total,
// Discount Amount, Payment Method, Shipping Zip/City/Province/Address1/Address2/Name/Phone,
// Phone, Billing Phone, Email, Tags, Fulfillment Status, Cancelled at, Lineitem quantity,
// Lineitem name, Lineitem sku used when present). Each row with a line item's name or SKU
// adds a line (no product id: the export has none), up to kMaxOrderLines per order. Times as the
// export writes them ("2026-03-05 14:22:10 +0530"). An order without Id is known by its Name.
// Faults: a missing required column, a time, amount or quantity that does not parse, a negative
// amount, a currency that is not three letters, an order's rows not together.
std::variant<std::vector<ShopOrder>, CsvFault> read_orders_csv(std::string_view text);

// Rows of `order,outcome` (an order's name or id; delivered or rto), with or without that
// header: the form couriers' RTO reports reduce to.
std::variant<std::vector<ReportedOutcome>, CsvFault> read_outcomes_csv(std::string_view text);

}  // namespace vantorell

// Shopify's own checkout object (the body of its checkouts/create and checkouts/update
// webhooks), mapped onto the cart record the scorer reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cart_interceptor/cart_records.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "rto/order.h"

namespace vantorell {

// A JSON object with a "line_items" member: the mark of a checkout.
bool is_shopify_checkout(const Json& value);

// Maps a checkout. Missing or null pieces become the empty text or 0; a piece of the wrong
// kind (a quantity of -1, a price of "abc", a time without an offset) fails with a message
// naming it. Ids are written from the exact integer, never through a double.
JsonResult<ShopifyAbandonedCartPayload> map_shopify_checkout(const Json& checkout);

// The lifecycle's view of a checkout (see checkout_lifecycle.h), failing as
// map_shopify_checkout does, and also on a time or an amount of the wrong form or a
// checkout with neither token nor id. Money is read exactly.
JsonResult<CheckoutFacts> map_checkout_facts(const Json& checkout);
// An orders/create body: the checkout it came from (checkout_token, cart_token), its
// total_price and the first of its payment_gateway_names.
JsonResult<OrderFacts> map_order_facts(const Json& order);
// An orders/create, orders/updated or orders/cancelled body: the order's facts. The id is
// required; money must parse and not be negative; a currency, when given, must be a
// three-letter code. An order without pincode, phone, gateway or items is taken with what it
// has; without created_at, its created_at is 0 (the receiver puts the time received).
JsonResult<ShopOrder> map_shop_order(const Json& order);
// A fulfillments/create or fulfillments/update body: its order and shipment status.
JsonResult<FulfillmentNews> map_fulfillment(const Json& fulfillment);
// A fulfillment_events/create body: its order and the event's status.
JsonResult<FulfillmentNews> map_fulfillment_event(const Json& event);

// A checkouts/delete body: its token, else its id (one of them is required).
JsonResult<CheckoutDeletion> map_checkout_deletion(const Json& checkout);

// A decimal amount as Shopify writes money: optional minus, digits, optionally a point and
// digits ("4999.00"); read as the nearest double. Nothing for any other form.
std::optional<double> parse_decimal_amount(std::string_view text);

// An ISO 8601 date and time with a UTC offset ("2026-12-15T16:51:21-05:00", a fraction
// allowed, "Z" for UTC) as whole seconds since the Unix epoch, rounded down. Nothing for
// any other form or an impossible date.
std::optional<std::int64_t> parse_iso8601_seconds(std::string_view text);

}  // namespace vantorell

// An order's outcome from what the store reports, in any order: delivered, returned (a failed
// shipment, an RTO tag, a cancellation after shipping), cancelled before shipping, and the
// silence that settles a shipment as delivered.
#include "rto/order.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorell {
namespace {

// Times here are whole seconds, so a story's clock is plain addition to kPlaced.
constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kPlaced = 1'790'000'000;

// The base of the order builders below. The fixed id "5001" is also used by news() and the
// courier's report, so a story's events concern one order. Only updated_at varies, and it tells an
// older version from a newer one.
ShopOrder placed(std::int64_t updated_at = kPlaced) {
  ShopOrder order;
  order.id = "5001";
  order.name = "#1001";
  order.created_at = kPlaced;
  order.updated_at = updated_at;
  order.currency = "INR";
  order.gateways = {"Cash on Delivery (COD)"};
  order.phone = "98765 43210";
  return order;
}

ShopOrder shipped(std::int64_t updated_at) {
  ShopOrder order = placed(updated_at);
  order.fulfilled = true;
  return order;
}

// Built on shipped(), so a tagged order is also a fulfilled one, and an empty list stands for a
// tag taken off.
ShopOrder tagged(std::int64_t updated_at, std::vector<std::string> tags) {
  ShopOrder order = shipped(updated_at);
  order.tags = std::move(tags);
  return order;
}

// was_shipped alone separates the two expected results: true leads to rto, false to cancelled.
ShopOrder cancelled(std::int64_t updated_at, bool was_shipped) {
  ShopOrder order = was_shipped ? shipped(updated_at) : placed(updated_at);
  order.cancelled_at = updated_at;
  return order;
}

// The time is one day after kPlaced whatever the status, so two pieces of news in one story differ
// in their place in the list, not in their time.
FulfillmentNews news(std::string status) {
  return FulfillmentNews{.order_id = "5001", .status = std::move(status), .at = kPlaced + kDay};
}

struct Story {
  std::string what;
  std::vector<OrderEvent> events;
  // Passed with every event of the story, so it is the moment of judging and not the time of an
  // event.
  std::int64_t now;
  OrderOutcome outcome;
};

class OrderStories : public ::testing::TestWithParam<Story> {};

TEST_P(OrderStories, TheReportsGiveTheOutcome) {
  const Story& story = GetParam();
  SCOPED_TRACE(story.what);
  const OrderSettings settings;
  std::optional<OrderRow> row;
  for (const OrderEvent& event : story.events) {
    // An empty result means the event changed nothing, so the row built so far has to stay;
    // assigning it regardless would lose the order.
    if (std::optional<OrderRow> next = apply_order_event(row, event, settings, story.now)) {
      row = std::move(next);
    }
  }
  // Stops here when no event produced a row, since the next line dereferences it.
  ASSERT_TRUE(row);
  EXPECT_EQ(outcome_name(row->outcome), outcome_name(story.outcome));
}

// The pair at 29 and 30 days fixes the limit: silence settles a shipped order on day 30 itself,
// not after it. The last story waits 40 days and stays open, because an empty status leaves
// nothing shipped to settle. " rto " shows that case and outer spaces in a tag don't matter. Tests
// are named by index because the descriptions hold spaces, which GoogleTest doesn't accept in
// names.
INSTANTIATE_TEST_SUITE_P(
    Orders, OrderStories,
    ::testing::Values(
        Story{"placed", {placed()}, kPlaced, OrderOutcome::open},
        Story{"delivered",
              {placed(), news("in_transit"), news("delivered")},
              kPlaced + kDay,
              OrderOutcome::delivered},
        Story{"a failed delivery", {placed(), news("failure")}, kPlaced, OrderOutcome::rto},
        Story{"tagged RTO after its delivery was reported",
              {placed(), news("delivered"), tagged(kPlaced + 9 * kDay, {"VIP", " rto "})},
              kPlaced + 9 * kDay,
              OrderOutcome::rto},
        Story{"a delivery reported after the return: it stays returned",
              {placed(), news("failure"), news("delivered")},
              kPlaced,
              OrderOutcome::rto},
        Story{"the tag removed later: it stays returned",
              {tagged(kPlaced + 1, {"RTO"}), tagged(kPlaced + 2, {})},
              kPlaced,
              OrderOutcome::rto},
        Story{"cancelled before shipping",
              {placed(), cancelled(kPlaced + 60, false)},
              kPlaced,
              OrderOutcome::cancelled},
        Story{"cancelled after shipping",
              {shipped(kPlaced + 1), cancelled(kPlaced + 9, true)},
              kPlaced,
              OrderOutcome::rto},
        Story{"shipped, no news, not yet settled",
              {shipped(kPlaced)},
              kPlaced + 29 * kDay,
              OrderOutcome::open},
        Story{"shipped, no news for 30 days",
              {shipped(kPlaced)},
              kPlaced + 30 * kDay,
              OrderOutcome::delivered},
        Story{"news before its order", {news("failure"), placed()}, kPlaced, OrderOutcome::rto},
        Story{"an older update after a newer one",
              {tagged(kPlaced + 50, {"RTO"}), placed(kPlaced + 10)},
              kPlaced,
              OrderOutcome::rto},
        Story{"a courier's report",
              {placed(), ReportedOutcome{"5001", OrderOutcome::rto}},
              kPlaced,
              OrderOutcome::rto},
        Story{"a cancelled fulfilment ships nothing",
              {placed(), news("")},
              kPlaced + 40 * kDay,
              OrderOutcome::open}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Orders, AnOlderUpdateKeepsTheNewerFactsAndARepeatChangesNothing) {
  const OrderSettings settings;
  ShopOrder newer = placed(kPlaced + 50);
  newer.pincode = "110094";
  const std::optional<OrderRow> row = apply_order_event(std::nullopt, newer, settings, kPlaced);
  ASSERT_TRUE(row);
  ShopOrder older = placed(kPlaced + 10);
  older.pincode = "400001";
  // Both calls start from the same stored row. This update is stamped 10 against the stored 50, so
  // its different pincode must not get in; the later clock, 99, is no change by itself either.
  EXPECT_FALSE(apply_order_event(row, older, settings, kPlaced + 99));
  EXPECT_FALSE(apply_order_event(row, newer, settings, kPlaced + 99));
}

// One matching gateway is enough, as with a gift card plus "cod", and case is ignored, also for
// names from the settings. "Codex Pay" guards against matching the letters at the start of a
// longer word. An empty list is not COD.
TEST(Orders, WhatCountsAsCashOnDelivery) {
  OrderSettings settings;
  settings.cod_gateways = {"Shiprocket COD Plus"};
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"Cash on Delivery (COD)"}, true},
      {{"cash on delivery"}, true},
      {{"COD"}, true},
      {{"Razorpay Secure (UPI, Cards, Wallets, NetBanking)"}, false},
      {{"gift_card", "cod"}, true},
      {{"Codex Pay"}, false},
      {{"shiprocket cod plus"}, true},
      {{}, false},
  };
  for (const auto& [gateways, cod] : cases) {
    EXPECT_EQ(is_cod_order(gateways, settings), cod) << ::testing::PrintToString(gateways);
  }
}

// Different spellings of one number must give one key, or a customer's history would split: the
// leading 0 and the +91 both end as 91 and ten digits. "12" is too short to be a phone, so the
// trimmed, lower-case email takes over. With neither, the key is empty.
TEST(Orders, TheCustomerIsTheirPhoneElseTheirEmail) {
  EXPECT_EQ(customer_key("+91 98765-43210", "A@B.in"), "919876543210");
  EXPECT_EQ(customer_key("09876543210", ""), "919876543210");
  EXPECT_EQ(customer_key("12", " Asha@Example.IN "), "asha@example.in");
  EXPECT_EQ(customer_key("", ""), "");
}

}  // namespace
}  // namespace vantorell

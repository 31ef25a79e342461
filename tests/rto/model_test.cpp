// The COD risk model's parts on hand-made orders: the history's counts, the features, the
// measures of a ranking, the rules' view of an order and what a score carries.
#include "rto/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cart_interceptor/recovery.h"
#include "json/json_writer.h"

namespace vantorell {
namespace {

// Checks the risk scoring code against expected numbers worked out by hand. Many tests start from
// one ordinary order made by order_row, change the fields under test, and either load such rows
// into an OrderHistory or score them directly. The history supplies counts, order_features turns a
// row and those counts into numbers, and a model or the fixed rules turn the row into a risk, a
// band and reasons. Histories must be filled before features are taken from them, since the
// smoothed rates depend on every labelled order added.
constexpr std::int64_t kNoonIndia = 1'767'249'000;  // 2026-01-01T06:30:00Z, 12:00 in India

// Builds a prepaid-looking baseline that trips no rule: 1000.00 INR, one unit, a full phone number
// and a long address with a number in it. Tests rely on that, so a changed default here shifts
// expected values across the file.
OrderRow order_row(std::string id, std::string pincode, OrderOutcome outcome) {
  OrderRow row;
  row.seen_order = true;
  // Copied, not moved, because the next line still reads id: "1" gives the name "#1".
  row.order.id = id;
  row.order.name = "#" + id;
  row.order.created_at = kNoonIndia;
  row.order.currency = "INR";
  row.order.total = *parse_money("1000.00");
  row.order.pincode = std::move(pincode);
  row.order.province = "Delhi";
  row.order.phone = "+91 98765 43210";
  row.order.address = "Flat 12, Shanti Nagar Road";
  row.order.items = 1;
  // The same key for every row, so orders added to one history pile up on one customer unless a
  // test overwrites the key.
  row.customer_key = "919876543210";
  row.outcome = outcome;
  return row;
}

// The enumerator's position is the index into values; the hand-written model below indexes its
// weights and means the same way.
double value(const OrderFeatures& f, Feature feature) {
  return f.values[static_cast<std::size_t>(feature)];
}

TEST(OrderHistoryTest, CountsLabelledOrdersByPlaceAndCustomer) {
  OrderHistory history;
  history.add(order_row("1", "110094", OrderOutcome::rto));
  history.add(order_row("2", "110 094", OrderOutcome::delivered));  // the same pincode
  history.add(order_row("3", "110001", OrderOutcome::rto));
  history.add(order_row("4", "10001", OrderOutcome::rto));  // abroad: no pincode counts
  // Not labels: counted nowhere.
  history.add(order_row("5", "110094", OrderOutcome::open));
  history.add(order_row("6", "110094", OrderOutcome::cancelled));
  // A returned outcome alone is not enough to count: the order itself must have been seen.
  OrderRow unseen = order_row("7", "110094", OrderOutcome::rto);
  unseen.seen_order = false;
  history.add(unseen);

  struct Case {
    std::string what;
    PastOrders got;
    std::uint32_t orders, rto;
  };
  // Only orders 1 to 4 count. Pincode 110094 has orders 1 and 2, one of them returned. District
  // 110555 was never ordered from, but it shares the leading 110 with orders 1, 2 and 3, giving 3
  // and 2. Order 4 has a five-digit code, so it is missing from pincode and district counts yet
  // still enters the state, the customer and the total: 4 and 3. Spaces in a pincode and the case
  // and outer spaces of a state make no difference.
  const std::vector<Case> cases = {
      {"pincode", history.pincode("110094"), 2, 1},
      {"pincode with spaces", history.pincode(" 110 094 "), 2, 1},
      {"district", history.district("110555"), 3, 2},
      {"foreign postal code", history.pincode("10001"), 0, 0},
      {"foreign district", history.district("10001"), 0, 0},
      {"pincode starting with 0", history.pincode("010094"), 0, 0},
      {"state, other case", history.state("  DELHI "), 4, 3},
      {"customer", history.customer("919876543210"), 4, 3},
      {"unknown customer", history.customer("someone@example.com"), 0, 0},
      {"all", history.all(), 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.orders, c.orders);
    EXPECT_EQ(c.got.rto, c.rto);
  }
}

// Each place's rate is pulled toward the place around it: the pincode toward its district,
// the district toward its state, the state toward the store.
TEST(OrderFeaturesTest, RatesAreSmoothedTowardThePlaceAroundThem) {
  OrderHistory history;
  // Six returns in eight orders at 110094, then twelve deliveries elsewhere. All twenty carry the
  // province Delhi, so the state's counts equal the store's while the district's do not.
  for (int i = 0; i < 8; ++i) {
    history.add(order_row("p" + std::to_string(i), "110094",
                          i < 6 ? OrderOutcome::rto : OrderOutcome::delivered));
  }
  for (int i = 0; i < 12; ++i) {
    history.add(order_row("q" + std::to_string(i), "560001", OrderOutcome::delivered));
  }
  const OrderFeatures risky = order_features(order_row("x", "110094", OrderOutcome::open), history);
  // The scored row is open and is not added to the history, so it cannot influence its own rates.
  const OrderFeatures abroad = order_features(order_row("y", "10001", OrderOutcome::open), history);
  // The store's rate is itself smoothed, by one return in two imaginary orders: 7 / 22, about
  // 0.318. This keeps it defined with an empty history.
  const double store = (6.0 + 1.0) / (20.0 + 2.0);
  // The outer rate stands in for 20 extra orders at the state, 10 at the district and 5 at the
  // pincode, so smaller places need less evidence to move. Here that gives about 0.309, then
  // 0.505, then 0.656, climbing toward the raw 6 / 8.
  const double delhi = (6.0 + 20.0 * store) / (20.0 + 20.0);
  const double district = (6.0 + 10.0 * delhi) / (8.0 + 10.0);
  EXPECT_DOUBLE_EQ(value(risky, Feature::state_rate), delhi);
  EXPECT_DOUBLE_EQ(value(risky, Feature::district_rate), district);
  EXPECT_DOUBLE_EQ(value(risky, Feature::pincode_rate), (6.0 + 5.0 * district) / (8.0 + 5.0));
  // Abroad the pincode adds nothing: its rates are its state's.
  EXPECT_DOUBLE_EQ(value(abroad, Feature::district_rate), delhi);
  EXPECT_DOUBLE_EQ(value(abroad, Feature::pincode_rate), delhi);
  EXPECT_EQ(abroad.pincode.orders, 0u);
  EXPECT_EQ(risky.pincode.orders, 8u);
  EXPECT_EQ(risky.pincode.rto, 6u);
  EXPECT_EQ(value(risky, Feature::first_order), 0.0);
  // All twenty rows share one customer key, so the customer has 6 returns and 2 + 12 = 14
  // deliveries. The logarithm of one plus the count keeps zero at zero and flattens large counts.
  EXPECT_DOUBLE_EQ(value(risky, Feature::customer_rto), std::log1p(6.0));
  EXPECT_DOUBLE_EQ(value(risky, Feature::customer_delivered), std::log1p(14.0));
}

TEST(OrderFeaturesTest, OrderFactsBecomeTheirFeatures) {
  struct Case {
    std::string what;
    void (*change)(OrderRow&);
    Feature feature;
    double expected;
  };
  // Each change touches only the field its feature reads; an empty change tests the baseline. The
  // discount share is taken of the price before the discount: 250 / (1000 + 250) = 0.2, and a
  // missing total must give 0 instead of a division. Three units give log(1 + 3). Repeated words
  // are matched without regard to case, "Gali gali", and also outside ASCII, while single letters
  // such as "A" do not count.
  const std::vector<Case> cases = {
      {"discount share", [](OrderRow& r) { r.order.discounts = *parse_money("250.00"); },
       Feature::discount_share, 0.2},
      {"no total, no share", [](OrderRow& r) { r.order.total = {}; }, Feature::discount_share, 0.0},
      {"order value", [](OrderRow&) {}, Feature::order_value, std::log1p(1000.0)},
      {"units", [](OrderRow& r) { r.order.items = 3; }, Feature::item_count, std::log(4.0)},
      {"cod", [](OrderRow& r) { r.cod = true; }, Feature::cod, 1.0},
      {"reachable phone", [](OrderRow&) {}, Feature::phone_unreachable, 0.0},
      {"truncated phone", [](OrderRow& r) { r.order.phone = "98765"; }, Feature::phone_unreachable,
       1.0},
      {"no phone", [](OrderRow& r) { r.order.phone = ""; }, Feature::phone_unreachable, 1.0},
      {"a good address", [](OrderRow&) {}, Feature::address_short, 0.0},
      {"a short address", [](OrderRow& r) { r.order.address = "near temple 4"; },
       Feature::address_short, 1.0},
      {"no house number", [](OrderRow& r) { r.order.address = "Shanti Nagar Road, Delhi"; },
       Feature::address_no_number, 1.0},
      {"a house number", [](OrderRow&) {}, Feature::address_no_number, 0.0},
      {"a repeated word", [](OrderRow& r) { r.order.address = "12 Gali gali no. 4, Delhi"; },
       Feature::address_repeated, 1.0},
      {"single letters may repeat", [](OrderRow& r) { r.order.address = "A block, A wing, 12"; },
       Feature::address_repeated, 0.0},
      {"repeated word in Devanagari",
       [](OrderRow& r) { r.order.address = "12 \u0917\u0932\u0940 \u0917\u0932\u0940"; },
       Feature::address_repeated, 1.0},
      {"no customer seen before", [](OrderRow&) {}, Feature::first_order, 1.0},
  };
  // With no past orders the customer is unknown, which is what makes first_order 1 in the last
  // case.
  const OrderHistory empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh row for each case, so one change cannot leak into the next.
    OrderRow row = order_row("1", "110094", OrderOutcome::open);
    c.change(row);
    EXPECT_NEAR(value(order_features(row, empty), c.feature), c.expected, 1e-12);
  }
}

// An hour of the day in India is its own record pulled toward the store's, as a place is; an
// hour with no past order is the store's rate, wherever it lies on the clock.
TEST(OrderFeaturesTest, AnHourIsItsRecordPulledTowardTheStore) {
  constexpr std::int64_t kTwoInIndia = 1'767'299'400;  // 2026-01-01T20:30:00Z
  OrderHistory history;
  for (int i = 0; i < 3; ++i) {
    OrderRow row = order_row("n" + std::to_string(i), "110094",
                             i < 2 ? OrderOutcome::rto : OrderOutcome::delivered);
    // The day before, at 02:00, 02:10 and 02:20 in India: different dates and minutes must fall
    // into the same hour.
    row.order.created_at = kTwoInIndia - 86'400 + 600 * i;
    history.add(row);
  }
  OrderRow morning = order_row("m", "110094", OrderOutcome::delivered);
  morning.order.created_at = 1'767'227'400;  // 06:00 in India
  history.add(morning);
  // Two returns in four orders, smoothed: 3 / 6 = 0.5.
  const double store = (2.0 + 1.0) / (4.0 + 2.0);

  struct Case {
    std::string what;
    std::int64_t created_at;
    int hour;
    std::uint32_t orders, rto;
    double rate;
  };
  // India is 5 hours 30 minutes ahead of UTC, so the hour changes at half past in UTC; the 05:59
  // and 06:00 cases sit on either side of that edge. Hour 2 gives (2 + 20 * 0.5) / 23, about
  // 0.522, and hour 6 gives 10 / 21, about 0.476. For the negative time, -3600 + 19800 = 16200
  // seconds, which is 04:30.
  const std::vector<Case> cases = {
      {"20:30 UTC is 02:00 in India", kTwoInIndia, 2, 3, 2, (2.0 + 20.0 * store) / 23.0},
      {"00:29 UTC is 05:59 in India", 1'767'227'340, 5, 0, 0, store},
      {"00:30 UTC is 06:00 in India", 1'767'227'400, 6, 1, 0, 20.0 * store / 21.0},
      {"noon, an hour never seen", kNoonIndia, 12, 0, 0, store},
      {"23:00 UTC before 1970 is 04:30 in India", -3600, 4, 0, 0, store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrderRow row = order_row("x", "110094", OrderOutcome::open);
    row.order.created_at = c.created_at;
    const OrderFeatures f = order_features(row, history);
    EXPECT_EQ(f.hour, c.hour);
    EXPECT_EQ(f.at_hour.orders, c.orders);
    EXPECT_EQ(f.at_hour.rto, c.rto);
    EXPECT_DOUBLE_EQ(value(f, Feature::hour_rate), c.rate);
  }
  // Hours outside 0 to 23 must come back as empty counts, not as a read beyond the table.
  EXPECT_EQ(history.hour(24).orders, 0u);
  EXPECT_EQ(history.hour(-1).orders, 0u);
}

TEST(EvaluateTest, MeasuresOfSmallRankings) {
  struct Case {
    std::string what;
    std::vector<double> scores;
    std::vector<bool> returned;
    Metrics expected;
  };
  // Expected values stand in the order auc, pr_auc, precision_at_20, recall_at_20, brier. With
  // five orders the top 20% is one order, so a perfect ranking still recalls only one of two
  // returns, 0.5; with two orders it is still one. In the interleaved case 5 of the 6 pairs of a
  // returned and a kept order are ranked right, and the returns sit at ranks 1 and 3, giving
  // precisions 1 and 2/3. Without returns auc is 0.5, but with no orders at all it is 0.
  const std::vector<Case> cases = {
      {"perfect",
       {0.9, 0.8, 0.2, 0.1, 0.1},
       {true, true, false, false, false},
       {1.0, 1.0, 1.0, 0.5, (0.01 + 0.04 + 0.04 + 0.01 + 0.01) / 5}},
      {"reversed",
       {0.1, 0.2, 0.8, 0.9, 0.9},
       {true, true, false, false, false},
       {0.0, (1.0 / 4 + 2.0 / 5) / 2, 0.0, 0.0, (0.81 + 0.64 + 0.64 + 0.81 + 0.81) / 5}},
      // Every score equal: no ranking at all; the top 20% holds the average share.
      {"ties",
       {0.5, 0.5, 0.5, 0.5, 0.5},
       {true, false, false, true, false},
       {0.5, 0.4, 0.4, 0.2, 0.25}},
      {"interleaved",
       {0.9, 0.8, 0.7, 0.6, 0.5},
       {true, false, true, false, false},
       {5.0 / 6, (1.0 + 2.0 / 3) / 2, 1.0, 0.5, (0.01 + 0.64 + 0.09 + 0.36 + 0.25) / 5}},
      {"certain and right", {1.0, 0.0}, {true, false}, {1.0, 1.0, 1.0, 1.0, 0.0}},
      {"certain and wrong", {0.0, 1.0}, {true, false}, {0.0, 0.5, 0.0, 0.0, 1.0}},
      {"no returns", {0.3, 0.1}, {false, false}, {0.5, 0.0, 0.0, 0.0, 0.05}},
      {"nothing", {}, {}, {0.0, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Metrics m = evaluate(c.scores, c.returned);
    EXPECT_NEAR(m.auc, c.expected.auc, 1e-12);
    EXPECT_NEAR(m.pr_auc, c.expected.pr_auc, 1e-12);
    EXPECT_NEAR(m.precision_at_20, c.expected.precision_at_20, 1e-12);
    EXPECT_NEAR(m.recall_at_20, c.expected.recall_at_20, 1e-12);
    EXPECT_NEAR(m.brier, c.expected.brier, 1e-12);
  }
}

// Ten orders, the top 20% two of them: a tie across the cut counts in proportion.
TEST(EvaluateTest, TiesAcrossTheTopFifthCountInProportion) {
  // The order at 0.9 takes one of the two places and was not returned. The four at 0.5 compete for
  // the other place and hold two returns, so their order in the input must not matter. The third
  // return, at 0.1, counts only in the recall's divisor.
  const std::vector<double> scores = {0.9, 0.5, 0.5, 0.5, 0.5, 0.1, 0.1, 0.1, 0.1, 0.1};
  const std::vector<bool> returned = {false, true,  true,  false, false,
                                      false, false, false, false, true};
  const Metrics m = evaluate(scores, returned);
  // One of the four tied at 0.5 is flagged: on average half a return.
  EXPECT_NEAR(m.precision_at_20, 0.5 / 2, 1e-12);
  EXPECT_NEAR(m.recall_at_20, 0.5 / 3, 1e-12);
}

TEST(RulesScoreTest, TheCheckoutRulesOnAnOrder) {
  struct Case {
    std::string what;
    bool cod;
    std::vector<std::string> gateways;
    std::string total;
    std::string phone;
    std::uint32_t items;
    double risk;
    std::string band;
    std::size_t reasons;
  };
  // Risks add up from a base of 0.15: cash on delivery adds 0.25, a high value 0.35, a truncated
  // phone 0.30 and a bulk order 0.20. All together would be 1.25, so the last case shows the cap
  // at 1.0. The bands show 0.60 still medium and 0.70 already high. A gateway whose name merely
  // begins with "Cash" must not make a prepaid order count as cash.
  const std::vector<Case> cases = {
      {"prepaid", false, {"Razorpay"}, "1000.00", "+919876543210", 1, 0.15, "low", 0},
      {"prepaid through a gateway named Cashfree",
       false,
       {"Cashfree"},
       "1000.00",
       "+919876543210",
       1,
       0.15,
       "low",
       0},
      {"prepaid, no gateway", false, {}, "1000.00", "+919876543210", 1, 0.15, "low", 0},
      {"cod", true, {"Cash on Delivery (COD)"}, "1000.00", "+919876543210", 1, 0.40, "medium", 1},
      {"cod of high value", true, {"COD"}, "5000.00", "+919876543210", 1, 0.75, "high", 2},
      {"cod, truncated phone", true, {"COD"}, "1000.00", "98765", 1, 0.70, "high", 2},
      // No phone at all is not a truncated one.
      {"cod, no phone", true, {"COD"}, "1000.00", "", 1, 0.40, "medium", 1},
      {"cod, bulk", true, {"COD"}, "1000.00", "+919876543210", 6, 0.60, "medium", 2},
      {"every rule: at most three reasons", true, {"COD"}, "5000.00", "98765", 6, 1.0, "high", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrderRow row = order_row("1", "110094", OrderOutcome::open);
    row.cod = c.cod;
    row.order.gateways = c.gateways;
    row.order.total = *parse_money(c.total);
    row.order.phone = c.phone;
    row.order.items = c.items;
    const OrderScore score = rules_score(row);
    EXPECT_NEAR(score.rto_risk, c.risk, 1e-12);
    EXPECT_EQ(score.band, c.band);
    EXPECT_EQ(score.reasons.size(), c.reasons);
    EXPECT_EQ(score.model, "rules");
    // In the last case four rules apply but three reasons are kept, and the phone's must be among
    // them.
    const auto phone_reasons = std::count_if(
        score.reasons.begin(), score.reasons.end(),
        [](const std::string& r) { return r.find("Invalid or truncated") != std::string::npos; });
    EXPECT_EQ(phone_reasons, c.phone == "98765" ? 1 : 0);
  }
}

TEST(RtoModelTest, HighRiskCodOrdersAreAskedToConfirmOnWhatsApp) {
  const std::string link_start = "https://wa.me/919876543210?text=";
  struct Case {
    std::string what;
    bool cod;
    std::string total;
    std::string phone;
    ScoreOptions options;
    std::string band;
    bool action;
    bool link;
  };
  // Empty options leave the usual bands in place. A threshold replaces the limit for high and is
  // strict: a risk of 0.40 is high above 0.3 but not above 0.4. The action needs both a high band
  // and cash on delivery, so a prepaid order at 0.15 over a limit of 0.1 is high without being
  // asked. A truncated phone still gets the action and the message, but no link.
  const std::vector<Case> cases = {
      {"cod, high", true, "5000.00", "+91 98765 43210", {}, "high", true, true},
      {"cod, high, with a code",
       true,
       "5000.00",
       "+91 98765 43210",
       {std::nullopt, "PAY10"},
       "high",
       true,
       true},
      {"cod, medium", true, "1000.00", "+91 98765 43210", {}, "medium", false, false},
      {"cod, above --rto-high", true, "1000.00", "+91 98765 43210", {0.3, ""}, "high", true, true},
      {"cod, at --rto-high is not above it",
       true,
       "1000.00",
       "+91 98765 43210",
       {0.4, ""},
       "medium",
       false,
       false},
      {"cod, high, truncated phone", true, "1000.00", "98765", {}, "high", true, false},
      {"prepaid above --rto-high",
       false,
       "1000.00",
       "+91 98765 43210",
       {0.1, "PAY10"},
       "high",
       false,
       false},
      {"prepaid", false, "1000.00", "+91 98765 43210", {}, "low", false, false},
  };
  // A default-constructed model has learned nothing and scores by the rules.
  const RtoModel rules;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrderRow row = order_row("1001", "110094", OrderOutcome::open);
    row.order.customer_name = "Asha";
    row.cod = c.cod;
    row.order.total = *parse_money(c.total);
    row.order.phone = c.phone;
    const OrderScore score = rules.score(row, c.options);
    EXPECT_EQ(score.model, "rules");
    EXPECT_EQ(score.band, c.band);
    EXPECT_EQ(score.action, c.action ? "CONFIRM_COD_ON_WHATSAPP" : "");
    EXPECT_EQ(score.whatsapp_link.has_value(), c.link);
    // Without an action the message must be empty too, even when a discount code was given.
    if (!c.action) {
      EXPECT_EQ(score.message, "");
      continue;
    }
    for (const std::string& part : {std::string("Asha"), std::string("#1001"), c.total + " INR",
                                    std::string("cash on delivery")}) {
      EXPECT_NE(score.message.find(part), std::string::npos) << part << " in " << score.message;
    }
    // The code appears exactly when the options carry it, and the next check keeps the word
    // "discount" out of the message in either case.
    EXPECT_EQ(score.message.find("PAY10") != std::string::npos, c.options.discount_code == "PAY10");
    EXPECT_EQ(score.message.find("discount"), std::string::npos);
    if (c.link) {
      // The typed "+91 98765 43210" must reach the link as bare digits with the country code.
      EXPECT_EQ(*score.whatsapp_link, whatsapp_link("919876543210", score.message));
    }
  }
}

// A learned model written by hand: the features as they are, a few weights.
RtoModel learned_model(const std::vector<std::pair<Feature, double>>& weights,
                       const std::vector<std::pair<Feature, double>>& means, double bias) {
  // Starting from a default model's own text keeps the feature list and array lengths valid, so
  // only the numbers under test need setting.
  Json model = Json::parse(RtoModel().to_json());
  for (const auto& [feature, weight] : weights) {
    model["weights"][static_cast<std::size_t>(feature)] = weight;
  }
  for (const auto& [feature, mean] : means)
    model["means"][static_cast<std::size_t>(feature)] = mean;
  model["bias"] = bias;
  // Without this the text would be read back as a model that still scores by the rules.
  model["card"]["active"] = "learned";
  const std::optional<RtoModel> read = RtoModel::from_json(model.dump());
  // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns a
  // value; the fallback below lets the test run on and fail visibly.
  EXPECT_TRUE(read.has_value());
  return read.value_or(RtoModel());
}

// The reasons are the three largest pushes up, in words a person can check; a push that runs
// against its meaning (a state better than the store "raising" the risk) is never one.
TEST(RtoModelTest, ReasonsAreTheLargestPushesUpThatMeanWhatTheySay) {
  // The negative weight on the state with a mean of 1.0 is the trap: any state rate below 1 then
  // pushes the risk up, although a lower rate means fewer returns.
  const RtoModel base = learned_model({{Feature::cod, 2.0},
                                       {Feature::customer_rto, 1.5},
                                       {Feature::state_rate, -10.0},
                                       {Feature::phone_unreachable, 1.0},
                                       {Feature::hour_rate, 0.5}},
                                      {{Feature::state_rate, 1.0}}, -1.0);
  // Every past order placed at 02:00 in India, the hour of the order scored.
  constexpr std::int64_t kTwoInIndia = 1'767'299'400;
  OrderHistory history;
  for (int i = 0; i < 3; ++i) {
    OrderRow row = order_row("h" + std::to_string(i), "110094",
                             i < 2 ? OrderOutcome::rto : OrderOutcome::delivered);
    row.order.created_at = kTwoInIndia - 86'400;
    history.add(row);
  }
  // Elsewhere, worse: no place of the order is worse than the store.
  for (int i = 0; i < 4; ++i) {
    OrderRow bihar = order_row("b" + std::to_string(i), "845001", OrderOutcome::rto);
    bihar.order.province = "Bihar";
    bihar.order.created_at = kTwoInIndia - 86'400;
    bihar.customer_key = "someone@example.com";
    history.add(bihar);
  }
  // The history is attached to the model because score receives only the row and options; the
  // features below must come from the same history to match.
  const RtoModel model = base.with_history(history);
  OrderRow row = order_row("1", "110094", OrderOutcome::open);
  row.order.created_at = kTwoInIndia;
  const OrderFeatures f = order_features(row, history);
  // The store stands at (6 + 1) / (7 + 2), about 0.778, and Delhi at (2 + 20 * 0.778) / 23, about
  // 0.763, so the push is about 2.37. The loop below changes only cod and phone, so this value
  // holds for both cases.
  const double state_push = -10.0 * (f.values[static_cast<std::size_t>(Feature::state_rate)] - 1.0);
  ASSERT_GT(state_push, 2.0);  // the largest push of all, yet no reason
  // 6 of the 7 at that hour, pulled toward the store's 7 in 9: a little worse than the store.
  const double hour_rate = (6.0 + 20.0 * 7.0 / 9.0) / 27.0;
  ASSERT_DOUBLE_EQ(f.values[static_cast<std::size_t>(Feature::hour_rate)], hour_rate);

  struct Case {
    std::string what;
    bool cod;
    std::string phone;
    std::vector<std::string> reasons;
    double pushes;  // the sum of weight times value, beside the state's
  };
  // The first case has pushes of 2.0 for cash, 1.5 * log(3), about 1.65, for the refusals, 1.0 for
  // the phone and about 0.40 for the hour, so the hour falls out as the fourth. In the second case
  // cash and phone push nothing, which lets the hour in; two reasons are then all there are, and
  // the list is not padded.
  const std::vector<Case> cases = {
      {"cod, unreachable, refuser, night",
       true,
       "98765",
       {"Cash on delivery", "2 earlier orders refused by this customer",
        "No reachable WhatsApp number"},
       2.0 + 1.5 * std::log(3.0) + 1.0 + 0.5 * hour_rate},
      {"prepaid, reachable, refuser, night",
       false,
       "+91 98765 43210",
       {"2 earlier orders refused by this customer",
        "Placed at 02:00 India time: 6 of 7 past orders placed in that hour returned"},
       1.5 * std::log(3.0) + 0.5 * hour_rate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    row.cod = c.cod;
    row.order.phone = c.phone;
    const OrderScore score = model.score(row, {});
    EXPECT_EQ(score.model, "learned");
    EXPECT_EQ(score.reasons, c.reasons);
    // The logistic function of the bias, -1.0, plus all pushes. The state's push counts in the
    // risk even though it is never named as a reason.
    EXPECT_NEAR(score.rto_risk, 1.0 / (1.0 + std::exp(1.0 - c.pushes - state_push)), 1e-12);
  }
}

TEST(RtoModelTest, MalformedModelTextsAreNotRead) {
  const std::string good = RtoModel().to_json();
  // The unchanged text must be readable first, or the rejections below would prove nothing about
  // the edits.
  ASSERT_TRUE(RtoModel::from_json(good).has_value());
  // Fails when the fragment is not found, so a change in how the model is written out cannot
  // quietly turn a case into a test of the good text.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Each edit breaks one thing in otherwise valid text: feature names must match, the weights must
  // be as many as the features and be numbers, a scale must not be zero, the card must be present
  // with a known active model, and counts must not be negative. Reading reports failure as an
  // empty optional.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "{\"features\":"},
      {"an array", "[]"},
      {"another feature set", replaced("\"pincode_rate\"", "\"pin_rate\"")},
      {"a weight too few", replaced("\"weights\":[0.0,", "\"weights\":[")},
      {"a weight as text", replaced("\"weights\":[0.0", "\"weights\":[\"0\"")},
      {"a zero scale", replaced("\"scales\":[1.0", "\"scales\":[0.0")},
      {"an unknown active model", replaced("\"active\":\"rules\"", "\"active\":\"tree\"")},
      {"no card", replaced("\"card\":", "\"kard\":")},
      {"a negative count", replaced("\"labelled\":0", "\"labelled\":-1")},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what + ": " + text);
    EXPECT_FALSE(RtoModel::from_json(text).has_value());
  }
}

}  // namespace
}  // namespace vantorell

// A store's checkouts through both ledgers: the states a stream of events and the timer move
// them through, what is counted and when, the figures, and a timer that outlives a restart.
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "json/json_reader.h"
#include "store/memory_ledger.h"
#include "store_fixture.h"

namespace vantorell {
namespace {

// Plays scripted checkout events and timer rounds into a ledger, then compares the states, counts
// and money it reports. The builders at the top make checkout and order facts, `deliver` and
// `timer` wrap them as steps, `apply` and `abandon` run a step, and `outcome_of` reads the result
// back. Time is passed in as a number with each call, so an hour's wait costs nothing. The
// parameterised suite runs on the memory ledger and on the file ledger; the file-only tests add
// reopening and two ledgers on one path.
constexpr std::int64_t kHour = 3600;
// Receipt time of the first event: now, as the store file forgets delivery ids after a week.
const std::int64_t kStart = unix_seconds_now();

// A COD checkout of 4999.00 with a reachable phone: it scores 75, high risk.
CheckoutFacts checkout(const std::string& token, std::int64_t updated_at,
                       const std::string& total = "4999.00") {
  // The three names are all derived from the token, so a test can reach one checkout by each of
  // them: for "c", an order may say "cart-c" and a deletion "id-c".
  CheckoutFacts facts;
  facts.token = token;
  facts.checkout_id = "id-" + token;
  facts.cart_token = "cart-" + token;
  facts.cart.checkout_id = token;
  facts.cart.customer_name = "Asha Verma";
  facts.cart.phone = "+91 98765 43210";
  facts.cart.shipping_pincode = "560001";
  facts.cart.shipping_city = "Bengaluru";
  facts.cart.payment_gateway = "Cash on Delivery (COD)";
  // The total must be text that `parse_money` accepts, as the result is dereferenced at once. The
  // cart's double is taken from the parsed amount so that the two totals agree.
  facts.total_price = *parse_money(total);
  facts.cart.total_price = money_as_double(facts.total_price);
  facts.abandoned_checkout_url = "https://shop.example/checkouts/" + token + "/recover";
  // The creation time is the same for each checkout built here; which of two updates is newer
  // rests on `updated_at` alone.
  facts.created_at = kStart;
  facts.updated_at = updated_at;
  return facts;
}

// The token is fixed at "t", so a caller that wants several of these in one list must rename them.
CheckoutFacts checkout_facts_with(const std::string& phone, const std::string& email) {
  CheckoutFacts facts = checkout("t", kStart);
  facts.cart.phone = phone;
  facts.cart.email = email;
  return facts;
}

// Moves `updated_at` along with the completion, because a completion older than the kept update is
// ignored: with an update at t + 100 already kept, one completed at t + 50 changes nothing.
CheckoutFacts completed(CheckoutFacts facts, std::int64_t at) {
  facts.completed_at = at;
  facts.updated_at = at;
  return facts;
}

// Leaves `created_at` unset, so the order doesn't say when it was placed. Delivered after the
// abandonment it then counts as a recovery; a test of an order placed earlier has to fill in
// `OrderFacts` itself.
OrderFacts order(const std::string& checkout_token, const std::string& total,
                 const std::string& cart_token = "") {
  return OrderFacts{.checkout_token = checkout_token,
                    .cart_token = cart_token,
                    .total_price = *parse_money(total),
                    .currency = "INR",
                    .gateway = "Razorpay",
                    .created_at = std::nullopt,
                    .discount_codes = {}};
}

// One step of a story: an event delivered at `now` (under `delivery_id` when given), or the
// timer's round at `now` when there is no event.
struct Step {
  // Only for failure messages: it names the step in the trace and in `apply`.
  std::string what;
  // Must be set before the step goes to `apply`, which dereferences it unchecked.
  std::optional<CheckoutEvent> event;
  // The receipt time of an event, or the clock reading given to the timer. It is separate from the
  // times inside the event, which may be older.
  std::int64_t now = kStart;
  // Empty means no id, and such steps are not taken for repeats of each other: a create and an
  // update that both leave it empty both take effect.
  std::string delivery_id;
};

Step deliver(std::string what, CheckoutEvent event, std::int64_t now,
             std::string delivery_id = "") {
  return Step{std::move(what), std::move(event), now, std::move(delivery_id)};
}

Step timer(std::int64_t now) { return Step{"timer", std::nullopt, now, ""}; }

// The ledger's answer in plain values, so that a mismatch prints readable text.
struct Outcome {
  std::map<std::string, std::string> states;  // token → state
  std::uint64_t intercepted = 0;
  std::uint64_t cod_blocked = 0;
  std::string recovered_revenue;
};

// Turns the callback interface into a plain call. Waiting on the future works whether the ledger
// answers at once or from another thread, keeps `done` alive until the callback has set it, and
// stops the next step from starting before this one is answered.
std::optional<CheckoutRow> apply(Ledger& ledger, const Step& step) {
  std::promise<StoreResult<std::optional<CheckoutRow>>> done;
  ledger.apply_checkout_event(
      {.event = *step.event, .delivery_id = step.delivery_id, .received_at = step.now},
      [&](StoreResult<std::optional<CheckoutRow>> result) { done.set_value(std::move(result)); });
  StoreResult<std::optional<CheckoutRow>> result = done.get_future().get();
  EXPECT_TRUE(result) << step.what << ": " << result.failure().reason;
  // A failure is recorded above and then looks like an event that answers no row, so callers that
  // need the row assert that it is there.
  return result ? result.value() : std::nullopt;
}

// One timer round at `now`, returning how many checkouts it abandoned, or 0 after a recorded
// failure. The hour runs from receipt, not from the checkout's own `updated_at`: one received at t
// but stamped t + 100 is abandoned at t + 3600. Exactly an hour is enough; a second less is not.
// "CODE" is the discount that ends up in the recovery link.
std::size_t abandon(Ledger& ledger, std::int64_t now) {
  const StoreResult<std::size_t> abandoned = ledger.abandon_overdue(
      now, kHour, [](const CheckoutRow& row) { return checkout_assessment(row, "CODE"); });
  EXPECT_TRUE(abandoned) << abandoned.failure().reason;
  return abandoned ? abandoned.value() : 0;
}

// Without a state it lists checkouts in all the states a caller may see. The limit of 500 is far
// above what any test here lists, so nothing is cut off.
std::vector<CheckoutRow> rows(Ledger& ledger, std::optional<CheckoutState> state = std::nullopt) {
  StoreResult<std::vector<CheckoutRow>> listed = ledger.checkouts(state, 500);
  EXPECT_TRUE(listed);
  return listed ? listed.value() : std::vector<CheckoutRow>{};
}

// Reads the counts from `figures` and the revenue from `recovery_analytics`, so a story also
// checks that the two agree with the listed states.
Outcome outcome_of(Ledger& ledger) {
  Outcome outcome;
  for (const CheckoutRow& row : rows(ledger)) {
    outcome.states[row.token] = std::string(checkout_state_name(row.state));
  }
  const LedgerFigures figures = ledger.figures(WithRecent::no);
  outcome.intercepted = figures.total_abandoned_carts_intercepted;
  outcome.cod_blocked = figures.high_risk_cod_blocked;
  outcome.recovered_revenue = money_text(ledger.recovery_analytics().value().recovered_revenue);
  return outcome;
}

// The parameter chooses the ledger: true for the file, false for memory. Both must give the same
// results.
class CheckoutLifecycle : public ::testing::TestWithParam<bool> {
 protected:
  // A fresh ledger each call: a new file for the file ledger.
  std::unique_ptr<Ledger> make() {
    // The counter gives store1.db, store2.db and so on, so that one story can't see rows or
    // delivery ids left by the one before.
    return GetParam() ? open_or_fail(dir_.file("store" + std::to_string(++files_) + ".db"))
                      : make_memory_ledger();
  }
  TempDir dir_;
  int files_ = 0;
};

TEST_P(CheckoutLifecycle, StoriesEndInTheirStateCountedOnce) {
  struct Story {
    std::string name;
    std::vector<Step> steps;
    // The whole expected listing, so an extra row fails as well as a missing one. Empty means that
    // nothing may be listed, even if an early order or deletion was noted.
    std::map<std::string, std::string> states;
    // Counted at the abandonment and not taken back: it stays 1 when the checkout is later closed
    // or found to have converted.
    std::uint64_t intercepted;
    // Comes from the order, not the checkout: an order of 5100.50 for a cart of 4999.00 recovers
    // 5100.50, and a second order for the same checkout adds nothing.
    std::string recovered_revenue;
  };
  const std::int64_t t = kStart;
  // In the first story the update at t + 60 restarts the hour, so the round at t + 3659 does
  // nothing, the one at t + 3660 abandons, and the later one must not count again. In the stories
  // of late news, what matters is when the sale happened: an order placed at t + 30 but delivered
  // after the abandonment at t + 3600 gives "converted" with no revenue. The repeated order in the
  // late completion story carries no delivery id, so something other than the id must keep its
  // amount from being added twice.
  const std::vector<Story> stories = {
      {"created, updated, abandoned an hour after the update, then ordered",
       {deliver("create", checkout("a", t), t), deliver("update", checkout("a", t + 60), t + 60),
        timer(t + 60 + kHour - 1), timer(t + 60 + kHour), timer(t + 60 + 5 * kHour),
        deliver("order", order("a", "5100.50"), t + 6 * kHour),
        deliver("another order for it", order("a", "10.00"), t + 7 * kHour)},
       {{"a", "recovered"}},
       1,
       "5100.50"},
      {"completed before the timer: converted, never counted",
       {deliver("create", checkout("b", t), t),
        deliver("completed", completed(checkout("b", t), t + 600), t + 600), timer(t + 10 * kHour),
        deliver("its order", order("b", "4999.00"), t + 10 * kHour)},
       {{"b", "converted"}},
       0,
       "0.00"},
      {"an order before the timer converts too",
       {deliver("create", checkout("c", t), t),
        deliver("order found by its cart", order("", "4999.00", "cart-c"), t + 60),
        timer(t + 10 * kHour)},
       {{"c", "converted"}},
       0,
       "0.00"},
      {"completed by its own update after abandonment, the order brings the amount once",
       {deliver("create", checkout("d", t), t), timer(t + kHour),
        deliver("completed late", completed(checkout("d", t), t + 2 * kHour), t + 2 * kHour),
        deliver("order", order("d", "4999.00"), t + 2 * kHour),
        deliver("the order again", order("d", "4999.00"), t + 2 * kHour)},
       {{"d", "recovered"}},
       1,
       "4999.00"},
      {"an older update after a newer one changes nothing, nor restarts the timer",
       {deliver("create", checkout("e", t + 100), t),
        deliver("stale completion", completed(checkout("e", t), t + 50), t + 50), timer(t + kHour)},
       {{"e", "abandoned"}},
       1,
       "0.00"},
      {"a delivery id seen before applies nothing, whatever it carries",
       {deliver("create", checkout("f", t), t, "event-1"),
        deliver("same event id, completed", completed(checkout("f", t), t + 60), t + 60, "event-1"),
        timer(t + kHour)},
       {{"f", "abandoned"}},
       1,
       "0.00"},
      {"delete closes from any state and nothing reopens it",
       {deliver("create", checkout("g", t), t), deliver("create h", checkout("h", t), t),
        deliver("delete open g", CheckoutDeletion{.token = "g", .checkout_id = {}}, t + 10),
        timer(t + kHour),
        deliver("delete abandoned h by id", CheckoutDeletion{.token = {}, .checkout_id = "id-h"},
                t + kHour),
        deliver("update after delete", checkout("g", t + 999), t + 999),
        deliver("order after delete", order("h", "4999.00"), t + 2 * kHour), timer(t + 9 * kHour)},
       {{"g", "closed"}, {"h", "closed"}},
       1,
       "0.00"},
      {"orders and deletions naming no kept checkout are ignored",
       {deliver("order", order("nobody", "4999.00"), t),
        deliver("order by an unknown cart", order("", "4999.00", "cart-nobody"), t),
        deliver("delete", CheckoutDeletion{.token = "nobody", .checkout_id = {}}, t),
        timer(t + 9 * kHour)},
       {},
       0,
       "0.00"},
      // Shopify promises no order: what names a checkout may come before the checkout.
      {"an order before its checkout: the checkout is a sale, never abandoned or counted",
       {deliver("order first", order("i", "4999.00"), t),
        deliver("its checkout", checkout("i", t), t + 5),
        deliver("the order retried", order("i", "4999.00"), t + 6), timer(t + 10 * kHour)},
       {{"i", "converted"}},
       0,
       "0.00"},
      {"an order naming only its cart, before the checkout",
       {deliver("order first", order("", "4999.00", "cart-j"), t),
        deliver("its checkout", checkout("j", t), t + 5), timer(t + 10 * kHour)},
       {{"j", "converted"}},
       0,
       "0.00"},
      {"a deletion before its create closes it for good",
       {deliver("delete first", CheckoutDeletion{.token = "k", .checkout_id = {}}, t),
        deliver("its create", checkout("k", t), t + 5),
        deliver("deleted by id first", CheckoutDeletion{.token = {}, .checkout_id = "id-k2"}, t),
        deliver("that create", checkout("k2", t), t + 5), timer(t + 10 * kHour)},
       {},
       0,
       "0.00"},
      {"an order placed before the abandonment but delivered after it converts, no revenue",
       {deliver("create", checkout("l", t), t), timer(t + kHour),
        deliver("order placed at t + 30",
                OrderFacts{.checkout_token = "l",
                           .cart_token = {},
                           .total_price = *parse_money("4999.00"),
                           .currency = "INR",
                           .gateway = "Razorpay",
                           .created_at = t + 30,
                           .discount_codes = {}},
                t + 2 * kHour)},
       {{"l", "converted"}},
       1,
       "0.00"},
      {"a checkout completed before its abandonment, told late, converts too",
       {deliver("create", checkout("n", t), t), timer(t + kHour),
        deliver("completed at t + 40", completed(checkout("n", t), t + 40), t + 2 * kHour)},
       {{"n", "converted"}},
       1,
       "0.00"},
      {"a recovered checkout deleted later stays recovered",
       {deliver("create", checkout("m", t), t), timer(t + kHour),
        deliver("order", order("m", "4999.00"), t + 2 * kHour),
        deliver("delete", CheckoutDeletion{.token = "m", .checkout_id = {}}, t + 3 * kHour)},
       {{"m", "recovered"}},
       1,
       "4999.00"},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    const auto ledger = make();
    for (const Step& step : story.steps) {
      SCOPED_TRACE(step.what);
      // The answered row and the round's count are dropped here, as a story is judged by its end;
      // failures are still recorded inside the helpers.
      if (step.event) {
        apply(*ledger, step);
      } else {
        abandon(*ledger, step.now);
      }
    }
    const Outcome outcome = outcome_of(*ledger);
    EXPECT_EQ(outcome.states, story.states);
    EXPECT_EQ(outcome.intercepted, story.intercepted);
    // Every one of these checkouts scores 75: each abandoned one is COD blocked too.
    EXPECT_EQ(outcome.cod_blocked, story.intercepted);
    EXPECT_EQ(outcome.recovered_revenue, story.recovered_revenue);
  }
}

// The state, the rate and the revenue tell one story however late the events came: an
// abandonment undone by an earlier order leaves the rate; a recovered checkout deleted later
// stays in it; an order's early row is in no figure until its checkout comes.
TEST_P(CheckoutLifecycle, LateEventsKeepStateRateAndRevenueInAgreement) {
  const auto ledger = make();
  const std::int64_t t = kStart;
  const auto step = [&](CheckoutEvent event, std::int64_t now) {
    apply(*ledger, deliver("step", std::move(event), now));
  };
  step(checkout("late", t), t);
  step(checkout("won", t), t);
  abandon(*ledger, t + kHour);
  // Placed at t + 30, before the abandonment at t + 3600, so "late" becomes converted and drops
  // out of `ever_abandoned`. The order for "won" gives no placement time and counts as a recovery.
  step(OrderFacts{.checkout_token = "late",
                  .cart_token = {},
                  .total_price = *parse_money("4999.00"),
                  .currency = "INR",
                  .gateway = "Razorpay",
                  .created_at = t + 30,
                  .discount_codes = {}},
       t + 2 * kHour);
  step(order("won", "4999.00"), t + 2 * kHour);
  step(CheckoutDeletion{.token = "won", .checkout_id = {}}, t + 3 * kHour);
  // Names a checkout that hasn't come yet. The ledger keeps it for later, but it must not show:
  // two checkouts seen, two rows, and no 120.00 in the revenue.
  step(order("not-yet", "120.00"), t + 3 * kHour);

  const RecoveryAnalytics figures = ledger->recovery_analytics().value();
  EXPECT_EQ(figures.checkouts_seen, 2u);
  EXPECT_EQ(figures.converted, 1u);
  EXPECT_EQ(figures.recovered, 1u);
  EXPECT_EQ(figures.closed, 0u);
  EXPECT_EQ(figures.ever_abandoned, 1u);
  EXPECT_EQ(figures.ever_recovered, 1u);
  EXPECT_EQ(money_text(figures.recovered_revenue), "4999.00");
  EXPECT_EQ(rows(*ledger).size(), 2u);
  // Listing can be filtered by state, so these two names must not parse, or the hidden rows could
  // be asked for.
  for (const std::string_view hidden : {"early_order", "early_deletion"}) {
    EXPECT_FALSE(checkout_state_named(hidden)) << hidden << " can be asked for by name";
  }
}

// An event that changes nothing still answers the row, and it must be the kept one, not one built
// from the event's own facts.
TEST_P(CheckoutLifecycle, AnEventAnswersTheCheckoutAsItNowStands) {
  const auto ledger = make();
  const std::optional<CheckoutRow> created =
      apply(*ledger, deliver("create", checkout("a", kStart + 100, "4999.00"), kStart, "e1"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->risk_score_pct, 75.0);
  // A cheaper cart, rescored: no longer above the high-value line.
  const std::optional<CheckoutRow> updated =
      apply(*ledger, deliver("update", checkout("a", kStart + 200, "999.00"), kStart, "e2"));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->risk_score_pct, 40.0);
  EXPECT_EQ(money_text(updated->total_price), "999.00");
  // Two ways to be late: "stale" has a new id but an update time of 150 against the kept 200,
  // while "retry" repeats the id e1. The whole row is compared, so a changed score or total would
  // show.
  for (const Step& late :
       {deliver("stale", checkout("a", kStart + 150, "4999.00"), kStart, "e3"),
        deliver("retry", checkout("a", kStart + 100, "4999.00"), kStart, "e1")}) {
    SCOPED_TRACE(late.what);
    const std::optional<CheckoutRow> answered = apply(*ledger, late);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, *updated);
  }
  // The abandoned checkout's assessment is kept as an intercepted cart, with its message.
  EXPECT_EQ(abandon(*ledger, kStart + kHour), 1u);
  const LedgerFigures figures = ledger->figures(WithRecent::yes);
  ASSERT_EQ(figures.recent_assessments.size(), 1u);
  EXPECT_EQ(figures.recent_assessments.front().checkout_id, "a");
  EXPECT_EQ(figures.recent_assessments.front().whatsapp_recovery_message,
            "Hi Asha Verma! We noticed you left items in your cart. Complete your order now and "
            "get your prepaid discount: https://shop.example/checkouts/a/recover?discount=CODE");
  // The checkout pays by COD, but after the update it scores 40, so it is intercepted without
  // counting as COD blocked.
  EXPECT_EQ(figures.high_risk_cod_blocked, 0u);
}

TEST_P(CheckoutLifecycle, FiguresOverTheRowsKept) {
  const auto ledger = make();
  const std::int64_t t = kStart;
  struct Abandoned {
    std::string token;
    std::string total;
    std::string pincode;
    std::string gateway;
  };
  // Each row has its part. p1 and p2 share a pincode, with the gateway in different case; p3 is
  // the one high-risk cart; p4 is prepaid and will be closed; p5 has no pincode and will be
  // recovered. That leaves p1 to p3 abandoned.
  for (const Abandoned& a : std::vector<Abandoned>{{"p1", "1000.00", "110001", "cod"},
                                                   {"p2", "2500.25", "110001", "COD"},
                                                   {"p3", "4000.00", "400001", "cod"},
                                                   {"p4", "9999.00", "560001", "Razorpay"},
                                                   {"p5", "300.00", "", "cod"}}) {
    CheckoutFacts facts = checkout(a.token, t, a.total);
    facts.cart.shipping_pincode = a.pincode;
    facts.cart.payment_gateway = a.gateway;
    apply(*ledger, deliver("abandon " + a.token, facts, t));
  }
  // Received at the very time of the timer's round, so it has waited no time at all and stays
  // open.
  apply(*ledger, deliver("open", checkout("o1", t), t + kHour));
  apply(*ledger, deliver("converted", completed(checkout("c1", t), t + 60), t));
  ASSERT_EQ(abandon(*ledger, t + kHour), 5u);
  apply(*ledger, deliver("recovered", order("p5", "300.00"), t + 2 * kHour));
  apply(*ledger,
        deliver("closed", CheckoutDeletion{.token = "p4", .checkout_id = {}}, t + 2 * kHour));

  const RecoveryAnalytics figures = ledger->recovery_analytics().value();
  EXPECT_EQ(figures.checkouts_seen, 7u);
  EXPECT_EQ(figures.open, 1u);
  EXPECT_EQ(figures.abandoned, 3u);
  EXPECT_EQ(figures.converted, 1u);
  EXPECT_EQ(figures.recovered, 1u);
  EXPECT_EQ(figures.closed, 1u);
  // Five were abandoned at some time (the closed one too), one of them came back.
  EXPECT_EQ(figures.ever_abandoned, 5u);
  EXPECT_EQ(figures.ever_recovered, 1u);
  EXPECT_EQ(money_text(figures.recovered_revenue), "300.00");
  // Only those abandoned now: 1000.00 + 2500.25 + 4000.00. The closed p4 and the recovered p5 are
  // left out.
  EXPECT_EQ(money_text(figures.abandoned_value), "7500.25");
  EXPECT_EQ(figures.abandoned_cod, 3u);
  // 4000 COD scores 75; the others are below the high-value line.
  EXPECT_EQ(figures.high_risk_abandoned, 1u);
  // Ordered by value, not by count: one cart of 4000.00 comes before two worth 3500.25. `MoneySum`
  // holds ten-thousandths, so 40'000'000 is 4000.00.
  EXPECT_EQ(figures.top_pincodes,
            (std::vector<RecoveryAnalytics::Pincode>{
                {.pincode = "400001", .count = 1, .value = MoneySum{40'000'000}},
                {.pincode = "110001", .count = 2, .value = MoneySum{35'002'500}}}));

  JsonWriter out(JsonLayout::compact);
  write_recovery_analytics(out, figures);
  // Compared as exact text, so key order and number format are part of the check. The rate is 1
  // recovered of 5 ever abandoned, 0.2; the COD share is 3 of the 3 still abandoned, 1.0. Money is
  // written as strings.
  EXPECT_EQ(out.text(),
            R"({"checkouts_seen":7,"open":1,"abandoned":3,"converted":1,"recovered":1,)"
            R"("closed":1,"recovery_rate":0.2,"recovered_revenue":"300.00",)"
            R"("abandoned_value":"7500.25","cod_share_of_abandoned":1.0,"high_risk_abandoned":1,)"
            R"("top_pincodes":[{"pincode":"400001","count":1,"value":"4000.00"},)"
            R"({"pincode":"110001","count":2,"value":"3500.25"}],"currency":"INR",)"
            R"("recovered_revenue_by_currency":{"INR":"300.00"},)"
            R"("abandoned_value_by_currency":{"INR":"7500.25"},"order_totals_by_currency":{},)"
            R"("sequence":[]})");

  // Listed newest change first, and by state.
  std::vector<std::string> tokens;
  for (const CheckoutRow& row : rows(*ledger)) tokens.push_back(row.token);
  // p4 was closed just after p5 was recovered; p3 to p1 changed together in the timer's round and
  // come latest created first. o1 is last though it was received an hour in: its own `updated_at`
  // is t, against t + 60 for c1.
  EXPECT_EQ(tokens, (std::vector<std::string>{"p4", "p5", "p3", "p2", "p1", "c1", "o1"}));
  tokens.clear();
  for (const CheckoutRow& row : rows(*ledger, CheckoutState::abandoned))
    tokens.push_back(row.token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"p3", "p2", "p1"}));
}

// A phone that stopped marketing messages is offered to no one to message by hand: its row has
// no click-to-chat link and says so; whether it can be reached at all is another matter.
TEST(CheckoutRows, AnOptedOutPhoneIsOfferedNoLink) {
  struct Row {
    std::string phone;
    std::string email;
    bool opted_out;
    bool link;
    bool unreachable;
  };
  // The last two columns are what the written row must say. An email makes a bad phone reachable
  // but gives no link; opting out removes the link but doesn't make a good phone unreachable.
  const std::vector<Row> rows = {
      {"+91 98765 43210", "", false, true, false},
      {"+91 98765 43210", "", true, false, false},
      {"+91 98765 43210", "asha@example.com", true, false, false},
      {"12345", "", false, false, true},
      {"12345", "asha@example.com", true, false, false},
  };
  CheckoutList list;
  for (const Row& row : rows) {
    // Builds the row directly, with no earlier row and no ledger, as only the writing of the list
    // is tested.
    CheckoutRow checkout =
        apply_checkout(std::nullopt, checkout_facts_with(row.phone, row.email), kStart).value();
    // The size is read before the row is added, giving t0, t1 and so on.
    checkout.token = "t" + std::to_string(list.rows.size());
    list.rows.push_back(std::move(checkout));
    // `opted_out` runs parallel to `rows`, so both must grow together and in the same order.
    list.opted_out.push_back(row.opted_out);
  }
  JsonWriter out(JsonLayout::compact);
  write_checkout_list(out, list);
  const Json items = read_json(out.text()).value()["items"];
  // Stops the test here on a mismatch, since the loop below indexes both lists.
  ASSERT_EQ(items.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].phone + " " + rows[i].email + (rows[i].opted_out ? " opted out" : ""));
    EXPECT_EQ(items[i]["whatsapp_link"].is_string(), rows[i].link) << items[i].dump();
    EXPECT_EQ(items[i]["opted_out"], rows[i].opted_out);
    EXPECT_EQ(items[i]["unreachable"], rows[i].unreachable);
  }
  // A list that names no stops says every row may be messaged.
  list.opted_out.clear();
  // Item 1 is the opted-out phone from above; with the flags gone, the same row gets its link
  // back.
  JsonWriter plain(JsonLayout::compact);
  write_checkout_list(plain, list);
  EXPECT_EQ(read_json(plain.text()).value()["items"][1]["opted_out"], false);
  EXPECT_TRUE(read_json(plain.text()).value()["items"][1]["whatsapp_link"].is_string());
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, CheckoutLifecycle, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "file" : "memory"; });

TEST(CheckoutLifecycleFile, TheTimerOutlivesARestartAndCountsOnce) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  // The ledger is a temporary, destroyed at the end of this statement, so the next open reads what
  // the file kept.
  apply(*open_or_fail(path), deliver("create", checkout("a", kStart), kStart, "e1"));
  {
    const auto ledger = open_or_fail(path);
    EXPECT_EQ(abandon(*ledger, kStart + kHour - 1), 0u);
    // The retry after the restart is recognised.
    apply(*ledger,
          deliver("retry", completed(checkout("a", kStart), kStart + 5), kStart + 5, "e1"));
    EXPECT_EQ(abandon(*ledger, kStart + kHour), 1u);
  }
  // The first pass shows that the abandonment was kept; the second, that neither reopening nor
  // another round adds to the count.
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE(reopen);
    const auto ledger = open_or_fail(path);
    EXPECT_EQ(abandon(*ledger, kStart + 9 * kHour), 0u);
    const Outcome outcome = outcome_of(*ledger);
    EXPECT_EQ(outcome.states, (std::map<std::string, std::string>{{"a", "abandoned"}}));
    EXPECT_EQ(outcome.intercepted, 1u);
  }
}

// Two programs on one file (the dashboard and another) may both run the timer: each
// checkout is still abandoned and counted once.
TEST(CheckoutLifecycleFile, TwoTimersOnOneFileCountEachCheckoutOnce) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const auto first = open_or_fail(path);
  const auto second = open_or_fail(path);
  for (int n = 0; n < 50; ++n) {
    apply(*first, deliver("create", checkout("c" + std::to_string(n), kStart), kStart));
  }
  // `std::launch::async` forces a second thread. A deferred call would run only at `get()`, after
  // the round on `first` had finished, and the two rounds wouldn't overlap.
  auto other = std::async(std::launch::async, [&] { return abandon(*second, kStart + kHour); });
  const std::size_t here = abandon(*first, kStart + kHour);
  // How the 50 are split depends on timing, so only the sum is fixed. A checkout taken by both
  // rounds would push it above 50.
  EXPECT_EQ(here + other.get(), 50u);
  EXPECT_EQ(first->figures(WithRecent::no).total_abandoned_carts_intercepted, 50u);
}

}  // namespace
}  // namespace vantorell

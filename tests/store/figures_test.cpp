// The figures the store keeps as rows change: at every step of a long mixed stream they are
// what a count over the rows gives (in both ledgers alike), an older file gets them from its
// rows once, and pruning old finished checkouts changes none of them.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cart_interceptor/checkout_lifecycle.h"
#include "json/json_writer.h"
#include "store/memory_ledger.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store_fixture.h"

namespace vantorell {
namespace {

// Recounts the store's totals straight from its rows with SQL and holds the result against the
// totals the ledgers report. Small helpers turn the ledgers' callback calls into blocking ones, so
// a change has been answered before the next begins. The same changes go to two ledgers side by
// side: a file and a memory ledger in the mixed stream, a pruned one and an unpruned twin in the
// pruning test. The other tests write rows into the file with plain SQL and then open a ledger on
// it. Times are passed in as arguments, so hours and years go by without waiting.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
// Read once at start-up, so the ages the tests work with are exact differences: 400 days against a
// limit of 365, for example, whatever the clock does meanwhile.
const std::int64_t kNow = unix_seconds_now();

// The sum comes as text because it can outgrow a 64-bit integer: three amounts of
// 4'000'000'000'000'000'000 make 12 * 10^18, past 2^63 at about 9.22 * 10^18. A text that does not
// parse fails at value() instead of counting as zero.
MoneySum exact(const sqlite::Statement& row, int index) {
  return parse_sum_units(row.column_text(index)).value();
}

// The figures counted over the rows themselves, as the store once did on every request.
RecoveryAnalytics counted_from_rows(const std::string& path) {
  // A connection apart from the ledger's sees committed rows, so a change must be committed by the
  // time its callback lets the test go on.
  sqlite::Database db(path);
  RecoveryAnalytics f;
  // Comparisons yield 0 or 1 in SQLite, so SUM counts the rows where they hold. SUM over no rows
  // is NULL, hence the COALESCE for an empty table. The two "ever" figures go by the timestamps
  // and not by the state: a checkout that was abandoned and later closed still counts as once
  // abandoned.
  sqlite::Statement totals = db.prepare(
      "SELECT COUNT(*), COALESCE(SUM(state = 'open'), 0), COALESCE(SUM(state = 'abandoned'), 0), "
      "COALESCE(SUM(state = 'converted'), 0), COALESCE(SUM(state = 'recovered'), 0), "
      "COALESCE(SUM(state = 'closed'), 0), COALESCE(SUM(abandoned_at IS NOT NULL), 0), "
      "COALESCE(SUM(abandoned_at IS NOT NULL AND completed_at IS NOT NULL), 0), "
      "COALESCE(SUM(state = 'abandoned' AND cod), 0), "
      "COALESCE(SUM(state = 'abandoned' AND high_risk), 0) "
      "FROM checkouts WHERE state NOT IN ('early_order', 'early_deletion')");
  // An aggregate without GROUP BY gives one row even for an empty table, so no row here means the
  // query itself went wrong.
  EXPECT_TRUE(totals.step());
  const auto n = [&](int i) { return static_cast<std::uint64_t>(totals.column_int(i)); };
  f.checkouts_seen = n(0);
  f.open = n(1);
  f.abandoned = n(2);
  f.converted = n(3);
  f.recovered = n(4);
  f.closed = n(5);
  f.ever_abandoned = n(6);
  f.ever_recovered = n(7);
  f.abandoned_cod = n(8);
  f.high_risk_abandoned = n(9);
  // The main currency is the one with the most checkouts, and a tie goes to the one first in text
  // order. With no rows to count the field keeps its default.
  sqlite::Statement main = db.prepare(
      "SELECT currency FROM checkouts WHERE state NOT IN ('early_order', 'early_deletion') "
      "GROUP BY currency ORDER BY COUNT(*) DESC, currency LIMIT 1");
  if (main.step()) f.currency = main.column_text(0);
  // GROUP BY gives one row for a currency, so the assignment overwrites nothing.
  const auto by_currency = [&](const char* sql) {
    std::map<std::string, MoneySum> sums;
    sqlite::Statement rows = db.prepare(sql);
    while (rows.step()) sums[rows.column_text(0)] = exact(rows, 1);
    return sums;
  };
  f.abandoned_value_by_currency = by_currency(
      "SELECT currency, exact_sum(total_price) FROM checkouts WHERE state = 'abandoned' "
      "GROUP BY currency");
  // Grouped by the currency of the recovering order, which may differ from the checkout's own. The
  // test of the older file has recoveries in EUR on checkouts in INR and USD.
  f.recovered_revenue_by_currency = by_currency(
      "SELECT recovered_currency, exact_sum(recovered_total) FROM checkouts "
      "WHERE recovered_total IS NOT NULL GROUP BY recovered_currency");
  // NULLIF turns an empty currency into NULL and COALESCE then makes it INR, as it does for a
  // currency absent from the JSON. Rows with seen_order 0 are left out: of the two orders in the
  // older file, the 7 without a currency counts as INR and the 5 in USD does not count.
  f.order_totals_by_currency = by_currency(
      "SELECT COALESCE(NULLIF(json_extract(row, '$.order.currency'), ''), 'INR') AS currency, "
      "exact_sum(json_extract(row, '$.order.total')) FROM orders WHERE seen_order = 1 "
      "GROUP BY currency");
  // The single headline amounts repeat the map's entry for the main currency. If that currency has
  // no entry, as when all recoveries are in another one, the amount stays at its default.
  if (auto it = f.abandoned_value_by_currency.find(f.currency);
      it != f.abandoned_value_by_currency.end()) {
    f.abandoned_value = it->second;
  }
  if (auto it = f.recovered_revenue_by_currency.find(f.currency);
      it != f.recovered_revenue_by_currency.end()) {
    f.recovered_revenue = it->second;
  }
  // Ranking uses TOTAL, which adds in floating point and so cannot fail on integer overflow as SUM
  // would, while the amount reported is the exact sum. Equal values fall back to the count and
  // then to the pincode, so that the order is fixed and the lists can be compared.
  sqlite::Statement top = db.prepare(
      "SELECT pincode, COUNT(*), exact_sum(total_price), TOTAL(total_price) AS value "
      "FROM checkouts WHERE state = 'abandoned' AND cod AND pincode <> '' AND currency = ?2 "
      "GROUP BY pincode ORDER BY value DESC, COUNT(*) DESC, pincode LIMIT ?1");
  top.bind(1, static_cast<std::int64_t>(RecoveryAnalytics::kTopPincodes)).bind(2, f.currency);
  while (top.step()) {
    f.top_pincodes.push_back({.pincode = top.column_text(0),
                              .count = static_cast<std::uint64_t>(top.column_int(1)),
                              .value = exact(top, 2)});
  }
  return f;
}

// The figures as /api/analytics writes them, for a readable difference.
std::string json_of(const RecoveryAnalytics& figures) {
  JsonWriter out(JsonLayout::compact);
  write_recovery_analytics(out, figures);
  return out.take();
}

// Blocks until the callback has run. The callback writes to a promise on this stack frame, so
// returning earlier would leave it with a dangling reference. The delivery id is empty so that no
// event here passes for a retried copy of another.
void apply(Ledger& ledger, const CheckoutEvent& event, std::int64_t at) {
  std::promise<bool> done;
  ledger.apply_checkout_event({.event = event, .delivery_id = {}, .received_at = at},
                              [&](StoreResult<std::optional<CheckoutRow>> result) {
                                EXPECT_TRUE(result) << result.failure().reason;
                                done.set_value(true);
                              });
  done.get_future().get();
}

// Waits as apply() does. The scorer returns a default score, since none of the compared figures
// depends on an order's score.
void place(Ledger& ledger, ShopOrder order, std::int64_t at) {
  std::promise<bool> done;
  ledger.apply_order_event(
      {.event = std::move(order),
       .completes_checkout = std::nullopt,
       .delivery_id = {},
       .received_at = at},
      OrderSettings{}, [](const OrderRow&) { return OrderScore{}; },
      [&](StoreResult<OrderRow> result) {
        EXPECT_TRUE(result) << result.failure().reason;
        done.set_value(true);
      });
  done.get_future().get();
}

// The ledger takes this as the present time, with one hour as the idle limit, so callers pass a
// moment two hours after the last change to have open checkouts count as overdue. ASSERT_TRUE
// leaves this helper on failure and not the test that called it.
void abandon(Ledger& ledger, std::int64_t now) {
  ASSERT_TRUE(ledger.abandon_overdue(
      now, kHour, [](const CheckoutRow& row) { return checkout_assessment(row, ""); }));
}

// The ids are derived from the token, which lets an order name the checkout "c5" by its cart token
// "cart-c5" alone. The total is set twice, as exact Money and as the double in the cart, and both
// must come from the same value.
CheckoutFacts checkout(const std::string& token, const std::string& currency,
                       const std::string& pincode, const std::string& gateway, Money total) {
  CheckoutFacts facts;
  facts.token = token;
  facts.checkout_id = "id-" + token;
  facts.cart_token = "cart-" + token;
  facts.cart.checkout_id = token;
  facts.cart.customer_name = "Asha Verma";
  facts.cart.phone = "+91 98765 43210";
  facts.cart.shipping_pincode = pincode;
  facts.cart.payment_gateway = gateway;
  facts.total_price = total;
  facts.cart.total_price = money_as_double(total);
  facts.currency = currency;
  return facts;
}

// Both ledgers fed the same stream: each step one of every kind of change a store makes to
// its checkouts and orders, amounts past 2^53 ten-thousandths among them.
TEST(KeptFigures, MatchACountOverTheRowsAtEveryStep) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  auto file = open_or_fail(path);
  auto memory = make_memory_ledger();
  // The fixed seed makes a run repeatable, so the step named in a failure can be reached again.
  std::mt19937 random(20270101);
  // The generator yields 32-bit numbers, so a bound above 4'294'967'295, such as the 5'000'000'000
  // below, leaves the number as it was drawn.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> currencies{"INR", "USD", "", "AED"};
  const std::vector<std::string> pincodes{"110001", "400001", "", "560001", "600001"};
  const std::vector<std::string> gateways{"cod", "Razorpay", "Cash on Delivery (COD)", ""};
  // 600 steps of 60 seconds are ten hours, so the stream's own clock ends 38 hours before kNow.
  std::int64_t t = kNow - 2 * kDay;
  int checked = 0;
  for (int step = 0; step < 600; ++step) {
    t += 60;
    // With 120 tokens for 600 steps the same checkouts come up again and again, which moves
    // amounts out of one total and into another instead of just adding new rows.
    const std::string token = "c" + std::to_string(pick(120));
    const std::size_t kind = pick(11);
    // The random picks are made once and captured by value. Drawing them inside the change would
    // give the two ledgers different events.
    std::vector<std::function<void(Ledger&)>> change;
    if (kind < 4) {
      // Now and then an amount so large that a few of them pass 2^63 ten-thousandths.
      const Money total{pick(20) == 0 ? std::int64_t{4'000'000'000'000'000'000}
                                      : static_cast<std::int64_t>(pick(5'000'000'000))};
      CheckoutFacts facts =
          checkout(token, currencies[pick(currencies.size())], pincodes[pick(pincodes.size())],
                   gateways[pick(gateways.size())], total);
      if (pick(6) == 0) facts.completed_at = t;
      change.push_back([facts, t](Ledger& l) { apply(l, facts, t); });
    } else if (kind < 6) {
      // A token with "early-" in front belongs to no checkout of this stream, which covers an
      // order whose checkout has not been seen. The cart token, when given, is the one checkout()
      // sets for the plain token.
      const OrderFacts order{.checkout_token = pick(4) == 0 ? "early-" + token : token,
                             .cart_token = pick(3) == 0 ? "cart-" + token : "",
                             .total_price = Money{static_cast<std::int64_t>(pick(90'000'000))},
                             .currency = currencies[pick(currencies.size())],
                             .gateway = "Razorpay",
                             .created_at = pick(5) == 0 ? std::optional(t - kDay) : std::nullopt,
                             .discount_codes = {}};
      change.push_back([order, t](Ledger& l) { apply(l, order, t); });
    } else if (kind < 7) {
      // The "gone-" tokens are deletions of checkouts that the stream does not create.
      const CheckoutDeletion deletion{.token = pick(3) == 0 ? "gone-" + token : token,
                                      .checkout_id = {}};
      change.push_back([deletion, t](Ledger& l) { apply(l, deletion, t); });
    } else if (kind < 9) {
      ShopOrder order;
      // With 60 ids an order often returns with another total or currency, so its earlier amount
      // has to leave the totals before the new one enters.
      order.id = "o" + std::to_string(pick(60));
      order.name = "#" + order.id;
      order.created_at = t;
      order.currency = currencies[pick(currencies.size())];
      // The large amount fits in 64 bits, but two of them make 18 * 10^18 and do not.
      order.total = Money{pick(8) == 0 ? std::int64_t{9'000'000'000'000'000'000}
                                       : static_cast<std::int64_t>(pick(70'000'000))};
      // By webhook, or now and then in an import of a few, a known order among them.
      if (pick(4) != 0) {
        change.push_back([order, t](Ledger& l) { place(l, order, t); });
      } else {
        // The second order of the import has no currency, which the count takes as INR. Its id is
        // drawn separately, so it can fall on the same order as the first or on one stored
        // earlier.
        ShopOrder other = order;
        other.id = "o" + std::to_string(pick(60));
        other.currency = "";
        other.cancelled_at = t;
        const std::vector<OrderEvent> events{order, other};
        change.push_back([events, t](Ledger& l) {
          const StoreResult<ImportedOrders> imported = l.import_orders(
              events, OrderSettings{}, [](const OrderRow&) { return OrderScore{}; }, t);
          EXPECT_TRUE(imported) << imported.failure().reason;
        });
      }
    } else {
      // No checkout has changed after t, so at t plus two hours every open one has been idle for
      // longer than the hour allowed.
      change.push_back([t](Ledger& l) {
        abandon(l, t + 2 * kHour);
        // Shipped open orders old enough become delivered: no total moves.
        ASSERT_TRUE(l.settle_orders(t + 60 * kDay, 30 * kDay));
      });
    }
    for (const auto& apply_to : change) {
      apply_to(*file);
      apply_to(*memory);
    }
    // The recount reads all the rows, so it runs after steps 24, 49 and so on up to 599, which
    // makes 24 times.
    if (step % 25 != 24) continue;
    const RecoveryAnalytics kept = file->recovery_analytics().value();
    EXPECT_EQ(json_of(kept), json_of(counted_from_rows(path))) << "step " << step;
    // The memory ledger has no file to recount, so it is held against the file ledger's figures,
    // which the line above has just compared with the rows.
    EXPECT_EQ(json_of(memory->recovery_analytics().value()), json_of(kept)) << "step " << step;
    // The JSON leaves out what only the exact values show.
    EXPECT_EQ(kept, counted_from_rows(path)) << "step " << step;
    ++checked;
  }
  // Guards against a loop that compares nothing and passes.
  EXPECT_EQ(checked, 24);
  // The stream reached every figure.
  const RecoveryAnalytics last = file->recovery_analytics().value();
  EXPECT_GT(last.abandoned, 0u);
  EXPECT_GT(last.recovered, 0u);
  EXPECT_GT(last.closed, 0u);
  // At least two currencies must be present, or a sum that mixes them up would go unnoticed.
  EXPECT_GE(last.abandoned_value_by_currency.size(), 2u);
  EXPECT_FALSE(last.top_pincodes.empty());
  EXPECT_GE(last.order_totals_by_currency.size(), 2u);
}

// A file of the version before: its figures come from its rows once, early rows left out,
// then follow the changes.
TEST(KeptFigures, AnOlderFileGetsThemFromItsRows) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  std::string sql = schema_at_version(6);
  // The rows go in by plain SQL, in the older table form. The remainder of i by 7 picks the state.
  // Multiples of 3 are in INR with no pincode and the others in USD with one, so USD is the main
  // currency and the pincode list draws on its rows. Recoveries are in EUR, which is no checkout's
  // currency.
  sql +=
      "INSERT INTO orders (id, name, created_at, outcome, cod, band, shipped, seen_order, row) "
      "VALUES ('1', '#1', 1, 'open', 1, '', 0, 1, '{\"order\":{\"currency\":\"\",\"total\":7}}'),"
      " ('2', '#2', 1, 'open', 0, '', 0, 0, '{\"order\":{\"currency\":\"USD\",\"total\":5}}');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO checkouts (token, checkout_id, cart_token, state, customer_name, phone, "
      "email, city, pincode, total_price, gateway, cod, risk_score_pct, risk_category, "
      "high_risk, reasons, recommended_action, abandoned_checkout_url, abandoned_at, "
      "completed_at, last_seen, recovered_total, changed, currency, recovered_currency) "
      "SELECT 'c' || i, '', '', "
      "CASE i % 7 WHEN 0 THEN 'open' WHEN 1 THEN 'recovered' WHEN 2 THEN 'converted' "
      "WHEN 3 THEN 'closed' WHEN 4 THEN 'early_order' WHEN 5 THEN 'early_deletion' "
      "ELSE 'abandoned' END, '', '', '', '', CASE i % 3 WHEN 0 THEN '' ELSE 'p' || (i % 4) END, "
      "i * 1000000000000000, 'COD', i % 2, 40.0, 'MEDIUM_RISK', i % 5 = 0, '[]', '', '', "
      "CASE WHEN i % 7 IN (1, 3, 6) THEN 1 END, CASE WHEN i % 7 IN (1, 2) THEN 2 END, 1, "
      "CASE WHEN i % 7 = 1 THEN i * 3 END, i, CASE i % 3 WHEN 0 THEN 'INR' ELSE 'USD' END, "
      "CASE WHEN i % 7 = 1 THEN 'EUR' ELSE '' END FROM n;";
  run_sql(path, sql);
  // Counted before the file is opened by this version, which adds the figures.
  const RecoveryAnalytics before = counted_from_rows(path);
  // Of 400 rows, 57 have remainder 4 and 57 have remainder 5 when divided by 7. These are the
  // early ones, and 400 - 114 = 286.
  EXPECT_EQ(before.checkouts_seen, 286u);
  auto ledger = open_or_fail(path);
  // Compared before any change is made, so these figures can come from nothing but the opening of
  // the file.
  EXPECT_EQ(ledger->recovery_analytics().value(), before);
  apply(*ledger, checkout("new", "USD", "p1", "cod", Money{10'000}), kNow);
  // This takes in the new checkout and the 57 rows that were open with last_seen 1, which is why
  // the last check adds before.open and 1.
  abandon(*ledger, kNow + 2 * kHour);
  EXPECT_EQ(ledger->recovery_analytics().value(), counted_from_rows(path));
  // Its open rows were overdue too.
  EXPECT_EQ(ledger->recovery_analytics().value().abandoned, before.abandoned + before.open + 1);
}

// The parameter picks the ledger: true for one in a file, false for one in memory.
class Pruning : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Ledger> make(const std::string& name) {
    return GetParam() ? open_or_fail(dir_.file(name)) : make_memory_ledger();
  }
  // The ledgers are locals of the test body, so they are closed before this member is destroyed.
  TempDir dir_;
};

// The tokens keep the order in which the ledger lists them, so a comparison checks that order as
// well.
std::vector<std::string> tokens(Ledger& ledger) {
  const StoreResult<std::vector<CheckoutRow>> rows = ledger.checkouts(std::nullopt, 100);
  std::vector<std::string> out;
  for (const CheckoutRow& row : rows.value()) out.push_back(row.token);
  return out;
}

// Old closed, converted and recovered checkouts go; open and abandoned ones and recent ones of
// every state stay; no figure moves, then and after later changes, against a twin never pruned.
TEST_P(Pruning, RemovesOldFinishedCheckoutsAndKeepsEveryFigure) {
  auto pruned = make("pruned.db");
  auto twin = make("twin.db");
  // 35 days beyond the 365-day limit used below, so the few hours added to it do not bring a
  // checkout back inside.
  const std::int64_t old = kNow - 400 * kDay;
  const auto both = [&](const std::function<void(Ledger&)>& change) {
    change(*pruned);
    change(*twin);
  };
  const auto cod = [](const std::string& token, const std::string& pincode) {
    return checkout(token, "INR", pincode, "cod", Money{25'000'000});
  };
  both([&](Ledger& l) {
    // The names tell how a checkout ends up and not how it starts: all five are open at first,
    // with the same old time. "new-abandoned" stays as old as "old-abandoned" until the later
    // changes.
    for (const char* token :
         {"old-abandoned", "old-recovered", "old-closed", "new-abandoned", "new-recovered"}) {
      apply(l, cod(token, "110001"), old);
    }
    CheckoutFacts converted = cod("old-converted", "400001");
    converted.completed_at = old;
    apply(l, converted, old);
    // Turns the five open checkouts into abandoned ones. The converted one is already complete and
    // is passed over. The order and the deletion below must come after this, or they would meet
    // checkouts that had not been abandoned.
    abandon(l, old + 2 * kHour);
    apply(l,
          OrderFacts{.checkout_token = "old-recovered",
                     .cart_token = {},
                     .total_price = Money{24'000'000},
                     .currency = "INR",
                     .gateway = "cod",
                     .created_at = old + 3 * kHour,
                     .discount_codes = {}},
          old + 3 * kHour);
    apply(l, CheckoutDeletion{.token = "old-closed", .checkout_id = {}}, old + 3 * kHour);
    // Added after the abandoning pass, which would otherwise have taken it too.
    apply(l, cod("old-open", "110001"), old + 3 * kHour);
    // Recovered now: its last change is recent, so it stays.
    apply(l,
          OrderFacts{.checkout_token = "new-recovered",
                     .cart_token = {},
                     .total_price = Money{25'000'000},
                     .currency = "USD",
                     .gateway = "cod",
                     .created_at = kNow - kHour,
                     .discount_codes = {}},
          kNow - kHour);
    // Completed by the order that follows without having been abandoned, so it ends as converted
    // and not as recovered.
    apply(l, cod("recent-converted", "110001"), kNow - kDay);
    apply(l,
          OrderFacts{.checkout_token = "recent-converted",
                     .cart_token = {},
                     .total_price = Money{1},
                     .currency = "INR",
                     .gateway = "cod",
                     .created_at = kNow - kDay,
                     .discount_codes = {}},
          kNow - kDay);
  });
  const RecoveryAnalytics before = pruned->recovery_analytics().value();
  ASSERT_EQ(before, twin->recovery_analytics().value());
  ASSERT_EQ(before.checkouts_seen, 8u);

  const StoreResult<std::size_t> removed = pruned->prune_checkouts(kNow - 365 * kDay);
  ASSERT_TRUE(removed) << removed.failure().reason;
  // Old-recovered, old-closed and old-converted. The others of the eight are open, abandoned or
  // recent.
  EXPECT_EQ(removed.value(), 3u);
  // checkouts_seen is still 8 with five rows left. From here on a count over the rows would give
  // less than the figures, which is why the twin serves as the measure.
  EXPECT_EQ(pruned->recovery_analytics().value(), before);
  // The latest change comes first, by the order in which changes were applied and not by their
  // times: recent-converted leads although its time is a day back and new-recovered's just an
  // hour.
  EXPECT_EQ(tokens(*pruned),
            (std::vector<std::string>{"recent-converted", "new-recovered", "old-open",
                                      "new-abandoned", "old-abandoned"}));
  // Nothing older is left to remove; a second prune changes nothing.
  EXPECT_EQ(pruned->prune_checkouts(kNow - 365 * kDay).value(), 0u);

  // Later changes move the figures of both alike.
  both([&](Ledger& l) {
    // Works on rows that outlived the pruning: one abandoned checkout is recovered, another is
    // deleted, and a new one is added.
    apply(l,
          OrderFacts{.checkout_token = "old-abandoned",
                     .cart_token = {},
                     .total_price = Money{7},
                     .currency = "INR",
                     .gateway = "cod",
                     .created_at = kNow,
                     .discount_codes = {}},
          kNow);
    apply(l, CheckoutDeletion{.token = "new-abandoned", .checkout_id = {}}, kNow);
    apply(l, cod("fresh", "560001"), kNow);
  });
  EXPECT_EQ(pruned->recovery_analytics().value(), twin->recovery_analytics().value());
  // Without this, two ledgers that both ignored the later changes would pass the comparison above.
  EXPECT_NE(pruned->recovery_analytics().value(), before);
}

// More rows than one batch: all go, over several transactions, and the figures stay.
TEST(PruningFile, TakesManyRowsInBatches) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  // Opening a ledger creates the tables. It is closed again at once, so the rows below can be
  // written over a connection of their own.
  open_or_fail(path).reset();
  // Two full batches and a last one of 17, so the loop has to go on after a full batch and also
  // finish a partial one.
  const std::size_t rows = 2 * Ledger::kPruneBatch + 17;
  {
    sqlite::Database db(path);
    // All the states used here are ones that pruning removes, so age alone decides. The last ten
    // rows get kNow as last_seen and the others 1.
    db.exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(rows + 10) +
             ") INSERT INTO checkouts (token, checkout_id, cart_token, state, customer_name, "
             "phone, email, city, pincode, total_price, gateway, cod, risk_score_pct, "
             "risk_category, high_risk, reasons, recommended_action, abandoned_checkout_url, "
             "abandoned_at, completed_at, last_seen, recovered_total, changed, currency, "
             "recovered_currency) SELECT 't' || i, '', '', CASE WHEN i % 3 = 0 THEN 'closed' "
             "WHEN i % 3 = 1 THEN 'converted' ELSE 'recovered' END, '', '', '', '', '110001', "
             "i * 10000, 'cod', 1, 40.0, 'MEDIUM_RISK', 0, '[]', '', '', "
             "CASE WHEN i % 3 <> 1 THEN 5 END, 6, CASE WHEN i > " +
             std::to_string(rows) + " THEN " + std::to_string(kNow) +
             " ELSE 1 END, CASE WHEN i % 3 = 2 THEN i END, i, 'INR', "
             "CASE WHEN i % 3 = 2 THEN 'INR' ELSE '' END FROM n")
                .c_str());
  }
  auto ledger = open_or_fail(path);
  const RecoveryAnalytics before = ledger->recovery_analytics().value();
  // The rows were written past the ledger, and its figures still include them.
  ASSERT_EQ(before.checkouts_seen, rows + 10);
  // The limit of one day lies between the two ages, so the ten recent rows are what remains.
  EXPECT_EQ(ledger->prune_checkouts(kNow - kDay).value(), rows);
  EXPECT_EQ(ledger->recovery_analytics().value(), before);
  EXPECT_EQ(ledger->checkouts(std::nullopt, 100).value().size(), 10u);
}

// The suffix becomes part of the test's name, where GoogleTest accepts letters, digits and
// underscores and needs the names to differ.
INSTANTIATE_TEST_SUITE_P(MemoryAndFile, Pruning, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "file" : "memory"; });

}  // namespace
}  // namespace vantorell

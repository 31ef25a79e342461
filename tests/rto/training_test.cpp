// Training on a store's history with planted causes: the learned score wins on the newest
// orders and only then, no feature reads the future, the reasons name the causes, and the
// same rows always give the same model.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rto/internal/placement.h"
#include "rto/model.h"
#include "rto_testing/synthetic_orders.h"

namespace vantorell {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::string describe(const ModelCard& card) {
  const auto metrics = [](const std::optional<Metrics>& m) {
    if (!m) return std::string("none");
    return "auc " + std::to_string(m->auc) + " pr_auc " + std::to_string(m->pr_auc) + " p@20 " +
           std::to_string(m->precision_at_20) + " brier " + std::to_string(m->brier);
  };
  return card.active + ", labelled " + std::to_string(card.labelled) + " (cod " +
         std::to_string(card.labelled_cod) + ", rto cod " + std::to_string(card.rto_cod) +
         "), learned: " + metrics(card.learned) + "; rules: " + metrics(card.rules) +
         "; why: " + card.why;
}

OrderHistory history_of(const std::vector<OrderRow>& rows) {
  OrderHistory history;
  for (const OrderRow& row : rows) history.add(row);
  return history;
}

// One model trained on the default history, shared: training is what the other tests read.
struct Trained {
  std::vector<OrderRow> rows = synthetic_orders({});
  RtoModel model = RtoModel::train(rows, kNow);
};
const Trained& trained() {
  static const Trained t;
  return t;
}

// A new order at noon in India, with a reachable phone and a whole address.
OrderRow probe(std::string pincode, std::string key) {
  OrderRow row;
  row.seen_order = true;
  row.cod = true;
  row.customer_key = std::move(key);
  row.order.id = "probe";
  row.order.name = "#99999";
  row.order.created_at = 1'900'000'000 - (1'900'000'000 % 86'400) + 6 * 3600 + 1800;
  row.order.currency = "INR";
  row.order.total = Money{1000 * 10'000};
  row.order.gateways = {"Cash on Delivery (COD)"};
  row.order.customer_name = "Probe";
  row.order.phone = "+91 99999 00000";
  row.order.pincode = std::move(pincode);
  row.order.province = "Karnataka";
  row.order.address = "Flat 7, Lake View Road, Sector 3";
  row.order.items = 1;
  return row;
}

TEST(RtoTrainingTest, LearnedScoreBeatsTheRulesOnTheNewestOrders) {
  const auto& [rows, model] = trained();
  const ModelCard& card = model.card();
  SCOPED_TRACE(describe(card));
  const auto labelled = static_cast<std::uint64_t>(std::count_if(
      rows.begin(), rows.end(), [](const OrderRow& r) { return is_labelled(r.outcome); }));
  const auto rto = static_cast<std::uint64_t>(std::count_if(
      rows.begin(), rows.end(), [](const OrderRow& r) { return r.outcome == OrderOutcome::rto; }));
  ASSERT_LT(labelled, rows.size());  // the history has open and cancelled orders to leave out
  EXPECT_EQ(card.labelled, labelled);
  EXPECT_EQ(card.rto, rto);
  EXPECT_EQ(card.holdout_orders, (labelled + 4) / 5);
  EXPECT_EQ(card.trained_at, kNow);
  ASSERT_TRUE(card.learned && card.rules);
  EXPECT_EQ(card.active, "learned");
  EXPECT_TRUE(model.learned());
  EXPECT_EQ(card.why, "");
  EXPECT_GE(card.learned->auc, card.rules->auc + 0.02);
  EXPECT_GT(card.learned->pr_auc, card.rules->pr_auc);
  EXPECT_LT(card.learned->brier, card.rules->brier);
  EXPECT_GT(card.high_threshold, card.medium_threshold);
  EXPECT_GT(card.medium_threshold, 0.0);
  EXPECT_LT(card.high_threshold, 1.0);

  // The bands split the orders still open about as the held-out ones were split.
  std::size_t open = 0, high = 0;
  for (const OrderRow& row : rows) {
    if (row.outcome != OrderOutcome::open) continue;
    const OrderScore score = model.score(row, {});
    EXPECT_EQ(score.model, "learned");
    EXPECT_LE(score.reasons.size(), 3u);
    ++open;
    if (score.band == "high") ++high;
  }
  ASSERT_GT(open, 50u);
  EXPECT_GT(high, open / 10);
  EXPECT_LT(high, open * 3 / 10);
}

TEST(RtoTrainingTest, TheRulesStayUntilTheLearnedScoreHasEnoughAndWins) {
  const auto few_returns = [] {
    std::vector<OrderRow> rows = synthetic_orders({});
    std::size_t kept = 0;
    for (OrderRow& row : rows) {
      if (row.cod && row.outcome == OrderOutcome::rto && ++kept > 10) {
        row.outcome = OrderOutcome::delivered;
      }
    }
    return rows;
  };
  struct Case {
    std::string what;
    std::vector<OrderRow> rows;
    std::string why;
    bool learned;  // whether a model was fitted at all
  };
  const std::vector<Case> cases = {
      {"no orders", {}, "Only 0 cash-on-delivery orders have a known outcome", false},
      {"a young store", synthetic_orders({.orders = 250}),
       "cash-on-delivery orders have a known outcome; the learned score needs at least 200", true},
      {"few returns", few_returns(), "Only 10 cash-on-delivery orders were returned", true},
      {"nothing the rules miss", synthetic_orders({.truth = SyntheticOptions::Truth::rules}),
       "the learned score's AUC", true},
  };
  for (const Case& c : cases) {
    const RtoModel model = RtoModel::train(c.rows, kNow);
    const ModelCard& card = model.card();
    SCOPED_TRACE(c.what + ": " + describe(card));
    EXPECT_EQ(card.active, "rules");
    EXPECT_NE(card.why.find(c.why), std::string::npos);
    EXPECT_EQ(card.learned.has_value(), c.learned);
    EXPECT_EQ(card.rules.has_value(), !c.rows.empty());
    EXPECT_EQ(card.high_threshold, 0.7);
    EXPECT_EQ(card.medium_threshold, 0.4);
    EXPECT_EQ(model.score(probe("560001", "new"), {}).model, "rules");
  }
}

TEST(RtoTrainingTest, NoFeatureReadsTheFuture) {
  const std::vector<OrderRow> rows = synthetic_orders({.orders = 2000});
  // The order whose features the leak aims at, halfway through, and the time it was placed.
  std::size_t target = rows.size() / 2;
  while (!is_labelled(rows[target].outcome)) ++target;
  const OrderRow& aim = rows[target];
  const std::int64_t placed = aim.order.created_at;

  // Every later order turned returned and moved to the target's pincode, state and customer;
  // every earlier order still on its way back when the target was placed given the other
  // outcome; and one more returned order in the target's own second, with an id sorted
  // before it, its outcome known at once.
  const auto leak_into = [&](std::vector<OrderRow> leaked, std::int64_t at) {
    for (OrderRow& row : leaked) {
      if (row.order.created_at <= placed) {
        if (row.outcome_at && *row.outcome_at >= placed && is_labelled(row.outcome)) {
          row.outcome =
              row.outcome == OrderOutcome::rto ? OrderOutcome::delivered : OrderOutcome::rto;
        }
        continue;
      }
      row.outcome = OrderOutcome::rto;
      row.order.pincode = aim.order.pincode;
      row.order.province = aim.order.province;
      row.customer_key = aim.customer_key;
    }
    OrderRow twin = aim;
    twin.order.id = "0";
    twin.order.created_at = at;
    twin.outcome = OrderOutcome::rto;
    twin.outcome_at = at;
    leaked.push_back(twin);
    return leaked;
  };

  const auto by_id = [](const rto_internal::Placement& p, const std::vector<OrderRow>& rows) {
    std::vector<std::pair<std::string, OrderFeatures>> out;
    for (const auto& o : p.orders) out.emplace_back(rows[o.row].order.id, o.features);
    return out;
  };
  const auto same = [](const OrderFeatures& a, const OrderFeatures& b) {
    return a.values == b.values && a.pincode.orders == b.pincode.orders &&
           a.pincode.rto == b.pincode.rto && a.customer.orders == b.customer.orders &&
           a.customer.rto == b.customer.rto && a.state.orders == b.state.orders;
  };
  const auto before = by_id(rto_internal::placement_features(rows), rows);
  const std::vector<OrderRow> leaked = leak_into(rows, placed);
  const auto after = by_id(rto_internal::placement_features(leaked), leaked);
  std::size_t compared = 0;
  for (const auto& entry_before : before) {
    // Named, not a structured binding: clang 14 cannot capture a binding in a lambda.
    const auto& id = entry_before.first;
    const auto& features = entry_before.second;
    const auto it = std::find_if(after.begin(), after.end(),
                                 [&](const auto& entry) { return entry.first == id; });
    ASSERT_NE(it, after.end()) << id;
    const OrderRow& row = *std::find_if(rows.begin(), rows.end(),
                                        [&](const OrderRow& r) { return r.order.id == id; });
    if (row.order.created_at > placed) continue;
    ++compared;
    EXPECT_TRUE(same(features, it->second)) << "order " << id << " sees a later order";
  }
  EXPECT_GT(compared, rows.size() / 3);

  // The same twin one second earlier is the past: the target sees it (the check can fail).
  const std::vector<OrderRow> earlier = leak_into(rows, placed - 1);
  const auto past = by_id(rto_internal::placement_features(earlier), earlier);
  const auto target_before = std::find_if(before.begin(), before.end(),
                                          [&](const auto& e) { return e.first == aim.order.id; });
  const auto target_past = std::find_if(past.begin(), past.end(),
                                        [&](const auto& e) { return e.first == aim.order.id; });
  ASSERT_NE(target_before, before.end());
  ASSERT_NE(target_past, past.end());
  EXPECT_EQ(target_past->second.pincode.rto, target_before->second.pincode.rto + 1);
  EXPECT_EQ(target_past->second.customer.rto, target_before->second.customer.rto + 1);
}

TEST(RtoTrainingTest, ReasonsNameThePlantedCauses) {
  const auto& [rows, model] = trained();
  ASSERT_TRUE(model.learned()) << describe(model.card());
  const OrderHistory history = history_of(rows);

  // A repeat refuser: a planted customer with more than one return.
  std::string refuser;
  for (const OrderRow& row : rows) {
    const std::string& name = row.order.customer_name;
    const std::size_t index = std::stoul(name.substr(name.find(' ') + 1));
    if (index % PlantedCauses::kRefuserEvery == 0 && history.customer(row.customer_key).rto >= 2) {
      refuser = row.customer_key;
      break;
    }
  }
  ASSERT_FALSE(refuser.empty());
  const PastOrders refused = history.customer(refuser);
  const PastOrders risky_pin = history.pincode(PlantedCauses::kRiskyPincode);

  OrderRow at_night = probe("560001", "new");
  at_night.order.created_at -= 10 * 3600;  // 02:00 in India

  struct Case {
    std::string what;
    OrderRow row;
    std::vector<std::string> reasons;  // one of them begins a reason
  };
  const std::vector<Case> cases = {
      {"risky pincode",
       probe(PlantedCauses::kRiskyPincode, "new"),
       {"PIN 110094: " + std::to_string(risky_pin.rto) + " of " + std::to_string(risky_pin.orders) +
        " past orders returned"}},
      // The district, or its pincode when that one's record is worse still.
      {"risky district", probe("845003", "new"), {"PIN area 845xxx: ", "PIN 845003: "}},
      {"repeat refuser",
       probe("560001", refuser),
       {std::to_string(refused.rto) + " earlier orders refused by this customer"}},
      {"night", at_night, {"Placed at 02:00 India time"}},
  };
  const double plain = model.score(probe("560001", "new"), {}).rto_risk;
  for (const Case& c : cases) {
    const OrderScore score = model.score(c.row, {});
    std::string reasons;
    for (const std::string& r : score.reasons) reasons += "[" + r + "] ";
    SCOPED_TRACE(c.what + ": " + reasons);
    EXPECT_TRUE(std::any_of(score.reasons.begin(), score.reasons.end(), [&](const std::string& r) {
      return std::any_of(c.reasons.begin(), c.reasons.end(),
                         [&](const std::string& start) { return r.starts_with(start); });
    }));
    EXPECT_GT(score.rto_risk, plain);
  }
}

// A store whose orders were all placed from 10:00 to 19:59 in India, where pincode 110094
// returns four COD orders in five and the others more as the day goes on (2% at 10:00, 38% at
// 19:00). A new order at 110094, at an hour the history never saw, is no more and no less
// risky than at the hours it did see, so its band is theirs: an hour says nothing it has not
// seen.
TEST(RtoTrainingTest, AnHourTheHistoryNeverSawMovesNoScoreAcrossABand) {
  constexpr std::int64_t kFirstDay = 1'735'669'800;  // 2025-01-01T00:00:00+05:30
  std::vector<OrderRow> rows;
  std::uint32_t seed = 20261217;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % 1000;
  };
  for (int i = 0; i < 600; ++i) {
    const bool risky = i % 8 == 0;
    OrderRow row = probe(risky ? PlantedCauses::kRiskyPincode : std::to_string(560001 + i % 50),
                         "customer " + std::to_string(i));
    row.order.id = std::to_string(50000 + i);
    const std::int64_t hour = 10 + next() % 10;
    row.order.created_at = kFirstDay + (i / 2) * 86'400 + hour * 3600;
    const std::uint32_t odds = risky ? 800u : static_cast<std::uint32_t>(20 + 40 * (hour - 10));
    row.outcome = next() < odds ? OrderOutcome::rto : OrderOutcome::delivered;
    row.outcome_at = row.order.created_at + 7 * 86'400;
    rows.push_back(std::move(row));
  }
  const RtoModel model = RtoModel::train(rows, kFirstDay + 400 * 86'400);
  ASSERT_TRUE(model.learned()) << describe(model.card());

  const std::int64_t day = kFirstDay + 380 * 86'400;
  double lowest = 1.0;
  double highest = 0.0;
  std::vector<std::string> seen_bands;  // every one high, as the pincode says
  for (int hour = 10; hour < 20; ++hour) {
    OrderRow row = probe(PlantedCauses::kRiskyPincode, "new");
    row.order.created_at = day + hour * 3600 + 1800;
    const OrderScore score = model.score(row, {});
    lowest = std::min(lowest, score.rto_risk);
    highest = std::max(highest, score.rto_risk);
    seen_bands.push_back(score.band);
  }
  ASSERT_EQ(std::count(seen_bands.begin(), seen_bands.end(), "high"), 10)
      << lowest << " " << highest << " " << model.card().high_threshold;
  for (const int hour : {0, 2, 5, 8, 9, 20, 22, 23}) {
    OrderRow row = probe(PlantedCauses::kRiskyPincode, "new");
    row.order.created_at = day + hour * 3600 + 1800;
    const OrderScore score = model.score(row, {});
    SCOPED_TRACE("placed at " + std::to_string(hour) + ":30, risk " +
                 std::to_string(score.rto_risk) + " (seen hours " + std::to_string(lowest) +
                 " to " + std::to_string(highest) + ")");
    EXPECT_EQ(score.band, "high");
    EXPECT_GE(score.rto_risk, lowest - 0.01);
    EXPECT_LE(score.rto_risk, highest + 0.01);
  }
}

TEST(RtoTrainingTest, TheSameRowsGiveTheSameScoresAfterRetrainingAndReloading) {
  const auto& [rows, model] = trained();
  // The rows in another order: training sorts them itself.
  std::vector<OrderRow> reversed(rows.rbegin(), rows.rend());
  const RtoModel again = RtoModel::train(reversed, kNow);
  const std::optional<RtoModel> reloaded = RtoModel::from_json(model.to_json());
  ASSERT_TRUE(reloaded.has_value());
  const RtoModel restored = reloaded->with_history(history_of(rows));
  EXPECT_EQ(restored.card().active, model.card().active);
  EXPECT_EQ(restored.card().learned->auc, model.card().learned->auc);
  EXPECT_EQ(restored.card().high_threshold, model.card().high_threshold);
  EXPECT_EQ(restored.card().training_seconds, model.card().training_seconds);

  const ScoreOptions options{0.9, "PAY10"};
  std::size_t scored = 0;
  for (std::size_t i = 0; i < rows.size(); i += 7) {
    const OrderScore score = model.score(rows[i], options);
    EXPECT_EQ(again.score(rows[i], options), score) << rows[i].order.id;
    EXPECT_EQ(restored.score(rows[i], options), score) << rows[i].order.id;
    ++scored;
  }
  EXPECT_GT(scored, 500u);
  // Without its history a reloaded model scores every place as unknown.
  const OrderRow risky = probe(PlantedCauses::kRiskyPincode, "new");
  EXPECT_NE(reloaded->score(risky, {}).rto_risk, restored.score(risky, {}).rto_risk);
}

}  // namespace
}  // namespace vantorell

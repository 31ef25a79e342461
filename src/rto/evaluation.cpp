/*
 * Measures how well risk scores rank returned orders, and uses that to choose between a fitted
 * logistic model and the fixed rules. Training turns the rows into labelled orders, fits on the
 * earlier part and scores the last fifth with both methods against the same outcomes. The learned
 * score becomes active only with enough cash-on-delivery history and a clear AUC gain; otherwise
 * the card keeps the rules and says why. Counts, measures, thresholds and the reason all gather in
 * the model's card.
 */
#include "rto/model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

#include "rto/internal/fitting.h"
#include "rto/internal/placement.h"
#include "rto/internal/scoring.h"

namespace vantorell {
namespace {

using rto_internal::kRulesHigh;
using rto_internal::kRulesMedium;
using rto_internal::plural;
using rto_internal::sigmoid;

constexpr double kHoldoutShare = 0.2;
// The riskiest fifth is what a merchant can afford to call or confirm: measured and banded.
constexpr double kFlaggedShare = 0.2;
constexpr std::size_t kMinTrainOrders = 20;

// Both minimums are checked against all labelled cash-on-delivery orders, those trained on and
// those held out together.
constexpr std::uint64_t kMinLabelledCod = 200;
constexpr std::uint64_t kMinRtoCod = 20;
constexpr double kMinAucGain = 0.02;

// Sorted ascending: the score from which the top `share` of them lie.
double top_share_threshold(std::vector<double> scores, double share) {
  // With no scores the threshold is 1.0, the top of the probability range.
  if (scores.empty()) return 1.0;
  std::sort(scores.begin(), scores.end());
  const auto n = scores.size();
  // The small subtraction keeps floating-point noise just above a whole number from rounding up to
  // one more. Ten scores with a share of 0.2 give k = 2 and so scores[8], the second highest; at
  // least one score is always taken.
  const auto k = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::ceil(share * static_cast<double>(n) - 1e-9)));
  return scores[n - std::min(k, n)];
}

std::string fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

// Scores and outcomes are paired by index, and the surplus of the longer vector is ignored. With
// no pairs the default Metrics come back.
Metrics evaluate(const std::vector<double>& scores, const std::vector<bool>& returned) {
  Metrics m;
  const std::size_t n = std::min(scores.size(), returned.size());
  if (n == 0) return m;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Riskiest first; ties keep their given order, and every measure below treats a run of
  // equal scores as one step so that the order within it never matters.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  const double positives =
      static_cast<double>(std::count(returned.begin(), returned.begin() + n, true));
  const double negatives = static_cast<double>(n) - positives;

  // Brier score: the mean squared gap between score and outcome, so scores are read as
  // probabilities. A returned order scored 0.8 adds 0.04.
  double brier = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = scores[i] - (returned[i] ? 1.0 : 0.0);
    brier += d * d;
  }
  m.brier = brier / static_cast<double>(n);

  // One pass over the runs of equal scores: each negative is outranked by every positive
  // above its run and, half counted, by those in it (the Mann-Whitney count); average
  // precision steps once a run.
  const std::size_t top =
      static_cast<std::size_t>(std::ceil(kFlaggedShare * static_cast<double>(n) - 1e-9));
  // Worked through: scores 0.9 (returned), 0.5 (returned), 0.5 (kept), 0.1 (kept). The runs add 0,
  // 1.5 and 2 to pairs, so AUC is 3.5 / 4 = 0.875; average precision is (1 + 2/3) / 2, about 0.83.
  double pairs = 0.0;
  double positives_above = 0.0;
  double precision_sum = 0.0;
  double flagged_positives = 0.0;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start;
    double run_positives = 0.0;
    while (end < n && scores[order[end]] == scores[order[start]]) {
      if (returned[order[end]]) ++run_positives;
      ++end;
    }
    const double run_negatives = static_cast<double>(end - start) - run_positives;
    // Must come before positives_above grows, or the positives tied with these negatives would
    // count in full on top of their half.
    pairs += run_negatives * (positives_above + 0.5 * run_positives);
    positives_above += run_positives;
    if (run_positives > 0)
      precision_sum += run_positives * positives_above / static_cast<double>(end);
    // A run across the cut of the top 20% counts in proportion: what picking at random
    // among equal scores would flag on average.
    if (start < top) {
      // With ten orders the cut is at 2; a first run of four equal scores holding two returns has
      // 2 of its 4 places taken and adds 2 * 2 / 4 = 1 flagged return.
      const double taken = static_cast<double>(std::min(end, top) - start);
      flagged_positives += run_positives * taken / static_cast<double>(end - start);
    }
    start = end;
  }
  // With only one outcome present there are no pairs to rank, so AUC falls back to 0.5, the value
  // of chance.
  m.auc = positives > 0 && negatives > 0 ? pairs / (positives * negatives) : 0.5;
  m.pr_auc = positives > 0 ? precision_sum / positives : 0.0;
  m.precision_at_20 = top > 0 ? flagged_positives / static_cast<double>(top) : 0.0;
  m.recall_at_20 = positives > 0 ? flagged_positives / positives : 0.0;
  return m;
}

// `now` only stamps the card; the duration is taken from a steady clock, which wall-clock changes
// do not affect.
RtoModel RtoModel::train(std::vector<OrderRow> rows, std::int64_t now) {
  const auto started = std::chrono::steady_clock::now();
  rto_internal::Placement placement = rto_internal::placement_features(rows);
  // A reference into placement, whose entries point back into rows by index: neither may be
  // reordered or moved while it is in use.
  const std::vector<rto_internal::LabelledOrder>& labelled = placement.orders;

  RtoModel model;
  ModelCard& card = model.card_;
  card.trained_at = now;
  for (const auto& order : labelled) {
    const bool cod = rows[order.row].cod;
    ++card.labelled;
    if (order.returned) ++card.rto;
    if (cod) ++card.labelled_cod;
    if (cod && order.returned) ++card.rto_cod;
  }

  const std::size_t n = labelled.size();
  // Rounded up, so small sets favour the holdout: 101 orders hold out 21 and train on 80, and a
  // single order is held out with none left to train on.
  const std::size_t holdout =
      std::min(n, static_cast<std::size_t>(std::ceil(kHoldoutShare * static_cast<double>(n))));
  const std::size_t train_n = n - holdout;
  card.holdout_orders = holdout;

  // truth, rules and the later learned scores all follow the same held-out order, which is what
  // makes their measures comparable.
  std::vector<bool> truth;
  std::vector<double> rules;
  truth.reserve(holdout);
  rules.reserve(holdout);
  for (std::size_t i = train_n; i < n; ++i) {
    truth.push_back(labelled[i].returned);
    rules.push_back(rules_score(rows[labelled[i].row]).rto_risk);
  }
  if (holdout > 0) card.rules = evaluate(rules, truth);

  const std::size_t train_rto = static_cast<std::size_t>(
      std::count_if(labelled.begin(), labelled.begin() + static_cast<std::ptrdiff_t>(train_n),
                    [](const auto& o) { return o.returned; }));
  // A fit needs both outcomes among the training orders, and a holdout to judge it on. Otherwise
  // card.learned stays unset, which the reasons below rely on.
  if (train_n >= kMinTrainOrders && train_rto > 0 && train_rto < train_n && holdout > 0) {
    const rto_internal::LogisticFit fit = rto_internal::fit_logistic(labelled, train_n, train_rto);
    model.means_ = fit.means;
    model.scales_ = fit.scales;
    model.weights_ = fit.weights;
    model.bias_ = fit.bias;

    std::vector<double> learned;
    learned.reserve(holdout);
    for (std::size_t i = train_n; i < n; ++i) {
      // Features are standardised with the means and scales from the fit before weighting: value
      // 3, mean 1, scale 2 and weight 0.5 add 0.5 to z.
      double z = model.bias_;
      for (std::size_t f = 0; f < kFeatureCount; ++f) {
        z += model.weights_[f] * (labelled[i].features.values[f] - model.means_[f]) /
             model.scales_[f];
      }
      learned.push_back(sigmoid(z));
    }
    // Recorded even when the learned score is not activated, so the card can show both results.
    card.learned = evaluate(learned, truth);
    const bool enough = card.labelled_cod >= kMinLabelledCod && card.rto_cod >= kMinRtoCod;
    // With the rules at 0.70, a learned AUC of 0.71 is not enough and 0.73 is.
    if (enough && card.learned->auc >= card.rules->auc + kMinAucGain) {
      card.active = "learned";
      // Cut from held-out scores rather than training ones, which a fitted model tends to separate
      // too well. The high band starts at the top fifth, the medium one at the top half.
      card.high_threshold = top_share_threshold(learned, kFlaggedShare);
      card.medium_threshold = top_share_threshold(learned, 0.5);
    }
  }

  if (card.active == "rules") {
    card.high_threshold = kRulesHigh;
    card.medium_threshold = kRulesMedium;
    // The reasons are tried in order and the first unmet condition is reported. The last branch
    // may read both AUCs because card.learned is set only after card.rules.
    if (card.labelled_cod < kMinLabelledCod) {
      card.why =
          "Only " +
          plural(card.labelled_cod, "cash-on-delivery order has", "cash-on-delivery orders have") +
          " a known outcome; the learned score needs at least " + std::to_string(kMinLabelledCod) +
          ".";
    } else if (card.rto_cod < kMinRtoCod) {
      card.why =
          "Only " +
          plural(card.rto_cod, "cash-on-delivery order was", "cash-on-delivery orders were") +
          " returned; the learned score needs at least " + std::to_string(kMinRtoCod) + ".";
    } else if (!card.learned) {
      card.why =
          "The orders kept before the newest 20% are too few, or all of one outcome, to learn "
          "from.";
    } else {
      card.why = "On the newest " + plural(holdout, "order", "orders") +
                 ", held out, the learned score's AUC " + fixed2(card.learned->auc) +
                 " is not at least " + fixed2(kMinAucGain) + " above the rules' " +
                 fixed2(card.rules->auc) + ".";
    }
  }
  // Moved only now that the labelled orders are finished with; the model keeps the history, not
  // the orders it learned from.
  model.history_ = std::move(placement.history);
  card.training_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return model;
}

}  // namespace vantorell

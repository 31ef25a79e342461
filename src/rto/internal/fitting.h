// The L2-regularised logistic regression behind the learned score, fitted by Newton's
// method on Eigen. Private to the rto library.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "rto/internal/placement.h"
#include "rto/model.h"

namespace vantorell::rto_internal {

// The risk of a standardised sum, with no overflow either way.
inline double sigmoid(double z) {
  return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
}

// Standardised features: x' = (x - mean) / scale; risk = sigmoid(bias + weights . x').
struct LogisticFit {
  std::array<double, kFeatureCount> means{};
  std::array<double, kFeatureCount> scales{};
  std::array<double, kFeatureCount> weights{};
  double bias = 0.0;
};

// The fit to the first `train_n` of `labelled`, of which `train_rto` were returned (more
// than none, fewer than all): each feature standardised over them, the intercept
// unpenalised. Deterministic: the same orders give the same fit.
LogisticFit fit_logistic(const std::vector<LabelledOrder>& labelled, std::size_t train_n,
                         std::size_t train_rto);

}  // namespace vantorell::rto_internal

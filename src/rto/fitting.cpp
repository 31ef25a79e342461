/*
 * Fits a logistic regression by minimising the penalised log loss with damped Newton steps. The
 * training rows are copied into a matrix and standardised there, and the means and scales used are
 * kept in the fit so that scoring can repeat the same transform. Only the first train_n orders are
 * read, so later ones cannot influence the result.
 */
#include "rto/internal/fitting.h"

#include <cmath>

#include <Eigen/Dense>

namespace vantorell::rto_internal {
namespace {

constexpr double kL2 = 1.0;
constexpr int kMaxNewtonSteps = 50;

// log(1 + e^z) without overflow.
double softplus(double z) { return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z)); }

}  // namespace

LogisticFit fit_logistic(const std::vector<LabelledOrder>& labelled, std::size_t train_n,
                         std::size_t train_rto) {
  LogisticFit fit;
  constexpr auto d = static_cast<Eigen::Index>(kFeatureCount);
  const auto rows_n = static_cast<Eigen::Index>(train_n);
  // Column 0 is the intercept, unpenalised; the features follow, standardised.
  Eigen::MatrixXd x(rows_n, d + 1);
  Eigen::VectorXd y(rows_n);
  for (Eigen::Index r = 0; r < rows_n; ++r) {
    const auto& order = labelled[static_cast<std::size_t>(r)];
    x(r, 0) = 1.0;
    for (Eigen::Index c = 0; c < d; ++c)
      x(r, c + 1) = order.features.values[static_cast<std::size_t>(c)];
    y(r) = order.returned ? 1.0 : 0.0;
  }
  for (Eigen::Index c = 1; c <= d; ++c) {
    const double mean = x.col(c).mean();
    const double sd = std::sqrt((x.col(c).array() - mean).square().mean());
    // A feature that never varied carries no signal; a unit scale keeps it at zero.
    const double scale = sd > 1e-9 ? sd : 1.0;
    x.col(c) = (x.col(c).array() - mean) / scale;
    fit.means[static_cast<std::size_t>(c - 1)] = mean;
    fit.scales[static_cast<std::size_t>(c - 1)] = scale;
  }
  Eigen::VectorXd penalty = Eigen::VectorXd::Constant(d + 1, kL2);
  penalty(0) = 0.0;
  const auto loss = [&](const Eigen::VectorXd& w) {
    const Eigen::VectorXd z = x * w;
    double sum = 0.0;
    // One row costs softplus(z) - y*z: at z = 0 that is log 2, about 0.693, whether or not the
    // order was returned.
    for (Eigen::Index r = 0; r < rows_n; ++r) sum += softplus(z(r)) - y(r) * z(r);
    return sum + 0.5 * (penalty.array() * w.array().square()).sum();
  };
  Eigen::VectorXd w = Eigen::VectorXd::Zero(d + 1);
  const double rate = static_cast<double>(train_rto) / static_cast<double>(train_n);
  // With centred features and zero weights the best intercept is the log odds of the base rate: 20
  // returned of 100 gives log(0.2 / 0.8), about -1.386. A rate of 0 or 1 would make it infinite.
  w(0) = std::log(rate / (1.0 - rate));
  double current = loss(w);
  for (int step = 0; step < kMaxNewtonSteps; ++step) {
    const Eigen::VectorXd z = x * w;
    Eigen::VectorXd p(rows_n);
    Eigen::VectorXd weight(rows_n);
    for (Eigen::Index r = 0; r < rows_n; ++r) {
      p(r) = sigmoid(z(r));
      weight(r) = p(r) * (1.0 - p(r));
    }
    const Eigen::VectorXd gradient =
        x.transpose() * (p - y) + (penalty.array() * w.array()).matrix();
    Eigen::MatrixXd hessian = x.transpose() * weight.asDiagonal() * x;
    // The penalty keeps the system solvable when features are collinear or a column is all zeros.
    hessian.diagonal() += penalty;
    const Eigen::VectorXd delta = hessian.ldlt().solve(gradient);
    // Newton's full step can overshoot far from the optimum; halve it until the loss falls.
    double t = 1.0;
    Eigen::VectorXd next = w - delta;
    double next_loss = loss(next);
    while (next_loss > current && t > 1e-6) {
      t *= 0.5;
      next = w - t * delta;
      next_loss = loss(next);
    }
    // Even about a millionth of the step raised the loss, so the last accepted weights stand.
    if (next_loss > current) break;
    w = next;
    current = next_loss;
    if ((t * delta).cwiseAbs().maxCoeff() < 1e-8) break;
  }
  fit.bias = w(0);
  for (std::size_t i = 0; i < kFeatureCount; ++i) {
    fit.weights[i] = w(static_cast<Eigen::Index>(i) + 1);
  }
  return fit;
}

}  // namespace vantorell::rto_internal

/*
 * Computes correlations between series and distances or travel lags between points, keeping no
 * state between calls. Sizes and inputs are checked before the arithmetic they protect. The trial
 * average is built from the two-vector correlation, which hands its sums to corr_from_sums, while
 * the lagged version forms its own mean products. Both pairwise functions share one coordinate
 * check and one distance helper.
 */
#include "correlation/interface_only.h"

#include <cmath>
#include <limits>

#include "base/error.h"
#include "correlation/kernels.h"

double empirical_corr(const ConstVecRef& x, const ConstVecRef& y,
                      const bool& raw) {
  if (y.size() != x.size())
    tessaly::stop(
        "Vectors must be same length for empirical correlation calculation");
  const double n = static_cast<double>(x.size());
  const double sxy = x.dot(y);
  // The raw branch of corr_from_sums returns sxy / n before reading the other sums, so zeros stand
  // in and four passes over the data are saved.
  if (raw) return corr_from_sums(n, sxy, 0.0, 0.0, 0.0, 0.0, true);
  return corr_from_sums(n, sxy, x.sum(), x.squaredNorm(), y.sum(),
                        y.squaredNorm(), false);
}

double empirical_corr_multisample(const ConstMatRef& X, const ConstMatRef& Y,
                                  const bool& raw) {
  if (X.cols() != Y.cols())
    tessaly::stop(
        "Matrices must have same number of columns (trials) for empirical "
        "correlation calculation");
  Eigen::Index valid = X.cols();
  double total = 0.0;
  for (Eigen::Index k = 0; k < X.cols(); ++k) {
    const double c = empirical_corr(X.col(k), Y.col(k), raw);
    // Non-finite trials leave both the sum and the divisor: values 0.5, NaN, 0.3 give 0.8 / 2 =
    // 0.4. If none remain, 0.0 / 0 yields NaN.
    if (is_finite_value(c))
      total += c;
    else
      --valid;
  }
  return total / static_cast<double>(valid);
}

Eigen::VectorXd empirical_corr_lagged_raw(const ConstMatRef& X,
                                          const ConstMatRef& Y) {
  const Eigen::Index n = X.rows();
  const Eigen::Index T = X.cols();
  if (Y.rows() != n)
    tessaly::stop("Time series must have same number of time points (rows)");
  if (Y.cols() != T)
    tessaly::stop("Time series must have same number of trials (columns)");
  Eigen::VectorXd r(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    double s = 0.0;
    // With n = 5 and j = 2, rows 0..2 of X meet rows 2..4 of Y, three products per trial.
    for (Eigen::Index k = 0; k < T; ++k)
      s += X.col(k).head(n - j).dot(Y.col(k).segment(j, n - j));
    // The divisor shrinks with the overlap, whereas empirical_corr_lagged divides by n at every
    // lag. Nothing is filtered here, so one NaN product makes the whole entry NaN.
    r[j] = s / (static_cast<double>(n - j) * static_cast<double>(T));
  }
  return r;
}

namespace {

void require_three_coordinates(const ConstMatRef& P) {
  if (P.cols() < 3)
    tessaly::stopf("Points must have three coordinate columns, not %d",
                   static_cast<int>(P.cols()));
}

double distance(const ConstMatRef& P, Eigen::Index a, Eigen::Index b) {
  const double d0 = P(a, 0) - P(b, 0);
  const double d1 = P(a, 1) - P(b, 1);
  const double d2 = P(a, 2) - P(b, 2);
  return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

}  // namespace

Eigen::MatrixXd pairwise_distances(const ConstMatRef& P) {
  require_three_coordinates(P);
  const Eigen::Index n = P.rows();
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
  // Each unordered pair is computed once and mirrored; the diagonal keeps its initial zero.
  for (Eigen::Index b = 0; b < n; ++b)
    for (Eigen::Index a = b + 1; a < n; ++a) D(a, b) = D(b, a) = distance(P, a, b);
  return D;
}

Eigen::MatrixXi pairwise_lags(const ConstMatRef& P, const ConstVecRef& speed,
                              double step) {
  require_three_coordinates(P);
  const Eigen::Index n = P.rows();
  if (speed.size() != n)
    tessaly::stopf("Speed vector must have one entry per point (%d points, %d "
                   "speeds)",
                   static_cast<int>(n), static_cast<int>(speed.size()));
  if (!(std::isfinite(step) && step > 0.0))
    tessaly::stopf("step must be a positive finite number, not %g", step);
  for (Eigen::Index a = 0; a < n; ++a)
    if (!(std::isfinite(speed[a]) && speed[a] > 0.0))
      tessaly::stopf("Speeds must be positive finite numbers (point %d has %g)",
                     static_cast<int>(a + 1), speed[a]);
  const double per_step = 1.0 / step;
  const double int_max = std::numeric_limits<int>::max();
  Eigen::MatrixXi lags = Eigen::MatrixXi::Zero(n, n);
  for (Eigen::Index b = 0; b < n; ++b) {
    // Both orders of a pair are visited because the lag uses the speed of row a, so the matrix
    // need not be symmetric.
    for (Eigen::Index a = 0; a < n; ++a) {
      if (a == b) continue;
      // Distance 5, speed 2 and step 0.5 give 5 * 0.5 * 2 = 5 steps; speed 4 gives 2.5, rounded to
      // 3.
      const double q = std::round(distance(P, a, b) * (1.0 / speed[a]) * per_step);
      if (!(q <= int_max))  // also catches NaN from non-finite coordinates
        tessaly::stopf("Lag between points %d and %d (%g steps) is not finite "
                       "or too large for an int",
                       static_cast<int>(a + 1), static_cast<int>(b + 1), q);
      // The cast is in range: q is never negative, and the test above bounds it by int_max.
      lags(a, b) = static_cast<int>(q);
    }
  }
  return lags;
}

/*
 * Draws independent standard normals, correlates them through L and cuts them at a threshold to
 * give spike trains, advancing the caller's engine.
 */
#include "dg/simulation.h"

#include <boost/random/normal_distribution.hpp>

#include "base/error.h"
#include "base/report.h"

Eigen::MatrixXd dg_mvn_draw_cholesky(const Eigen::MatrixXd& L, int n,
                                     boost::random::mt19937& rng) {
  const int d = static_cast<int>(L.rows());
  if (L.cols() != L.rows())
    tessaly::stopf("dg_mvn_draw_cholesky: L must be square, got %ld x %ld",
                   static_cast<long>(L.rows()), static_cast<long>(L.cols()));
  if (n < 0)
    tessaly::stopf("dg_mvn_draw_cholesky: n must be 0 or more, got %d", n);

  // The leading 2.0 keeps the product in double, so n * d cannot overflow int; it counts Z and the
  // equally large result, 64 MB for 1,000 draws of 4,000 values.
  tessaly::check_size(2.0 * n * d * 8,
                      tessaly::format("%d draws of %d latent values", n, d),
                      "are that many trials meant?");
  boost::random::normal_distribution<double> standard_normal(0.0, 1.0);
  Eigen::MatrixXd Z(n, d);
  for (int i = 0; i < n; ++i) {
    if (i % 256 == 0) tessaly::poll_interrupt();
    // Swapping the loops would give different draws for the same seed.
    for (int j = 0; j < d; ++j) Z(i, j) = standard_normal(rng);
  }
  // Row i is (L z_i)^T, so every row has covariance L L^T.
  return Z * L.transpose();
}

Eigen::MatrixXd dg_spike_trials(const Eigen::MatrixXd& L, double threshold,
                                int n_trials, boost::random::mt19937& rng) {
  const Eigen::MatrixXd draws = dg_mvn_draw_cholesky(L, n_trials, rng);
  // With threshold 1.2, a draw (0.7, 1.2, 1.5) becomes the column (0, 1, 1).
  return draws.transpose().unaryExpr(
      [threshold](double v) { return v < threshold ? 0.0 : 1.0; });
}

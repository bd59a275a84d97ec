#include "dg/simulation.h"

#include <boost/random/normal_distribution.hpp>

#include "binding/facade.h"
#include "record/neuron.h"

Eigen::MatrixXd dg_mvn_draw_cholesky(const Eigen::MatrixXd& L, int n,
                                     boost::random::mt19937& rng) {
  const int d = static_cast<int>(L.rows());
  if (L.cols() != L.rows())
    tessaly::stopf("dg_mvn_draw_cholesky: L must be square, got %ld x %ld",
                   static_cast<long>(L.rows()), static_cast<long>(L.cols()));
  if (n < 0)
    tessaly::stopf("dg_mvn_draw_cholesky: n must be 0 or more, got %d", n);

  boost::random::normal_distribution<double> standard_normal(0.0, 1.0);
  Eigen::MatrixXd Z(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) Z(i, j) = standard_normal(rng);
  // Row i is (L z_i)^T, so every row has covariance L L^T.
  return Z * L.transpose();
}

neuron neuron::dg_simulation(const int& n_trials, const bool& verbose,
                             const Eigen::MatrixXd& L,
                             boost::random::mt19937& rng) {
  if (verbose)
    tessaly::console() << "Running dichotomized Gaussian simulation of neuron "
                       << id_num << ", " << recording_name << " ..."
                       << std::endl;
  if (L.rows() == 0)
    tessaly::stop("sigma_gauss must be computed before dg_simulation");

  const Eigen::MatrixXd draws = dg_mvn_draw_cholesky(L, n_trials, rng);
  // Bins are rows and trials columns: draw t becomes trial t. A latent value
  // at or above the threshold is a spike (NaN, failing the test, too).
  const double threshold = dg_threshold;
  const Eigen::MatrixXd spikes = draws.transpose().unaryExpr(
      [threshold](double v) { return v < threshold ? 0.0 : 1.0; });

  neuron simulated(*this);
  simulated.sim = true;
  simulated.unit_time = "bin";
  simulated.t_per_bin = 1.0;
  simulated.load_trial_data(spikes);
  return simulated;
}

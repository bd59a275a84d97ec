// The estimation pipeline, rebuilt by hand from its steps.
#include <boost/random/bernoulli_distribution.hpp>

#include "binding/convert.h"
#include "dg/estimate.h"
#include "dg/positive_definite.h"
#include "dg/simulation.h"
#include "harness.h"
#include "record/neuron.h"

namespace {

neuron binned_neuron(int bins, int trials) {
  neuron n(3, "rec3", "pyr", "wt", "f", "left", "ca1", "p30", false, "bin",
           "Hz", "spike", 1.0, 1000.0);
  // Spike indicators whose probability alternates in slow blocks, so that
  // neighbouring bins are correlated.
  boost::random::mt19937 rng(7u);
  Eigen::MatrixXd data(bins, trials);
  for (int k = 0; k < trials; ++k)
    for (int t = 0; t < bins; ++t) {
      const double p = ((t / 6 + k) % 2 == 0) ? 0.35 : 0.1;
      data(t, k) = boost::random::bernoulli_distribution<double>(p)(rng);
    }
  n.load_trial_data(data);
  return n;
}

}  // namespace

TEST(EstimatePipeline, FirstRowIsTheFirstSurrogateRebuiltStepByStep) {
  const int bins = 80, trials = 40, lags = 20, n_trials = 30;
  const double A0 = 0.02, tau0 = 4.0, ftol = 1e-7;
  const int maxeval = 500;
  const unsigned int seed = 20261216u;
  neuron n = binned_neuron(bins, trials);
  const Eigen::MatrixXd out = n.estimate_autocorr_params(
      n_trials, 2, lags, "sum", A0, tau0, ftol, maxeval, true, false, seed);
  ASSERT_EQ(out.rows(), 2);
  ASSERT_EQ(out.cols(), 9);

  const Eigen::MatrixXd S = to_eMat(toeplitz(n.sigma_gauss, n.sigma_gauss));
  const Eigen::MatrixXd P =
      makePositiveDefinite(S, true, true, true, true, 100, 1e-6, 1e-7, 1e-8);
  const Eigen::MatrixXd L = Eigen::LLT<Eigen::MatrixXd>(P).matrixL();
  boost::random::mt19937 rng(seed);
  const Eigen::MatrixXd draws = dg_mvn_draw_cholesky(L, n_trials, rng);
  Eigen::MatrixXd spikes = draws.transpose();
  for (Eigen::Index i = 0; i < spikes.size(); ++i)
    spikes.data()[i] = spikes.data()[i] < n.dg_threshold ? 0.0 : 1.0;

  neuron s(n);
  s.sim = true;
  s.unit_time = "bin";
  s.t_per_bin = 1.0;
  s.load_trial_data(spikes);
  s.set_edf_initials(A0, tau0);
  s.set_edf_termination(ftol, maxeval);
  s.compute_autocorrelation("sum", lags, true);
  s.fit_autocorrelation();

  const Eigen::VectorXd tail = s.autocorr_edf.tail(s.autocorr_edf.size() - 1);
  const double expected[9] = {s.lambda,          s.lambda_bin,  s.A,
                              s.tau * n.t_per_bin, s.bias_term,
                              s.autocorr_edf[0], tail.maxCoeff(), tail.mean(),
                              tail.minCoeff()};
  for (int c = 0; c < 9; ++c) {
    if (c == 7)
      EXPECT_NEAR(out(0, c), expected[c], 1e-15) << "column " << c + 1;
    else
      EXPECT_EQ(out(0, c), expected[c]) << "column " << c + 1;
  }
  // The second surrogate continues the same stream: it differs from the first.
  EXPECT_NE(out(1, 2), out(0, 2));
}

TEST(EstimatePipeline, CholeskyFactorIsLowerOrRefused) {
  Eigen::MatrixXd P(2, 2);
  P << 1.0, 0.5, 0.5, 1.0;
  const Eigen::MatrixXd L = latent_cholesky_factor(P);
  EXPECT_EQ(L(0, 1), 0.0);
  EXPECT_TRUE((L * L.transpose()).isApprox(P, 1e-15));
  Eigen::MatrixXd broken(2, 2);
  broken << 1.0, 2.0, 2.0, 1.0;  // indefinite
  EXPECT_THROW_MESSAGE(latent_cholesky_factor(broken),
                       "estimate_autocorr_params(): the Cholesky factorisation "
                       "of the repaired latent correlation matrix failed");
}

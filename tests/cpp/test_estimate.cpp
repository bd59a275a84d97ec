// The estimation pipeline, rebuilt by hand from its steps.
#include <boost/random/bernoulli_distribution.hpp>

#include <string>

#include "binding/interface_only.h"
#include "dg/estimate.h"
#include "dg/positive_definite.h"
#include "dg/simulation.h"
#include "harness.h"
#include "record/neuron.h"

namespace {

// Spike indicators whose probability alternates in slow blocks of `block`
// rows, so that neighbouring bins are correlated.
neuron loaded_neuron(const std::string& unit_time, double t_per_bin, int rows,
                     int trials, int block) {
  neuron n(3, "rec3", "pyr", "wt", "f", "left", "ca1", "p30", false, unit_time,
           "Hz", "spike", t_per_bin, 1000.0);
  boost::random::mt19937 rng(7u);
  Eigen::MatrixXd data(rows, trials);
  for (int k = 0; k < trials; ++k)
    for (int t = 0; t < rows; ++t) {
      // Per bin of t_per_bin rows, about the same firing probability.
      const double p = (((t / block + k) % 2 == 0) ? 0.35 : 0.1) / t_per_bin;
      data(t, k) = boost::random::bernoulli_distribution<double>(p)(rng);
    }
  n.load_trial_data(data);
  return n;
}

// The same analysis on data in bins and on data in time units with bins of
// 5: the surrogates' lag window is max_lag in bins (worked out by hand here)
// and their tau comes back in the neuron's time unit.
struct pipeline_case {
  std::string unit_time;
  double t_per_bin;
  int rows;
  int block;
  int max_lag;
  int lag_bins;
};
const pipeline_case kPipelineCases[] = {{"bin", 1.0, 80, 6, 20, 20},
                                        {"ms", 5.0, 400, 30, 103, 20}};

}  // namespace

// Every row is its surrogate rebuilt from the plain steps (dense draws
// Z * L^T, transposed and cut at the threshold), from one engine in order:
// the pipeline's own draw path gives the same spikes, value for value.
TEST(EstimatePipeline, EveryRowIsItsSurrogateRebuiltStepByStep) {
  for (const pipeline_case& c : kPipelineCases) {
  for (const bool raw : {true, false}) {
  SCOPED_TRACE(testing::Message() << c.unit_time << " raw " << raw);
  const int trials = 40, lags = c.lag_bins, n_trials = 30, n_sims = 4;
  const double A0 = 0.02, tau0 = 4.0, ftol = 1e-7;
  const int maxeval = 500;
  const unsigned int seed = 20261216u;
  neuron n = loaded_neuron(c.unit_time, c.t_per_bin, c.rows, trials, c.block);
  const Eigen::MatrixXd out = n.estimate_autocorr_params(
      n_trials, n_sims, c.max_lag, "sum", A0, tau0, ftol, maxeval, raw,
      false, seed);
  ASSERT_EQ(n.autocorr.size(), lags);
  ASSERT_EQ(out.rows(), n_sims);
  ASSERT_EQ(out.cols(), 9);

  const Eigen::MatrixXd L = latent_factor(n.sigma_gauss);
  boost::random::mt19937 rng(seed);
  for (int r = 0; r < n_sims; ++r) {
    SCOPED_TRACE(r);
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
    s.compute_autocorrelation("sum", lags, raw);
    s.fit_autocorrelation();

    const Eigen::VectorXd tail =
        s.autocorr_edf.tail(s.autocorr_edf.size() - 1);
    const double expected[9] = {s.lambda,          s.lambda_bin,  s.A,
                                s.tau * n.t_per_bin, s.bias_term,
                                s.autocorr_edf[0], tail.maxCoeff(),
                                tail.mean(),       tail.minCoeff()};
    for (int col = 0; col < 9; ++col) {
      if (col == 7)
        EXPECT_NEAR(out(r, col), expected[col], 1e-15) << "column " << col + 1;
      else
        EXPECT_EQ(out(r, col), expected[col]) << "column " << col + 1;
    }
  }
  // Later surrogates continue the same stream: they differ from the first.
  EXPECT_NE(out(1, 2), out(0, 2));
  }
  }
}

TEST(EstimatePipeline, StoredFitNeedsTwoLagsInBins) {
  // With a fit stored, 9 time units make 1.8 bins of 5: refused; 10 make 2.
  neuron n = loaded_neuron("ms", 5.0, 400, 40, 30);
  n.estimate_autocorr_params(10, 0, 100, "sum", 0.02, 4.0, 1e-7, 200, true,
                             false, 1u);
  EXPECT_THROW_MESSAGE(
      n.estimate_autocorr_params(10, 1, 9, "sum", 0.02, 4.0, 1e-7, 200, true,
                                 false, 1u),
      "estimate_autocorr_params(): max_lag (9) gives fewer than two lags in "
      "bins; surrogate fits need at least two");
  EXPECT_EQ(n.estimate_autocorr_params(10, 1, 10, "sum", 0.02, 4.0, 1e-7, 200,
                                       true, false, 1u)
                .rows(),
            1);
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

namespace {

// Lag correlations of a latent process: sigma[0] is the unused diagonal
// (about 0 in the analysis), then decay from `first` with time constant tau,
// optionally with a negative dip.
std::vector<double> decaying_sigma(int m, double first, double tau,
                                   double dip) {
  std::vector<double> sigma(static_cast<std::size_t>(m));
  sigma[0] = 1e-3;
  for (int k = 1; k < m; ++k)
    sigma[static_cast<std::size_t>(k)] =
        first * std::exp(-(k - 1) / tau) - dip * std::exp(-(k - 1) / 50.0);
  return sigma;
}

Eigen::MatrixXd repaired_by_iteration(const std::vector<double>& sigma) {
  const Eigen::MatrixXd S = to_eMat(toeplitz(sigma, sigma));
  return makePositiveDefinite(S, true, true, true, true, 100, 1e-6, 1e-7,
                              1e-8);
}

}  // namespace

// When the Toeplitz matrix with a unit diagonal is a well-conditioned
// correlation matrix, the factor comes from it directly and L L^T equals
// the iteration's repaired matrix to 1e-12 (entries are at most 1). Sigma
// from fitted neurons (data in bins and in time units) and from decays of
// several lengths, with and without negative lags.
TEST(LatentFactor, UnitDiagonalShortcutMatchesTheIteration) {
  std::vector<std::vector<double>> workloads;
  for (const pipeline_case& c : kPipelineCases) {
    neuron n = loaded_neuron(c.unit_time, c.t_per_bin, c.rows, 40, c.block);
    n.estimate_autocorr_params(10, 0, c.max_lag, "sum", 0.02, 4.0, 1e-7, 500,
                               true, false, 1u);
    workloads.push_back(n.sigma_gauss);
  }
  workloads.push_back(decaying_sigma(60, 0.3, 5.0, 0.0));
  workloads.push_back(decaying_sigma(300, 0.5, 20.0, 0.05));
  workloads.push_back(decaying_sigma(2, 0.7, 1.0, 0.0));
  for (std::size_t w = 0; w < workloads.size(); ++w) {
    SCOPED_TRACE(w);
    const std::vector<double>& sigma = workloads[w];
    Eigen::MatrixXd shortcut;
    ASSERT_TRUE(unit_diagonal_factor(sigma, shortcut));
    const Eigen::MatrixXd L = latent_factor(sigma);
    EXPECT_EQ(L, shortcut);
    EXPECT_TRUE(L.triangularView<Eigen::StrictlyUpper>().toDenseMatrix()
                    .isZero(0.0));
    const Eigen::MatrixXd P = repaired_by_iteration(sigma);
    EXPECT_LE((L * L.transpose() - P).cwiseAbs().maxCoeff(), 1e-12);
  }
}

// Otherwise the iteration runs and its factor is the result, bit for bit:
// an indefinite unit-diagonal matrix, and a positive definite one whose
// smallest eigenvalue (about 1e-7 of the largest) lies below the threshold.
TEST(LatentFactor, IterationWhenTheShortcutCannotBeShown) {
  const std::vector<std::vector<double>> workloads = {
      {0.0, 0.9, 0.9, -0.9},
      std::vector<double>(40, 1.0 - 1e-7)};
  for (const std::vector<double>& sigma : workloads) {
    SCOPED_TRACE(sigma.size());
    Eigen::MatrixXd shortcut;
    EXPECT_FALSE(unit_diagonal_factor(sigma, shortcut));
    EXPECT_EQ(shortcut.size(), 0);
    EXPECT_EQ(latent_factor(sigma),
              latent_cholesky_factor(repaired_by_iteration(sigma)));
  }
}

// The record's steps on small hand-made records: rate statistics, spike
// raster loading and the dichotomized Gaussian parameters.
#include <cmath>
#include <string>
#include <vector>

#include "dg/probability.h"
#include "harness.h"
#include "record/neuron.h"

namespace {

// Threshold of a firing probability per bin p, as dg_parameters makes it.
double threshold(double p) { return norm_cdf(1.0 - p, 0.0, 1.0, true); }

// Covariance of the two spike indicators for latent correlation rho.
double indicator_covariance(double gamma, double rho) {
  const double p = 1.0 - norm_cdf(gamma, 0.0, 1.0, false);
  return bvn_cdf_uppertail(gamma, gamma, rho) - p * p;
}

neuron make_record(double lambda_bin) {
  neuron n(7, "rec1", "pyr", "wt", "f", "left", "ca1", "p30", false, "ms", "Hz",
           "spike", 1.0, 1000.0);
  n.lambda_bin = lambda_bin;
  return n;
}

}  // namespace

namespace {

neuron spiking(double t_per_bin, const std::string& unit_time = "ms") {
  return neuron(1, "rec", "pyr", "wt", "f", "left", "ca1", "p30", false,
                unit_time, "Hz", "spike", t_per_bin, 1000);
}

}  // namespace

TEST(RateStatistics, MeanSpreadAndEmpty) {
  neuron n = spiking(2.5);
  Eigen::MatrixXd m(3, 2);
  m << 0, 1, 1, 1, 0, 0;
  n.load_trial_data(m);
  EXPECT_DOUBLE_EQ(n.lambda, 0.5);
  EXPECT_DOUBLE_EQ(n.lambda_bin, 1.25);
  EXPECT_DOUBLE_EQ(n.lambda_sd, 0.5);
  // 10 x 4 of 0/1 data holding 8 spikes, through a raster.
  Eigen::MatrixXd raster(8, 2);
  raster << 9, 1, 1, 2, 3, 2, 10, 3, 5, 4, 2, 4, 7, 1, 4, 3;
  n.load_spike_raster(raster, 10, 0);
  EXPECT_DOUBLE_EQ(n.lambda, 0.2);
  EXPECT_DOUBLE_EQ(n.lambda_bin, 0.5);
  EXPECT_NEAR(n.lambda_sd, 0.4, 1e-15);
  n.load_trial_data(Eigen::MatrixXd(0, 0));
  EXPECT_TRUE(std::isnan(n.lambda));
  EXPECT_TRUE(std::isnan(n.lambda_bin));
  EXPECT_TRUE(std::isnan(n.lambda_sd));
  EXPECT_EQ(n.spike_raster.rows(), 0);
  EXPECT_EQ(n.spike_raster.cols(), 2);
}

TEST(RateStatistics, BinnedSpreadAroundLambdaBin) {
  // Bins of 5 summing to (0, 2, 1) and (1, 1, 1): lambda_bin = 6/30 * 5 = 1.
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(15, 2);
  m(6, 0) = 1; m(8, 0) = 1; m(12, 0) = 1;
  m(0, 1) = 1; m(5, 1) = 1; m(10, 1) = 1;
  neuron n = spiking(5);
  n.load_trial_data(m);
  n.compute_autocorrelation("boolean", 10, false);
  // Binned "boolean" values (0, 1, 1, 1, 1, 1): mean square 5/6, minus 1^2.
  EXPECT_TRUE(std::isnan(n.lambda_bin_sd));
  n.compute_autocorrelation("sum", 10, false);
  EXPECT_NEAR(n.lambda_bin_sd, std::sqrt(8.0 / 6 - 1.0), 1e-15);
  // Data already in bins: lambda_sd itself.
  neuron b = spiking(1, "bin");
  b.load_trial_data(m);
  b.compute_autocorrelation("sum", 3, false);
  EXPECT_EQ(b.lambda_bin_sd, b.lambda_sd);
}

TEST(SpikeRaster, DirectLoadChecksAndInferTrialOnStoredRaster) {
  neuron n = spiking(1);
  Eigen::MatrixXd three(2, 3);
  three.setOnes();
  EXPECT_THROW_MESSAGE(n.load_spike_raster(three, 0, 0),
                       "Spike raster must have two columns");
  neuron rate(1, "rec", "pyr", "wt", "f", "left", "ca1", "p30", false, "ms",
              "Hz", "rate", 1, 1000);
  EXPECT_THROW_MESSAGE(rate.load_spike_raster(three, 0, 0),
                       "Spike raster can only be loaded if unit_data is 'spike'");
  // infer_trial on a record without a raster refuses instead of reading it.
  EXPECT_THROW_MESSAGE(n.infer_trial(0, 0), "Spike raster must have two columns");
  n.spike_raster = Eigen::MatrixXd(0, 2);
  EXPECT_THROW_MESSAGE(n.infer_trial(0, 0), "Spike raster has no spikes (zero rows)");
}

TEST(DgParameters, ThresholdAndCorrelationsFromRawProductsAndCoefficients) {
  const double p = 0.1;
  const std::vector<double> rhos = {0.999, 0.4, 0.2, 0.05, 0.0};
  neuron raw = make_record(p);
  neuron coef = make_record(p);
  coef.lambda_bin_sd = std::sqrt(p * (1 - p));
  raw.autocorr_edf.resize(5);
  coef.autocorr_edf.resize(5);
  const double gamma = threshold(p);
  for (int i = 0; i < 5; ++i) {
    const double cov = indicator_covariance(gamma, rhos[i]);
    raw.autocorr_edf[i] = cov + p * p;           // raw mean product
    coef.autocorr_edf[i] = cov / (p * (1 - p));  // correlation coefficient
  }
  raw.sigma_gauss.assign(9, 7.0);  // longer than the new result
  raw.dg_parameters(true, false);
  coef.dg_parameters(false, false);

  EXPECT_NEAR(raw.dg_threshold, 1.2815516, 1e-7);
  EXPECT_EQ(coef.dg_threshold, raw.dg_threshold);
  ASSERT_EQ(raw.sigma_gauss.size(), 5u);
  ASSERT_EQ(coef.sigma_gauss.size(), 5u);
  EXPECT_EQ(raw.sigma_gauss[0], 0.999);  // lag 0 is capped like every lag
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(raw.sigma_gauss[i], rhos[i], 0.01) << "lag " << i;
    EXPECT_NEAR(coef.sigma_gauss[i], rhos[i], 0.01) << "lag " << i;
  }
  EXPECT_EQ(raw.sigma_gauss[4], 0.0);

  // The quoted cases through the record: a covariance no correlation
  // reaches gives 0.0, one at the lower end exactly -0.999.
  raw.autocorr_edf.resize(2);
  raw.autocorr_edf[0] = 0.5 + p * p;
  raw.autocorr_edf[1] = indicator_covariance(gamma, -0.999) + p * p;
  raw.dg_parameters(true, false);
  EXPECT_EQ(raw.sigma_gauss, (std::vector<double>{0.0, -0.999}));
}

TEST(DgParameters, HalfAndZeroFiringProbability) {
  // lambda_bin 0.5 gives a threshold of exactly 0, which the bivariate tail
  // handles: the correlations are found like any other.
  neuron half = make_record(0.5);
  half.autocorr_edf.resize(3);
  const std::vector<double> rhos = {0.6, 0.25, -0.1};
  for (int i = 0; i < 3; ++i)
    half.autocorr_edf[i] = indicator_covariance(0.0, rhos[i]) + 0.25;
  half.dg_parameters(true, false);
  EXPECT_EQ(half.dg_threshold, 0.0);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(half.sigma_gauss[i], rhos[i], 0.01) << "lag " << i;

  // lambda_bin 0: the quantile is clamped to that of 0.9999999999.
  neuron silent = make_record(0.0);
  silent.autocorr_edf = Eigen::VectorXd::Zero(2);
  silent.dg_parameters(true, false);
  EXPECT_NEAR(silent.dg_threshold, 6.36134089, 1e-8);
  EXPECT_EQ(silent.sigma_gauss.size(), 2u);
}

TEST(DgParameters, RefusesEmptyFitBeforeChangingAnything) {
  neuron n = make_record(0.1);
  n.dg_threshold = 3.0;
  n.sigma_gauss = {0.5, 0.25};
  EXPECT_THROW_MESSAGE(n.dg_parameters(true, false),
                       "autocorr_edf must be computed before dg_parameters");
  EXPECT_EQ(n.dg_threshold, 3.0);
  EXPECT_EQ(n.sigma_gauss, (std::vector<double>{0.5, 0.25}));
}

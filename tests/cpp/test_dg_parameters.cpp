// Latent threshold and latent correlations of the dichotomized Gaussian
// model: the bisection for one lag and the record's dg_parameters.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "dg/dg_parameters.h"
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

// The bisection with the tolerance 1e-4 applied to the residual itself, in
// absolute terms: the reference for firing probabilities where the residual
// needs no rescaling.
double absolute_tolerance_bisection(double gamma, double target) {
  auto f = [&](double rho) {
    return dg_sigma_formula_scalar(gamma, target, rho);
  };
  double lo = -0.999, hi = 0.999;
  const double f_lo = f(lo), f_hi = f(hi);
  if (std::fabs(f_lo) < 1e-4) return lo;
  if (std::fabs(f_hi) < 1e-4) return hi;
  if (f_lo * f_hi > 1e-4) return 0.0;
  double mid = 0.0;
  for (int i = 0; i < 50; ++i) {
    mid = (lo + hi) * 0.5;
    const double f_mid = f(mid);
    (f_mid > 0 ? lo : hi) = mid;
    if (!(std::fabs(f_mid) > 1e-4)) return mid;
  }
  return mid;
}

neuron make_record(double lambda_bin) {
  neuron n(7, "rec1", "pyr", "wt", "f", "left", "ca1", "p30", false, "ms", "Hz",
           "spike", 1.0, 1000.0);
  n.lambda_bin = lambda_bin;
  return n;
}

}  // namespace

TEST(DgResidual, VanishesAtTheGeneratingCorrelationAndFallsWithRho) {
  const double gamma = threshold(0.2);
  const double target = indicator_covariance(gamma, 0.35);
  EXPECT_NEAR(dg_sigma_formula_scalar(gamma, target, 0.35), 0.0, 1e-16);
  double previous = dg_sigma_formula_scalar(gamma, target, -0.999);
  for (double rho = -0.9; rho < 0.999; rho += 0.1) {
    const double f = dg_sigma_formula_scalar(gamma, target, rho);
    EXPECT_LT(f, previous) << "rho " << rho;
    previous = f;
  }
}

TEST(DgBisection, RecoversLatentCorrelationForSparseFiring) {
  // The residual is a covariance of size about p^2: measured in units of
  // min(1, 100 q^2) the bisection finds the correlation for sparse binning
  // too, where an absolute tolerance of 1e-4 swallows the whole problem.
  for (double p : {0.3, 0.1, 0.05, 0.01, 0.005, 0.001}) {
    const double gamma = threshold(p);
    for (double rho : {0.05, 0.2, 0.5}) {
      const double target = indicator_covariance(gamma, rho);
      EXPECT_NEAR(dg_find_sigma_RootBisection(gamma, target), rho, 0.01)
          << "p " << p << " rho " << rho;
    }
  }
  // What the absolute tolerance gives on the same exact targets.
  struct Miss {
    double p, rho, absolute;
  };
  for (const Miss& m : {Miss{0.01, 0.05, 0.0}, Miss{0.01, 0.2, 0.24975},
                        Miss{0.005, 0.05, -0.999}}) {
    const double gamma = threshold(m.p);
    const double target = indicator_covariance(gamma, m.rho);
    EXPECT_NEAR(absolute_tolerance_bisection(gamma, target), m.absolute, 1e-3)
        << "p " << m.p << " rho " << m.rho;
    EXPECT_NEAR(dg_find_sigma_RootBisection(gamma, target), m.rho, 0.01);
  }
}

TEST(DgBisection, UnchangedForFiringProbabilitiesFromOneTenthToNineTenths) {
  for (double p : {0.1, 0.15, 0.3, 0.5, 0.7, 0.9}) {
    const double gamma = threshold(p);
    std::vector<double> targets = {-1.0, 0.0, 0.5, 1e-5, -2e-5};
    for (double rho : {-0.999, -0.6, -0.1, 0.02, 0.3, 0.8, 0.999})
      targets.push_back(indicator_covariance(gamma, rho));
    for (double target : targets)
      EXPECT_EQ(dg_find_sigma_RootBisection(gamma, target),
                absolute_tolerance_bisection(gamma, target))
          << "p " << p << " target " << target;
  }
}

TEST(DgBisection, EndsAndUnreachableTargets) {
  const double gamma = threshold(0.1);
  EXPECT_NEAR(gamma, 1.2815516, 1e-7);
  // Target 0: the ends have opposite signs and the first midpoint, 0, has a
  // residual of practically 0.
  EXPECT_EQ(dg_find_sigma_RootBisection(gamma, 0.0), 0.0);
  // Targets beyond what any correlation reaches (both ends on one side).
  EXPECT_EQ(dg_find_sigma_RootBisection(gamma, 0.5), 0.0);
  EXPECT_EQ(dg_find_sigma_RootBisection(gamma, -0.5), 0.0);
  // Targets at the ends return the end exactly.
  EXPECT_EQ(
      dg_find_sigma_RootBisection(gamma, indicator_covariance(gamma, -0.999)),
      -0.999);
  EXPECT_EQ(
      dg_find_sigma_RootBisection(gamma, indicator_covariance(gamma, 0.999)),
      0.999);
  EXPECT_EQ(dg_find_sigma_RootBisection(
                gamma, indicator_covariance(gamma, -0.999) + 5e-5),
            -0.999);
  // A threshold so far out that p is 0 in double precision: every
  // correlation gives the same (spike-free) indicators.
  EXPECT_EQ(dg_find_sigma_RootBisection(9.0, 0.0), 0.0);
  EXPECT_EQ(dg_find_sigma_RootBisection(-9.0, 0.3), 0.0);
  EXPECT_THROW(
      dg_find_sigma_RootBisection(std::numeric_limits<double>::infinity(), 0.0),
      std::domain_error);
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

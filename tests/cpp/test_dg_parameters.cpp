// Latent threshold and latent correlations of the dichotomized Gaussian
// model: the bisection for one lag.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "dg/dg_parameters.h"
#include "dg/probability.h"
#include "harness.h"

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


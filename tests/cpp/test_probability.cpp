// The normal distribution function and clamped quantile against R's own
// pnorm/qnorm; the bivariate upper tail around zero thresholds. (The upper
// tail against mvtnorm is tested from R.)
#include <Rcpp.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "dg/probability.h"
#include "harness.h"

namespace {
const double inf = std::numeric_limits<double>::infinity();
const double not_a_number = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(NormCdf, DistributionFunctionAgreesWithPnorm) {
  struct Case {
    double location, scale;
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}, Case{-1, 0.01}}) {
    for (double x :
         {-inf, -40.0, -6.5, -1.5, -1e-300, 0.0, 0.3, 2.0, 8.0, 40.0, inf}) {
      const double expected = R::pnorm(x, c.location, c.scale, 1, 0);
      // The relative term covers results near 1, while the absolute term takes over in the lower
      // tail: at x = -6.5 with location 0 and scale 1 the expected value is about 4e-11, so the
      // allowance is practically 1e-15.
      EXPECT_NEAR(norm_cdf(x, c.location, c.scale, false), expected,
                  1e-15 + 1e-13 * expected)
          << "x " << x << " location " << c.location << " scale " << c.scale;
    }
  }
  EXPECT_EQ(norm_cdf(0, 0, 1, false), 0.5);
  EXPECT_EQ(norm_cdf(-inf, 0, 1, false), 0.0);
  EXPECT_EQ(norm_cdf(inf, 0, 1, false), 1.0);
}

TEST(NormCdf, QuantileAgreesWithQnormInsideTheClamp) {
  // Probabilities outside [1e-10, 0.9999999999] (infinite ones included) are
  // moved to the nearer bound, so the quantile is always finite.
  const double lo = 1e-10, hi = 0.9999999999;
  struct Case {
    double location, scale;
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}}) {
    for (double p : {-inf, -1.0, 0.0, 1e-300, 1e-12, 1e-10, 1e-5, 0.025, 0.5,
                     0.9, 0.9999999999, 1 - 1e-12, 1.0, 2.0, inf}) {
      // R's qnorm gives infinities at 0 and 1 and NaN outside them, so the reference gets the
      // clamped probability while norm_cdf gets the raw one: p = 1e-12 is compared with the
      // quantile of 1e-10.
      const double clamped = p < lo ? lo : (p > hi ? hi : p);
      const double expected = R::qnorm(clamped, c.location, c.scale, 1, 0);
      EXPECT_NEAR(norm_cdf(p, c.location, c.scale, true), expected,
                  1e-13 * std::fabs(expected) + 1e-15)
          << "p " << p << " location " << c.location;
    }
  }
  EXPECT_NEAR(norm_cdf(0, 0, 1, true), -6.36134090, 1e-8);
  EXPECT_NEAR(norm_cdf(1, 0, 1, true), 6.36134089, 1e-8);
  // The bounds are not exact mirrors in double precision: 1 - 0.9999999999 comes out slightly
  // above 1e-10, so the upper quantile is about 1e-8 smaller in magnitude. The tolerances above
  // are too wide to prove that order.
  EXPECT_LT(norm_cdf(1, 0, 1, true), -norm_cdf(0, 0, 1, true));
  EXPECT_EQ(norm_cdf(0.5, 2, 3, true), 2.0);
}

TEST(NormCdf, DomainErrors) {
  struct Case {
    double x, location, scale;
    bool inverse;
  };
  // Infinity is refused as location or scale, though the tests above accept it as x or as a
  // probability; NaN is refused in both directions.
  const Case cases[] = {
      {0.3, 0, 0, false},           {0.3, 0, -1, true},
      {0.3, 0, inf, false},         {0.3, inf, 1, false},
      {0.3, not_a_number, 1, true}, {not_a_number, 0, 1, false},
      {not_a_number, 0, 1, true}};
  for (const Case& c : cases)
    EXPECT_THROW(norm_cdf(c.x, c.location, c.scale, c.inverse),
                 std::domain_error)
        << c.x << " " << c.location << " " << c.scale << " " << c.inverse;
}

TEST(BvnUpperTail, ContinuousAcrossZeroThresholds) {
  // The zero-threshold branches meet Owen's formula on both sides of 0.
  for (double rho : {-0.95, -0.4, 0.0, 0.3, 0.9}) {
    for (double t : {-2.5, -0.7, 0.0, 0.4, 3.0}) {
      const double at_zero = bvn_cdf_uppertail(0.0, t, rho);
      EXPECT_EQ(bvn_cdf_uppertail(t, 0.0, rho), at_zero);
      for (double eps : {1e-9, -1e-9}) {
        // Moving a threshold by 1e-9 changes the tail by at most 1e-9 times the normal density at
        // 0, about 4e-10, so the tolerance admits the true slope but not a jump between branches.
        EXPECT_NEAR(bvn_cdf_uppertail(eps, t, rho), at_zero, 1e-9)
            << "rho " << rho << " t " << t << " eps " << eps;
        EXPECT_NEAR(bvn_cdf_uppertail(t, eps, rho), at_zero, 1e-9);
      }
    }
  }
  // Perfect (anti)correlation with one zero threshold.
  EXPECT_NEAR(bvn_cdf_uppertail(0, 0.7, 1), 1 - R::pnorm(0.7, 0, 1, 1, 0),
              1e-15);
  // With correlation -1 the second variable is minus the first, so the region is 0 < X < 2, about
  // 0.4772.
  EXPECT_NEAR(bvn_cdf_uppertail(0, -2, -1), R::pnorm(2, 0, 1, 1, 0) - 0.5,
              1e-15);
  EXPECT_EQ(bvn_cdf_uppertail(0, 0, 1), 0.5);
  // X and -X cannot both exceed 0.
  EXPECT_EQ(bvn_cdf_uppertail(0, 0, -1), 0.0);
}

// The exponential decay model and its penalised objective, as plain C++.
#include <cmath>

#include "edf/interface_only.h"
#include "edf/objective.h"
#include "harness.h"

// The last argument of EDF_autocorr selects the result: 0 the value A * exp(-x / tau) + b, 1 its
// derivative by A, 2 its derivative by tau.
TEST(EdfModel, ValueAndPartialDerivatives) {
  struct Case {
    double x, A, tau, b;
  };
  // At x = 0 the exponential is 1 and the tau derivative is 0; the third case has a negative A and
  // no offset.
  const Case cases[] = {{0, 0.3, 5, 0.01},
                        {3, 0.3, 5, 0.01},
                        {12, -0.2, 2.5, 0.0},
                        {7, 1.5, 40, 0.25}};
  for (const Case& c : cases) {
    const double e = std::exp(-c.x / c.tau);
    EXPECT_DOUBLE_EQ(EDF_autocorr(c.x, c.A, c.tau, c.b, 0), c.A * e + c.b);
    EXPECT_DOUBLE_EQ(EDF_autocorr(c.x, c.A, c.tau, c.b, 1), e);
    EXPECT_DOUBLE_EQ(EDF_autocorr(c.x, c.A, c.tau, c.b, 2),
                     c.x * c.A * e / (c.tau * c.tau));
    // The derivatives are those of the model (central differences).
    const double hA = 1e-6, ht = 1e-6 * c.tau;
    EXPECT_NEAR(EDF_autocorr(c.x, c.A, c.tau, c.b, 2),
                (EDF_autocorr(c.x, c.A, c.tau + ht, c.b, 0) -
                 EDF_autocorr(c.x, c.A, c.tau - ht, c.b, 0)) /
                    (2 * ht),
                1e-7);
    EXPECT_NEAR(EDF_autocorr(c.x, c.A, c.tau, c.b, 1),
                (EDF_autocorr(c.x, c.A + hA, c.tau, c.b, 0) -
                 EDF_autocorr(c.x, c.A - hA, c.tau, c.b, 0)) /
                    (2 * hA),
                1e-7);
    // Any other selector gives exactly 0 rather than an error.
    for (int other : {3, -1, 99})
      EXPECT_EQ(EDF_autocorr(c.x, c.A, c.tau, c.b, other), 0.0);
  }
}

TEST(EdfObjective, PenaltiesAndMeanSquaredErrorOverLagsAfterZero) {
  // Lags 1 and 2 of an autocorrelation, lag 0 ignored: residuals written out.
  Eigen::VectorXd ac(3);
  // The 99 at lag 0 would swamp the mean if it were counted.
  ac << 99.0, 0.5, 0.2;
  const double A = 0.4, tau = 2.0, b = 0.1, w = 0.01;
  const double r1 = 0.5 - (A * std::exp(-1 / tau) + b);
  const double r2 = 0.2 - (A * std::exp(-2 / tau) + b);
  const edf_problem problem{ac, b, w};
  double grad[2];
  const double value = edf_objective(problem, A, tau, grad);
  // The squared residuals are divided by 2, the lags used, not by the 3 entries of ac. The
  // penalties are 0.01 / 0.16 = 0.0625 for A and 0.01 / 4 = 0.0025 for tau.
  EXPECT_NEAR(value, w / (A * A) + (r1 * r1 + r2 * r2) / 2 + w / (tau * tau),
              1e-15);
  // A null gradient pointer is allowed and leaves the value unchanged to the last bit.
  EXPECT_EQ(edf_objective(problem, A, tau, nullptr), value);
  // Each residual falls by exp(-lag / tau) per unit of A, hence the minus signs; the penalty adds
  // -2w / A^3 = -0.3125.
  const double dA = (-2 * r1 * std::exp(-1 / tau) - 2 * r2 * std::exp(-2 / tau)) / 2 -
                    2 * w / (A * A * A);
  EXPECT_NEAR(grad[0], dA, 1e-14);
  // Penalty weight: a quarter of the starting MSE over 1/A0^2 + 1/tau0^2.
  EXPECT_NEAR(edf_penalty_weight(ac, b, A, tau),
              (r1 * r1 + r2 * r2) / 2 * 0.25 / (1 / (A * A) + 1 / (tau * tau)),
              1e-16);
}

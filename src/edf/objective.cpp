/*
 * Computes the penalised error with its gradient, and the penalty weight that scales it. Both
 * functions run over the same lags with the same divisor, which keeps the weight in proportion to
 * the error.
 */
#include "edf/objective.h"

#include <cmath>

#include "edf/model.h"

double edf_objective(const edf_problem& problem, double A, double tau,
                     double* grad) {
  const Eigen::VectorXd& autocorr = problem.autocorr;
  const double w = problem.penalty_weight;
  const int n = static_cast<int>(autocorr.size());
  double sse = 0.0;
  double grad_A = 0.0;
  double grad_tau = 0.0;
  for (int i = 1; i < n; ++i) {
    const edf_point f =
        edf_at(static_cast<double>(i), A, tau, problem.bias_term);
    const double r = autocorr[i] - f.value;
    sse += r * r;
    if (grad != nullptr) {
      grad_A += -2.0 * r * f.d_A;
      grad_tau += -2.0 * r * f.d_tau;
    }
  }
  const double m = static_cast<double>(n - 1);
  if (grad != nullptr) {
    // The penalty's derivative -2w / A^3 is written as A / A^4, which keeps the sign of A.
    grad[0] = grad_A / m - 2.0 * w * A / std::pow(A, 4);
    grad[1] = grad_tau / m - 2.0 * w * tau / std::pow(tau, 4);
  }
  return w / (A * A) + sse / m + w / (tau * tau);
}

double edf_penalty_weight(const Eigen::VectorXd& autocorr, double bias_term,
                          double A0, double tau0) {
  const int n = static_cast<int>(autocorr.size());
  double start_sse = 0.0;
  for (int i = 1; i < n; ++i) {
    const double r =
        autocorr[i] - edf_at(static_cast<double>(i), A0, tau0, bias_term).value;
    start_sse += r * r;
  }
  // With A0 = 0.1, tau0 = 10 and a starting error of 0.04, the weight is 0.01 / 100.01, about
  // 0.0001.
  return (start_sse / static_cast<double>(n - 1)) * 0.25 /
         (1.0 / (A0 * A0) + 1.0 / (tau0 * tau0));
}

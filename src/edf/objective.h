// The penalised mean squared error that the EDF fit minimises over (A, tau):
// w / A^2 + MSE + w / tau^2, the MSE taken over lags 1 .. n-1 of the
// autocorrelation (lag 0 is the variance and takes no part). The penalties
// keep the search away from A = 0 and tau = 0; the optimiser has no bounds.
#ifndef TESSALY_EDF_OBJECTIVE_H
#define TESSALY_EDF_OBJECTIVE_H

#include <Eigen/Dense>

struct edf_problem {
  const Eigen::VectorXd& autocorr;
  double bias_term;
  double penalty_weight;
};

// The objective at (A, tau); when `grad` is not null, its two partial
// derivatives are written to grad[0] (A) and grad[1] (tau).
double edf_objective(const edf_problem& problem, double A, double tau,
                     double* grad);

// The weight that makes the two penalty terms add up to a quarter of the
// mean squared error at the starting point (A0, tau0).
double edf_penalty_weight(const Eigen::VectorXd& autocorr, double bias_term,
                          double A0, double tau0);

#endif

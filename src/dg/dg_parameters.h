// Latent correlation of the dichotomized Gaussian (DG) model for one lag: the
// correlation rho of two standard normals cut at threshold gamma whose spike
// indicators have a given covariance.
#ifndef TESSALY_DG_DG_PARAMETERS_H
#define TESSALY_DG_DG_PARAMETERS_H

// Residual target - P(X > gamma, Y > gamma; rho) + (1 - Phi(gamma))^2: zero
// when the indicators' covariance equals `target`, falling as rho grows.
double dg_sigma_formula_scalar(const double& gamma, const double& target,
                               const double& rho);

// The rho in [-0.999, 0.999] that zeroes the residual, by bisection (see the
// definition for the tolerances and the answers for unreachable targets).
double dg_find_sigma_RootBisection(const double& gamma, const double& target);

#endif

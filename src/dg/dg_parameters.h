// Latent correlation of the dichotomized Gaussian (DG) model for one lag: the
// correlation rho of two standard normals cut at threshold gamma whose spike
// indicators have a given covariance.
#ifndef TESSALY_DG_DG_PARAMETERS_H
#define TESSALY_DG_DG_PARAMETERS_H

#include <Eigen/Dense>

#include <vector>

// Residual target - P(X > gamma, Y > gamma; rho) + (1 - Phi(gamma))^2: zero
// when the indicators' covariance equals `target`, falling as rho grows.
double dg_sigma_formula_scalar(const double& gamma, const double& target,
                               const double& rho);

// The rho in [-0.999, 0.999] that zeroes the residual, by bisection (see the
// definition for the tolerances and the answers for unreachable targets).
double dg_find_sigma_RootBisection(const double& gamma, const double& target);

// The latent threshold of a neuron firing with probability lambda_bin per
// bin: the standard normal quantile of 1 - lambda_bin (clamped).
double dg_threshold_of(double lambda_bin);

// One latent correlation per lag of the fitted autocorrelation. The target
// covariance of the spike indicators at lag i is autocorr_edf[i] -
// lambda_bin^2 when the autocorrelation holds raw mean products, and
// autocorr_edf[i] * lambda_bin_sd^2 when it holds correlations.
struct dg_rates {
  double lambda_bin;     // firing probability per bin
  double lambda_bin_sd;  // spread of the binned values
};
std::vector<double> dg_latent_correlations(const Eigen::VectorXd& autocorr_edf,
                                           double threshold,
                                           const dg_rates& rates, bool raw);

#endif

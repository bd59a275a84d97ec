// Normal distribution function and quantile, and the upper tail of the
// standard bivariate normal distribution, on Boost.Math's normal distribution
// and Owen's T function (default error policy: domain and overflow errors are
// thrown as std::domain_error and std::overflow_error).
#ifndef TESSALY_DG_PROBABILITY_H
#define TESSALY_DG_PROBABILITY_H

// inverse false: distribution function of N(location, scale^2) at x.
// inverse true: quantile at x, with x first clamped into
// [1e-10, 0.9999999999] so that the result is always finite.
double norm_cdf(const double& x, const double& location, const double& scale,
                const bool& inverse);

// P(X > h, Y > k) for standard normals X, Y with correlation rho.
double bvn_cdf_uppertail(const double& h, const double& k, const double& rho);

// Entry point for tests from R (.Call routine _tessaly_bvn_cdf_uppertail_test).
double bvn_cdf_uppertail_test(double h, double k, double rho);

#endif

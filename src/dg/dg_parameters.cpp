#include "dg/dg_parameters.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "dg/probability.h"

namespace {

constexpr double kRhoLimit = 0.999;
constexpr double kTolerance = 1e-4;
constexpr int kMaxBisections = 50;

// The residual is a covariance of spike indicators, of size about q^2 for a
// firing probability per bin p (q = min(p, 1 - p)). An absolute tolerance
// would swallow the whole problem for sparse binning (p = 0.01 and a latent
// correlation of 0.05 would come back as 0), so the bisection measures the
// residual in units of s = min(1, 100 q^2): for 0.1 <= p <= 0.9, s is 1.
double residual_scale(double gamma) {
  const double p = 1.0 - norm_cdf(gamma, 0.0, 1.0, false);
  const double q = std::min(p, 1.0 - p);
  return std::min(1.0, 100.0 * q * q);
}

}  // namespace

double dg_sigma_formula_scalar(const double& gamma, const double& target,
                               const double& rho) {
  const double tail = 1.0 - norm_cdf(gamma, 0.0, 1.0, false);
  return target - bvn_cdf_uppertail(gamma, gamma, rho) + tail * tail;
}

double dg_find_sigma_RootBisection(const double& gamma, const double& target) {
  const double s = residual_scale(gamma);
  if (!(s > 0.0)) {
    // p is 0 or 1 to double precision (|gamma| above about 8.3): no bin ever,
    // or every bin, holds a spike whatever the latent correlation, so none is
    // preferred. An infinite threshold still meets the domain error of the
    // probability functions.
    if (!std::isfinite(gamma)) dg_sigma_formula_scalar(gamma, target, 0.0);
    return 0.0;
  }
  auto scaled = [&](double rho) {
    return dg_sigma_formula_scalar(gamma, target, rho) / s;
  };

  double lo = -kRhoLimit;
  double hi = kRhoLimit;
  const double f_lo = scaled(lo);
  const double f_hi = scaled(hi);
  if (std::fabs(f_lo) < kTolerance) return lo;
  if (std::fabs(f_hi) < kTolerance) return hi;
  // Both ends on one side (by more than the tolerance): no root inside.
  if (f_lo * f_hi > kTolerance) return 0.0;

  double mid = 0.0;
  for (int iter = 0; iter < kMaxBisections; ++iter) {
    mid = (lo + hi) * 0.5;
    const double f_mid = scaled(mid);
    if (f_mid > 0.0)
      lo = mid;
    else
      hi = mid;
    if (!(std::fabs(f_mid) > kTolerance)) return mid;
  }
  return mid;
}

double dg_threshold_of(double lambda_bin) {
  return norm_cdf(1.0 - lambda_bin, 0.0, 1.0, true);
}

std::vector<double> dg_latent_correlations(const Eigen::VectorXd& autocorr_edf,
                                           double threshold,
                                           const dg_rates& rates, bool raw) {
  const Eigen::Index n = autocorr_edf.size();
  std::vector<double> sigma(static_cast<std::size_t>(n));
  const double p = rates.lambda_bin;
  const double sd = rates.lambda_bin_sd;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double target =
        raw ? autocorr_edf[i] - p * p : (autocorr_edf[i] * sd) * sd;
    sigma[static_cast<std::size_t>(i)] =
        dg_find_sigma_RootBisection(threshold, target);
  }
  return sigma;
}

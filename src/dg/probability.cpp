#include "dg/probability.h"

#include <boost/math/constants/constants.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/policies/error_handling.hpp>
#include <boost/math/special_functions/owens_t.hpp>

#include <cmath>
#include <limits>

namespace {

// Built once when the library is loaded; read-only afterwards.
const boost::math::normal_distribution<double> standard_normal(0.0, 1.0);

constexpr double kMinProbability = 1e-10;
constexpr double kMaxProbability = 0.9999999999;

// Owen's T is only defined for a real second argument, and a not-a-number one
// arises exactly for an infinite threshold or |rho| > 1 (or |rho| = 1 with
// k = rho * h). Boost's owens_t would quietly return NaN there, so the
// domain error is raised here, through Boost's default error policy.
double check_owens_argument(double a) {
  if (std::isnan(a))
    boost::math::policies::raise_domain_error<double>(
        "bvn_cdf_uppertail<%1%>(h, k, rho)",
        "Owen's T argument is %1%: thresholds must be finite and |rho| <= 1", a,
        boost::math::policies::policy<>());
  return a;
}

}  // namespace

double norm_cdf(const double& x, const double& location, const double& scale,
                const bool& inverse) {
  const boost::math::normal_distribution<double> dist(location, scale);
  if (inverse) {
    double p = x;
    if (p < kMinProbability)
      p = kMinProbability;
    else if (p > kMaxProbability)
      p = kMaxProbability;
    return boost::math::quantile(dist, p);
  }
  return boost::math::cdf(dist, x);
}

double bvn_cdf_uppertail(const double& h, const double& k, const double& rho) {
  constexpr double two_pi = boost::math::constants::two_pi<double>();
  const double c = std::sqrt(1.0 - rho * rho);
  const double phi_h = boost::math::cdf(standard_normal, h);
  const double phi_k = boost::math::cdf(standard_normal, k);

  double lower;  // P(X <= h, Y <= k)
  if (h == 0.0 && k == 0.0) {
    check_owens_argument(rho / c);
    lower = 0.25 + std::asin(rho) / two_pi;
  } else if (h == 0.0 || k == 0.0) {
    // One zero threshold: Owen's formula would divide by it. Its limit as
    // that threshold goes to 0 (from either side, together with the matching
    // jump of the sign term) is Phi(t) / 2 - T(t, -rho / c), t the other one.
    const double t = (h == 0.0) ? k : h;
    const double phi_t = (h == 0.0) ? phi_k : phi_h;
    const double a =
        std::isfinite(t) ? -rho / c : std::numeric_limits<double>::quiet_NaN();
    lower = 0.5 * phi_t - boost::math::owens_t(t, check_owens_argument(a));
  } else {
    // Owen (1956): Phi2(h, k; rho) = (Phi(h) + Phi(k)) / 2 - T(h, a_h)
    //   - T(k, a_k) - delta.
    const double a_h = check_owens_argument((k - rho * h) / (h * c));
    const double a_k = check_owens_argument((h - rho * k) / (k * c));
    // Opposite signs, read from the signs themselves: the product of two
    // tiny thresholds underflows to 0 and would hide them.
    const double delta = ((h < 0.0) != (k < 0.0)) ? 0.5 : 0.0;
    lower = 0.5 * (phi_h + phi_k) - boost::math::owens_t(h, a_h) -
            boost::math::owens_t(k, a_k);
    lower -= delta;
  }
  return (1.0 - phi_h - phi_k) + lower;
}

double bvn_cdf_uppertail_test(double h, double k, double rho) {
  return bvn_cdf_uppertail(h, k, rho);
}

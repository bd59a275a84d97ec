#include "correlation/kernels.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/report.h"

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

double corr_from_sums(double n, double sxy, double sx, double sxx, double sy,
                      double syy, bool raw) {
  const double m_xy = sxy / n;
  if (raw) return m_xy;
  const double m_x = sx / n;
  const double m_y = sy / n;
  const double s_x = std::sqrt(sxx / n - m_x * m_x);
  const double s_y = std::sqrt(syy / n - m_y * m_y);
  return (m_xy - m_x * m_y) / (s_y * s_x);
}

bool is_finite_value(double c) {
  return !std::isnan(c) && std::fabs(c) <= DBL_MAX;
}

void check_max_lag(int max_lag) {
  if (max_lag < 0) tessaly::stopf("max_lag must be 0 or more, not %d", max_lag);
}

// Lag i compares each reference column x (n points) with the comparison
// column y shifted i rows earlier and filled with zeros past its end. The
// zero-filled tail adds nothing to the sums of y, y^2 and x*y, so each lag
// works on the overlapping segments only: no padded copy of the comparison is
// made and no column is copied. The sums of x are taken once per trial.
// A non-finite x would meet the zeros of the tail as NaN (0 * inf) or carry
// into the product sum anyway, so such a trial's product sum is NaN at every
// lag, as with an explicit zero-filled copy.
Eigen::VectorXd empirical_corr_lagged(const ConstMatRef& X,
                                      const ConstMatRef& Y, int max_lag,
                                      const bool& raw) {
  check_max_lag(max_lag);
  const Eigen::Index n = X.rows();
  const Eigen::Index L = max_lag;
  if (L > n)
    tessaly::stop(
        "max_lag cannot be greater than number of time points (rows) in the "
        "reference time series");
  if (Y.rows() < n)
    tessaly::stop(
        "Comparison time series must have at least as many rows as the "
        "reference series");
  if (X.cols() != Y.cols())
    tessaly::stop("Time series must have same number of trials (columns)");

  const double dn = static_cast<double>(n);
  const Eigen::Index ny = Y.rows();
  Eigen::VectorXd total = Eigen::VectorXd::Zero(L);
  Eigen::VectorXd valid = Eigen::VectorXd::Constant(L, double(X.cols()));
  for (Eigen::Index k = 0; k < X.cols(); ++k) {
    const auto x = X.col(k);
    const auto y = Y.col(k);
    const bool x_finite = x.allFinite();
    const double sx = raw ? 0.0 : x.sum();
    const double sxx = raw ? 0.0 : x.squaredNorm();
    for (Eigen::Index i = 0; i < L; ++i) {
      tessaly::poll_interrupt();
      const Eigen::Index m = std::min(n, ny - i);  // >= 1 since i < L <= n
      const auto yw = y.segment(i, m);
      const double sxy = x_finite ? x.head(m).dot(yw) : kNaN;
      const double c =
          raw ? corr_from_sums(dn, sxy, 0.0, 0.0, 0.0, 0.0, true)
              : corr_from_sums(dn, sxy, sx, sxx, yw.sum(), yw.squaredNorm(),
                               false);
      if (is_finite_value(c))
        total[i] += c;
      else
        valid[i] -= 1.0;
    }
  }
  return total.cwiseQuotient(valid);
}

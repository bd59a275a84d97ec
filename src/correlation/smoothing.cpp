#include "correlation/smoothing.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace {

template <typename Vec>
Vec roll_mean_impl(const Vec& x, int window) {
  if (window < 0) tessaly::stop("roll_mean(): window must be 0 or more");
  const Eigen::Index n = static_cast<Eigen::Index>(x.size());
  Vec out(x.size());
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Index w = std::min<Eigen::Index>(window, i + 1);
    double sum = 0.0;
    for (Eigen::Index j = i - w + 1; j <= i; ++j) sum += x[j];
    out[i] = sum / static_cast<double>(w);
  }
  return out;
}

}  // namespace

Eigen::VectorXd roll_mean(const Eigen::VectorXd& x, int window) {
  return roll_mean_impl(x, window);
}

std::vector<double> roll_mean(const std::vector<double>& x, int window) {
  return roll_mean_impl(x, window);
}

int smoothing_window(double t_per_bin, Eigen::Index length) {
  const double cap = static_cast<double>(std::max<Eigen::Index>(length, 1));
  return static_cast<int>(std::min(std::trunc(t_per_bin), cap));
}

// Lag 0 of an autocorrelation is a self-comparison (1 for a correlation, the
// mean square for raw products); letting it into the windows of lags 1 ...
// window - 1 would pull them towards that value and bias any fit of the decay.
Eigen::VectorXd smooth_lags_after_zero(const Eigen::VectorXd& lagged,
                                       int window) {
  Eigen::VectorXd out = lagged;
  const Eigen::Index n = lagged.size();
  if (n > 1) {
    const Eigen::VectorXd after_zero = lagged.tail(n - 1);
    out.tail(n - 1) = roll_mean(after_zero, window);
  }
  return out;
}

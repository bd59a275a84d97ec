#include "correlation/kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/report.h"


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

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// True when every value is 0 or 1 (spike indicators).
bool indicators(const ConstMatRef& m) {
  for (Eigen::Index k = 0; k < m.cols(); ++k)
    for (Eigen::Index t = 0; t < m.rows(); ++t) {
      const double v = m(t, k);
      if (v != 0.0 && v != 1.0) return false;
    }
  return true;
}

// empirical_corr_lagged on 0/1 data. Every sum of the kernel is then a count:
// sxy at lag i is the number of spike pairs (t in x, t + i in y) with t < n,
// sy and syy the spikes of y in rows i .. i + m - 1, sx and sxx the spikes of
// x. Counting spike pairs costs (spikes of x) x (spikes of y within L rows)
// per trial instead of n x L, and as all counts are exact the correlations
// are the kernel's own, bit for bit.
Eigen::VectorXd lagged_by_spike_pairs(const ConstMatRef& X,
                                      const ConstMatRef& Y, Eigen::Index L,
                                      bool raw) {
  const Eigen::Index n = X.rows();
  const Eigen::Index ny = Y.rows();
  const double dn = static_cast<double>(n);
  Eigen::VectorXd total = Eigen::VectorXd::Zero(L);
  Eigen::VectorXd valid = Eigen::VectorXd::Constant(L, double(X.cols()));
  std::vector<Eigen::Index> xs, ys;
  std::vector<double> pairs(static_cast<std::size_t>(L));
  std::vector<double> y_before(static_cast<std::size_t>(ny) + 1);
  for (Eigen::Index k = 0; k < X.cols(); ++k) {
    xs.clear();
    ys.clear();
    for (Eigen::Index t = 0; t < n; ++t)
      if (X(t, k) != 0.0) xs.push_back(t);
    y_before[0] = 0.0;
    for (Eigen::Index t = 0; t < ny; ++t) {
      const bool spike = Y(t, k) != 0.0;
      if (spike) ys.push_back(t);
      y_before[static_cast<std::size_t>(t) + 1] =
          y_before[static_cast<std::size_t>(t)] + (spike ? 1.0 : 0.0);
    }
    std::fill(pairs.begin(), pairs.end(), 0.0);
    std::size_t first = 0;  // first spike of y at or after the x spike
    for (const Eigen::Index a : xs) {
      while (first < ys.size() && ys[first] < a) ++first;
      for (std::size_t b = first; b < ys.size() && ys[b] - a < L; ++b)
        pairs[static_cast<std::size_t>(ys[b] - a)] += 1.0;
    }
    const double sx = raw ? 0.0 : static_cast<double>(xs.size());
    for (Eigen::Index i = 0; i < L; ++i) {
      const Eigen::Index m = std::min(n, ny - i);
      const double sxy = pairs[static_cast<std::size_t>(i)];
      double c;
      if (raw) {
        c = corr_from_sums(dn, sxy, 0.0, 0.0, 0.0, 0.0, true);
      } else {
        const double sy = y_before[static_cast<std::size_t>(i + m)] -
                          y_before[static_cast<std::size_t>(i)];
        c = corr_from_sums(dn, sxy, sx, sx, sy, sy, false);
      }
      if (is_finite_value(c))
        total[i] += c;
      else
        valid[i] -= 1.0;
    }
  }
  return total.cwiseQuotient(valid);
}
}  // namespace

void spike_autocorrelation(const spike_lists& trials, int max_lag, bool raw,
                           spike_autocorrelation_scratch& scratch,
                           Eigen::VectorXd& out) {
  const int L = max_lag;
  const std::size_t lags = static_cast<std::size_t>(L);
  const int n_trials = static_cast<int>(trials.offsets.size()) - 1;
  const double dn = static_cast<double>(trials.bins);
  std::vector<int>& pairs = scratch.pairs;
  std::vector<double>& total = scratch.total;
  std::vector<double>& valid = scratch.valid;
  pairs.resize(lags);
  total.assign(lags, 0.0);
  valid.assign(lags, static_cast<double>(n_trials));
  for (int k = 0; k < n_trials; ++k) {
    const int* first = trials.spikes.data() + trials.offsets[k];
    const int* last = trials.spikes.data() + trials.offsets[k + 1];
    // pairs[i]: spike pairs (a, a + i) of the trial, a spike with itself at 0.
    std::fill(pairs.begin(), pairs.end(), 0);
    for (const int* p = first; p != last; ++p)
      for (const int* q = p; q != last && *q - *p < L; ++q) ++pairs[*q - *p];
    if (raw) {
      // A mean product is always finite: every trial counts.
      for (std::size_t i = 0; i < lags; ++i)
        total[i] += corr_from_sums(dn, static_cast<double>(pairs[i]), 0.0, 0.0,
                                   0.0, 0.0, true);
      continue;
    }
    // At lag i the shifted series holds the spikes at bins i and later.
    const int count = static_cast<int>(last - first);
    const double sx = static_cast<double>(count);
    const int* before = first;  // first spike at bin i or later
    for (int i = 0; i < L; ++i) {
      while (before != last && *before < i) ++before;
      const double sy = static_cast<double>(count - (before - first));
      const double c = corr_from_sums(dn, static_cast<double>(pairs[i]), sx,
                                      sx, sy, sy, false);
      if (is_finite_value(c))
        total[i] += c;
      else
        valid[i] -= 1.0;
    }
  }
  out.resize(L);
  for (int i = 0; i < L; ++i) out[i] = total[i] / valid[i];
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

  if (L > 0 && indicators(X) && indicators(Y))
    return lagged_by_spike_pairs(X, Y, L, raw);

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

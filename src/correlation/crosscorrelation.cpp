#include "correlation/crosscorrelation.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <ostream>
#include <utility>

#include "base/error.h"
#include "base/report.h"
#include "base/units.h"
#include "correlation/binning.h"
#include "correlation/kernels.h"
#include "correlation/smoothing.h"

namespace {

// The lag window and both trial lengths, in bins.
struct window_plan {
  int lags;
  int ref_len;
  int cmp_len;
  bin_action action;
};

// The checks in their order, with the progress lines between them, and the
// conversion of the window and the lengths to bins.
window_plan check_and_convert(const crosscorrelation_side& ref,
                              const crosscorrelation_side& cmp,
                              const crosscorrelation_options& options) {
  std::ostream& out = tessaly::console();
  const bool verbose = options.verbose;
  if (verbose)
    out << "Computing cross-correlation between neuron " << ref.id_num
        << " (ref) and neuron " << cmp.id_num << " (comparison)" << std::endl;
  if (ref.unit_time != cmp.unit_time)
    tessaly::stop(
        "Both neurons must have the same unit_time for cross-correlation "
        "calculation");
  if (verbose)
    out << "Both neurons have unit_time = " << ref.unit_time << std::endl;
  const tessaly::units& units = ref.units;
  if (!(units.t_per_bin() == cmp.units.t_per_bin()))
    tessaly::stop(
        "Both neurons must have the same t_per_bin for cross-correlation "
        "calculation");
  const int ref_len = static_cast<int>(ref.trial_data.rows());
  const int cmp_len = static_cast<int>(cmp.trial_data.rows());
  if (verbose) {
    out << "Both neurons have t_per_bin = " << units.t_per_bin() << " "
        << ref.unit_time << std::endl;
    out << "Reference neuron trial length: " << ref_len << " "
        << ref.unit_time << std::endl;
    out << "Comparison neuron trial length: " << cmp_len << " "
        << ref.unit_time << std::endl;
  }
  if (cmp_len < ref_len)
    tessaly::stop(
        "Comparison neuron must have trial length at least as long as "
        "reference neuron for cross-correlation calculation");
  if (options.max_lag > ref_len)
    tessaly::stop(
        "max_lag must be less than or equal to the trial length of the "
        "reference neuron for cross-correlation calculation");
  check_max_lag(options.max_lag);
  units.check();

  window_plan plan;
  plan.lags = units.to_bins(options.max_lag);
  plan.ref_len = units.to_bins(ref_len);
  plan.cmp_len = units.to_bins(cmp_len);
  if (verbose && !units.in_bins()) {
    out << "Converting to bins for cross-correlation calculation" << std::endl;
    out << "max_lag in bins: " << plan.lags << std::endl;
    out << "Reference neuron trial length in bins: " << plan.ref_len
        << std::endl;
    out << "Comparison neuron trial length in bins: " << plan.cmp_len
        << std::endl;
  }
  plan.action = parse_bin_count_action(options.bin_count_action);
  if (verbose)
    out << "Using bin_count_action = " << options.bin_count_action
        << std::endl;
  return plan;
}

// Sums of one trial's reference window and of its comparison rows at each
// lag, as the lagged kernel forms them: over the reference window x = rows
// k .. k + L - 1 (sx, sxx) and, for lag i, over the rows t of that window
// whose comparison row t + i exists (sxy of x(t) y(t + i); sy, syy of those
// y(t + i)).
struct window_sums {
  window_sums(int lags, int trials)
      : lags(lags),
        trials(trials),
        sx(trials),
        sxx(trials),
        sxy(static_cast<std::size_t>(trials) * lags),
        sy(sxy.size()),
        syy(sxy.size()) {}
  int lags;
  int trials;
  std::vector<double> sx, sxx;        // per trial
  std::vector<double> sxy, sy, syy;   // per trial and lag, lag fastest
  double& at(std::vector<double>& v, int trial, int lag) {
    return v[static_cast<std::size_t>(trial) * lags + lag];
  }
  const double* row(const std::vector<double>& v, int trial) const {
    return &v[static_cast<std::size_t>(trial) * lags];
  }
};

// The sums of window k, taken afresh.
void window_sums_at(const Eigen::MatrixXd& ref, const Eigen::MatrixXd& cmp,
                    int k, int cmp_len, window_sums& s) {
  const int L = s.lags;
  for (int j = 0; j < s.trials; ++j) {
    const auto x = ref.col(j).segment(k, L);
    const auto y = cmp.col(j);
    s.sx[j] = x.sum();
    s.sxx[j] = x.squaredNorm();
    for (int i = 0; i < L; ++i) {
      const int m = std::min(L, cmp_len - k - i);
      const auto yw = y.segment(k + i, m);
      s.at(s.sxy, j, i) = x.head(m).dot(yw);
      s.at(s.sy, j, i) = yw.sum();
      s.at(s.syy, j, i) = yw.squaredNorm();
    }
  }
}

// From window k to window k + 1: row k leaves every sum, row k + L enters
// where its comparison row exists.
void slide_window_sums(const Eigen::MatrixXd& ref, const Eigen::MatrixXd& cmp,
                       int k, int cmp_len, window_sums& s) {
  const int L = s.lags;
  for (int j = 0; j < s.trials; ++j) {
    const double* x = ref.col(j).data();
    const double* y = cmp.col(j).data();
    const double out = x[k], in = x[k + L];
    s.sx[j] = s.sx[j] - out + in;
    s.sxx[j] = s.sxx[j] - out * out + in * in;
    double* sxy = &s.at(s.sxy, j, 0);
    double* sy = &s.at(s.sy, j, 0);
    double* syy = &s.at(s.syy, j, 0);
    // Lags whose comparison row k + L + i exists, then the others.
    const int entering = std::max(0, std::min(L, cmp_len - k - L));
    for (int i = 0; i < entering; ++i) {
      const double y_out = y[k + i], y_in = y[k + L + i];
      sxy[i] = sxy[i] - out * y_out + in * y_in;
      sy[i] = sy[i] - y_out + y_in;
      syy[i] = syy[i] - y_out * y_out + y_in * y_in;
    }
    for (int i = entering; i < L; ++i) {
      const double y_out = y[k + i];
      sxy[i] -= out * y_out;
      sy[i] -= y_out;
      syy[i] -= y_out * y_out;
    }
  }
}

// Whole numbers (hence finite) small enough that every product and every
// sum of up to 8192 products is exact in double precision.
bool whole_numbers(const Eigen::MatrixXd& m) {
  for (Eigen::Index i = 0; i < m.size(); ++i) {
    const double v = m.data()[i];
    if (v != std::floor(v) || std::fabs(v) > 1048576.0) return false;
  }
  return true;
}

// Whether the window sums may be carried from window to window: only where
// every sum is exact (see windowed_kernel), both neurons have the same
// trials and the planned rows are there.
bool can_slide(const Eigen::MatrixXd& ref, const Eigen::MatrixXd& cmp,
               const window_plan& plan) {
  return plan.lags > 0 && plan.lags <= 8192 && ref.cols() == cmp.cols() &&
         ref.rows() >= plan.ref_len && cmp.rows() >= plan.cmp_len &&
         whole_numbers(ref) && whole_numbers(cmp);
}

// The sum of the windows' lagged correlations, and how many windows had
// only finite values (the others count as zeros).
struct window_total {
  Eigen::VectorXd sum;
  int good;
};

// Adds one window's correlations to the total, or counts it out.
void add_window(const Eigen::VectorXd& c, window_total& total) {
  if (c.allFinite())
    total.sum += c;
  else
    --total.good;
}

// One window's correlations from its sums, formed as corr_from_sums forms
// them, term by term in its order, with the reference window's moments
// taken once per trial; averaged over the trials whose value is finite.
// `c` and `valid` are working storage of `lags` entries.
void correlations_from_sums(const window_sums& s, bool raw, Eigen::VectorXd& c,
                            Eigen::VectorXd& valid) {
  const int lags = s.lags;
  const double dn = static_cast<double>(lags);
  c.setZero();
  valid.setConstant(static_cast<double>(s.trials));
  for (int j = 0; j < s.trials; ++j) {
    const double* sxy = s.row(s.sxy, j);
    const double* sy = s.row(s.sy, j);
    const double* syy = s.row(s.syy, j);
    const double m_x = s.sx[j] / dn;
    const double s_x = std::sqrt(s.sxx[j] / dn - m_x * m_x);
    for (int i = 0; i < lags; ++i) {
      double v;
      const double m_xy = sxy[i] / dn;
      if (raw) {
        v = m_xy;
      } else {
        const double m_y = sy[i] / dn;
        const double s_y = std::sqrt(syy[i] / dn - m_y * m_y);
        v = (m_xy - m_x * m_y) / (s_y * s_x);
      }
      if (is_finite_value(v))
        c[i] += v;
      else
        valid[i] -= 1.0;
    }
  }
  c = c.cwiseQuotient(valid);
}

// Every window through its carried sums.
void sliding_windows(const Eigen::MatrixXd& ref, const Eigen::MatrixXd& cmp,
                     const window_plan& plan, bool raw, window_total& total) {
  const int lags = plan.lags;
  const int steps = plan.ref_len - lags;
  window_sums s(lags, static_cast<int>(ref.cols()));
  Eigen::VectorXd c(lags), valid(lags);
  for (int k = 0; k <= steps; ++k) {
    tessaly::poll_interrupt();
    if (k == 0)
      window_sums_at(ref, cmp, k, plan.cmp_len, s);
    else
      slide_window_sums(ref, cmp, k - 1, plan.cmp_len, s);
    correlations_from_sums(s, raw, c, valid);
    add_window(c, total);
  }
}

// Every window through the lagged kernel, one at a time.
void kernel_windows(const Eigen::MatrixXd& ref, const Eigen::MatrixXd& cmp,
                    const window_plan& plan, bool raw, window_total& total) {
  const int lags = plan.lags;
  const int steps = plan.ref_len - lags;
  for (int k = 0; k <= steps; ++k) {
    tessaly::poll_interrupt();
    // The comparison window reaches up to 2 * lags rows, less at the end.
    const Eigen::Index m =
        std::min<Eigen::Index>(Eigen::Index(k) + 2 * Eigen::Index(lags) - 1,
                               plan.cmp_len - 1) -
        k + 1;
    add_window(empirical_corr_lagged(ref.middleRows(k, lags),
                                     cmp.middleRows(k, m), lags, raw),
               total);
  }
}

// Lagged correlation of every window of `lags` reference bins with the
// comparison from the same bin on, averaged over the window positions. A
// window with a non-finite value counts as zeros in the average.
//
// Consecutive windows share all but one row, so the sums of the lagged
// kernel are carried from window to window (O(lags * trials) per window)
// and each window's correlations are formed from them exactly as the kernel
// forms them, trial by trial in order. This is done on whole numbers only
// (counts, the usual case): there every sum is exact, so the values are
// those of the kernel bit for bit. On other values carried sums keep the
// rounding of rows that have left the window, and a window of equal values
// would then give a finite correlation where the kernel gives NaN (0 / 0);
// such data, data with a non-finite value and trial counts that differ go
// through the kernel window by window.
Eigen::VectorXd windowed_kernel(const Eigen::MatrixXd& ref,
                                const Eigen::MatrixXd& cmp,
                                const window_plan& plan, bool raw,
                                bool verbose) {
  const int steps = plan.ref_len - plan.lags;
  window_total total{Eigen::VectorXd::Zero(plan.lags), steps};
  if (can_slide(ref, cmp, plan))
    sliding_windows(ref, cmp, plan, raw, total);
  else
    kernel_windows(ref, cmp, plan, raw, total);
  total.sum /= static_cast<double>(steps + 1);
  if (verbose) {
    tessaly::console() << "Possible lag steps: " << steps
                       << ", good lag steps: " << total.good << std::endl;
    tessaly::console() << "Cross-correlation calculation complete"
                       << std::endl;
  }
  return total.sum;
}

// Binned data of both neurons over their common trials, in `ref_binned` and
// `cmp_binned`; data already in bins is used in place, with all its columns.
// Returns the pair of matrices to correlate.
std::pair<const Eigen::MatrixXd*, const Eigen::MatrixXd*> binned_pair(
    const crosscorrelation_side& ref, const crosscorrelation_side& cmp,
    const window_plan& plan, Eigen::MatrixXd& ref_binned,
    Eigen::MatrixXd& cmp_binned) {
  const tessaly::units& units = ref.units;
  if (units.in_bins()) return {&ref.trial_data, &cmp.trial_data};
  const int trials = static_cast<int>(
      std::min(ref.trial_data.cols(), cmp.trial_data.cols()));
  ref_binned = bin_trial_data(ref.trial_data, units.t_per_bin(), plan.ref_len,
                              trials, plan.action);
  cmp_binned = bin_trial_data(cmp.trial_data, units.t_per_bin(), plan.cmp_len,
                              trials, plan.action);
  return {&ref_binned, &cmp_binned};
}

}  // namespace

Eigen::VectorXd crosscorrelation(const crosscorrelation_side& ref,
                                 const crosscorrelation_side& cmp,
                                 const crosscorrelation_options& options) {
  const window_plan plan = check_and_convert(ref, cmp, options);
  Eigen::MatrixXd ref_binned, cmp_binned;
  const auto binned = binned_pair(ref, cmp, plan, ref_binned, cmp_binned);
  if (options.verbose)
    tessaly::console() << "Computing cross-correlation vector of length "
                       << plan.lags << " bins" << std::endl;
  const Eigen::VectorXd result = windowed_kernel(
      *binned.first, *binned.second, plan, options.raw, options.verbose);
  return roll_mean(result, smoothing_window(ref.units.t_per_bin(), plan.lags));
}

#include "correlation/crosscorrelation.h"

#include <algorithm>
#include <ostream>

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
  if (!(ref.t_per_bin == cmp.t_per_bin))
    tessaly::stop(
        "Both neurons must have the same t_per_bin for cross-correlation "
        "calculation");
  const int ref_len = static_cast<int>(ref.trial_data.rows());
  const int cmp_len = static_cast<int>(cmp.trial_data.rows());
  if (verbose) {
    out << "Both neurons have t_per_bin = " << ref.t_per_bin << " "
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
  const tessaly::units units(ref.unit_time, ref.t_per_bin);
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

// Lagged correlation of every window of `lags` reference bins with the
// comparison from the same bin on, averaged over the window positions. A
// window with a non-finite value counts as zeros in the average.
Eigen::VectorXd windowed_kernel(const Eigen::MatrixXd& ref,
                                const Eigen::MatrixXd& cmp,
                                const window_plan& plan, bool raw,
                                bool verbose) {
  const int lags = plan.lags;
  Eigen::VectorXd result = Eigen::VectorXd::Zero(lags);
  const int steps = plan.ref_len - lags;
  int good = steps;
  for (int k = 0; k <= steps; ++k) {
    tessaly::poll_interrupt();
    // The comparison window reaches up to 2 * lags rows, less at the end.
    const Eigen::Index m =
        std::min<Eigen::Index>(Eigen::Index(k) + 2 * Eigen::Index(lags) - 1,
                               plan.cmp_len - 1) -
        k + 1;
    const Eigen::VectorXd c = empirical_corr_lagged(
        ref.middleRows(k, lags), cmp.middleRows(k, m), lags, raw);
    if (c.allFinite())
      result += c;
    else
      --good;
  }
  result /= static_cast<double>(steps + 1);
  if (verbose) {
    tessaly::console() << "Possible lag steps: " << steps
                       << ", good lag steps: " << good << std::endl;
    tessaly::console() << "Cross-correlation calculation complete"
                       << std::endl;
  }
  return result;
}

}  // namespace

Eigen::VectorXd crosscorrelation(const crosscorrelation_side& ref,
                                 const crosscorrelation_side& cmp,
                                 const crosscorrelation_options& options) {
  const window_plan plan = check_and_convert(ref, cmp, options);
  const tessaly::units units(ref.unit_time, ref.t_per_bin);

  // Binned data of both neurons over their common trials; data already in
  // bins is used in place, with all its columns.
  Eigen::MatrixXd ref_binned;
  Eigen::MatrixXd cmp_binned;
  const Eigen::MatrixXd* r = &ref.trial_data;
  const Eigen::MatrixXd* c = &cmp.trial_data;
  if (!units.in_bins()) {
    const int trials = static_cast<int>(
        std::min(ref.trial_data.cols(), cmp.trial_data.cols()));
    ref_binned = bin_trial_data(ref.trial_data, units.t_per_bin(),
                                plan.ref_len, trials, plan.action);
    cmp_binned = bin_trial_data(cmp.trial_data, units.t_per_bin(),
                                plan.cmp_len, trials, plan.action);
    r = &ref_binned;
    c = &cmp_binned;
  }
  if (options.verbose)
    tessaly::console() << "Computing cross-correlation vector of length "
                       << plan.lags << " bins" << std::endl;
  const Eigen::VectorXd result =
      windowed_kernel(*r, *c, plan, options.raw, options.verbose);
  return roll_mean(result, smoothing_window(units.t_per_bin(), plan.lags));
}

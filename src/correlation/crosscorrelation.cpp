// Cross-correlation of a reference neuron with a comparison neuron: a window
// of L bins of the reference slides along the trial; at each position its
// lagged correlation with the comparison (the comparison up to L bins later)
// is averaged over trials; the window results are averaged and smoothed.
#include <algorithm>
#include <ostream>

#include "binding/convert.h"
#include "binding/facade.h"
#include "binding/vector_utils.h"
#include "correlation/binning.h"
#include "correlation/kernels.h"
#include "record/neuron.h"

Eigen::VectorXd neuron::compute_crosscorrelation(
    const neuron& comparison, const std::string& bin_count_action,
    const int& max_lag, const bool& raw, const bool& verbose) {
  std::ostream& out = tessaly::console();
  if (verbose)
    out << "Computing cross-correlation between neuron " << id_num
        << " (ref) and neuron " << comparison.id_num << " (comparison)"
        << std::endl;
  if (unit_time != comparison.unit_time)
    tessaly::stop(
        "Both neurons must have the same unit_time for cross-correlation "
        "calculation");
  if (verbose) out << "Both neurons have unit_time = " << unit_time << std::endl;
  if (!(t_per_bin == comparison.t_per_bin))
    tessaly::stop(
        "Both neurons must have the same t_per_bin for cross-correlation "
        "calculation");
  int ref_len = static_cast<int>(trial_data.rows());
  int cmp_len = static_cast<int>(comparison.trial_data.rows());
  if (verbose) {
    out << "Both neurons have t_per_bin = " << t_per_bin << " " << unit_time
        << std::endl;
    out << "Reference neuron trial length: " << ref_len << " " << unit_time
        << std::endl;
    out << "Comparison neuron trial length: " << cmp_len << " " << unit_time
        << std::endl;
  }
  if (cmp_len < ref_len)
    tessaly::stop(
        "Comparison neuron must have trial length at least as long as "
        "reference neuron for cross-correlation calculation");
  if (max_lag > ref_len)
    tessaly::stop(
        "max_lag must be less than or equal to the trial length of the "
        "reference neuron for cross-correlation calculation");
  // Both guard the conversion to bins below.
  check_max_lag(max_lag);
  check_t_per_bin(t_per_bin);

  const bool in_bins = unit_time == "bin";
  int lags = max_lag;
  if (!in_bins) {
    lags = static_cast<int>(max_lag / t_per_bin);
    ref_len = static_cast<int>(ref_len / t_per_bin);
    cmp_len = static_cast<int>(cmp_len / t_per_bin);
    if (verbose) {
      out << "Converting to bins for cross-correlation calculation"
          << std::endl;
      out << "max_lag in bins: " << lags << std::endl;
      out << "Reference neuron trial length in bins: " << ref_len << std::endl;
      out << "Comparison neuron trial length in bins: " << cmp_len
          << std::endl;
    }
  }
  parse_bin_count_action(bin_count_action);
  if (verbose)
    out << "Using bin_count_action = " << bin_count_action << std::endl;

  // Binned data of both neurons over their common trials; data already in
  // bins is used in place, with all its columns.
  Eigen::MatrixXd ref_binned;
  Eigen::MatrixXd cmp_binned;
  const Eigen::MatrixXd* ref = &trial_data;
  const Eigen::MatrixXd* cmp = &comparison.trial_data;
  if (!in_bins) {
    const int trials = static_cast<int>(
        std::min(trial_data.cols(), comparison.trial_data.cols()));
    ref_binned = bin_trial_data(trial_data, t_per_bin, ref_len, trials,
                                bin_count_action);
    cmp_binned = bin_trial_data(comparison.trial_data, t_per_bin, cmp_len,
                                trials, bin_count_action);
    ref = &ref_binned;
    cmp = &cmp_binned;
  }
  if (verbose)
    out << "Computing cross-correlation vector of length " << lags << " bins"
        << std::endl;

  Eigen::VectorXd result = Eigen::VectorXd::Zero(lags);
  const int steps = ref_len - lags;
  int good = steps;
  for (int k = 0; k <= steps; ++k) {
    // The comparison window reaches up to 2 * lags rows, less at the end.
    const Eigen::Index m =
        std::min<Eigen::Index>(Eigen::Index(k) + 2 * Eigen::Index(lags) - 1,
                               cmp_len - 1) -
        k + 1;
    const Eigen::VectorXd c = empirical_corr_lagged(
        ref->middleRows(k, lags), cmp->middleRows(k, m), lags, raw);
    if (c.allFinite())
      result += c;
    else
      --good;  // a rejected window counts as zeros in the average
  }
  result /= static_cast<double>(steps + 1);
  if (verbose) {
    out << "Possible lag steps: " << steps << ", good lag steps: " << good
        << std::endl;
    out << "Cross-correlation calculation complete" << std::endl;
  }
  return roll_mean(result, smoothing_window(t_per_bin, lags));
}

Rcpp::NumericVector neuron::compute_crosscorrelation_R(
    const neuron& comparison, const std::string& bin_count_action,
    const int& max_lag, const bool& raw, const bool& verbose) {
  return to_NumVec(compute_crosscorrelation(comparison, bin_count_action,
                                            max_lag, raw, verbose));
}

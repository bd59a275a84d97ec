#include "correlation/autocorrelation.h"

#include <cmath>

#include "base/error.h"
#include "correlation/kernels.h"
#include "correlation/smoothing.h"

namespace {

// The lag window and the trial length, both in bins.
struct lag_window {
  int lags;
  int bins;
  bin_action action;
};

// Refuses a lag window longer than the trial (both before any conversion), a
// negative one, an unusable t_per_bin and an unknown action, in that order,
// and converts the window and the length to bins.
lag_window check_and_convert(Eigen::Index rows, const tessaly::units& units,
                             const autocorrelation_options& options) {
  const int length = static_cast<int>(rows);
  if (length < options.max_lag)
    tessaly::stopf(
        "max_lag (%d) must be less than or equal to the trial length (%d)",
        options.max_lag, length);
  check_max_lag(options.max_lag);
  units.check();
  lag_window window;
  window.lags = units.to_bins(options.max_lag);
  window.bins = units.to_bins(length);
  window.action = parse_bin_count_action(options.bin_count_action);
  return window;
}

// Spread of binned values around lambda_bin, the mean expected of summed
// bins, whatever the action.
double binned_spread(const Eigen::MatrixXd& binned, double lambda_bin) {
  const double N = static_cast<double>(binned.size());
  return std::sqrt(binned.squaredNorm() / N - lambda_bin * lambda_bin);
}

}  // namespace

autocorrelation_result autocorrelation(const Eigen::MatrixXd& trial_data,
                                       const tessaly::units& units,
                                       const autocorrelation_options& options,
                                       const binned_rates& rates) {
  const lag_window window =
      check_and_convert(trial_data.rows(), units, options);
  autocorrelation_result out;
  Eigen::VectorXd lagged;
  if (units.in_bins()) {
    out.lambda_bin_sd = rates.lambda_sd;
    lagged = empirical_corr_lagged(trial_data, trial_data, window.lags,
                                   options.raw);
  } else {
    const Eigen::MatrixXd binned =
        bin_trial_data(trial_data, units.t_per_bin(), window.bins,
                       static_cast<int>(trial_data.cols()), window.action);
    out.lambda_bin_sd = binned_spread(binned, rates.lambda_bin);
    lagged = empirical_corr_lagged(binned, binned, window.lags, options.raw);
  }
  out.autocorr = smooth_lags_after_zero(
      lagged, smoothing_window(units.t_per_bin(), window.lags));
  return out;
}

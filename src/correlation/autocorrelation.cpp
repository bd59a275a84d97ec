// A neuron's autocorrelation: its trial data binned into bins of t_per_bin
// time units, correlated with itself at every lag and averaged over trials,
// then smoothed over a trailing window of trunc(t_per_bin) lags.
#include <cmath>

#include "binding/facade.h"
#include "binding/vector_utils.h"
#include "correlation/binning.h"
#include "correlation/kernels.h"
#include "record/neuron.h"

namespace {

// Trailing mean over `window` lags that keeps lag 0 to itself: entry 0 is the
// lag-0 value and entry i >= 1 is the mean of lags max(1, i - window + 1) ... i.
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

}  // namespace

void neuron::compute_autocorrelation(const std::string& bin_count_action,
                                     int max_lag, const bool& raw) {
  const int length = static_cast<int>(trial_data.rows());
  if (length < max_lag)
    tessaly::stopf(
        "max_lag (%d) must be less than or equal to the trial length (%d)",
        max_lag, length);
  // Both guard the conversion to bins below.
  check_max_lag(max_lag);
  check_t_per_bin(t_per_bin);

  const bool in_bins = unit_time == "bin";
  int lags = max_lag;
  int bins = length;
  if (!in_bins) {
    lags = static_cast<int>(max_lag / t_per_bin);
    bins = static_cast<int>(length / t_per_bin);
  }
  parse_bin_count_action(bin_count_action);

  Eigen::VectorXd lagged;
  if (in_bins) {
    lambda_bin_sd = lambda_sd;
    lagged = empirical_corr_lagged(trial_data, trial_data, lags, raw);
  } else {
    const Eigen::MatrixXd binned =
        bin_trial_data(trial_data, t_per_bin, bins,
                       static_cast<int>(trial_data.cols()), bin_count_action);
    // Spread around lambda_bin, the mean expected of summed bins, whatever
    // the action.
    const double N = static_cast<double>(binned.size());
    lambda_bin_sd =
        std::sqrt(binned.squaredNorm() / N - lambda_bin * lambda_bin);
    lagged = empirical_corr_lagged(binned, binned, lags, raw);
  }
  autocorr = smooth_lags_after_zero(lagged, smoothing_window(t_per_bin, lags));
}

// A neuron's autocorrelation: its trial data binned into bins of t_per_bin
// time units, correlated with itself at every lag and averaged over trials,
// then smoothed over a trailing window of trunc(t_per_bin) lags.
#ifndef TESSALY_CORRELATION_AUTOCORRELATION_H
#define TESSALY_CORRELATION_AUTOCORRELATION_H

#include <Eigen/Dense>

#include <string>

#include "base/units.h"
#include "correlation/binning.h"

struct autocorrelation_options {
  std::string bin_count_action;  // "sum", "boolean" or "mean"
  int max_lag;                   // in time units (bins for "bin" data)
  bool raw;                      // mean products instead of correlations
};

// What the rate statistics of the loaded data say about the binned values.
struct binned_rates {
  double lambda_bin;  // mean count per bin
  double lambda_sd;   // spread of the counts per time unit
};

struct autocorrelation_result {
  Eigen::VectorXd autocorr;  // entry i: lag i bins, lag 0 first
  double lambda_bin_sd;      // spread of the binned values around lambda_bin
};

autocorrelation_result autocorrelation(const Eigen::MatrixXd& trial_data,
                                       const tessaly::units& units,
                                       const autocorrelation_options& options,
                                       const binned_rates& rates);

#endif

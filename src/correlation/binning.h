// Binning of trial data into bins of t_per_bin time units, shared by the
// autocorrelation and the cross-correlation.
#ifndef TESSALY_CORRELATION_BINNING_H
#define TESSALY_CORRELATION_BINNING_H

#include <Eigen/Dense>

#include <string>

// How the counts of one bin become one value.
enum class bin_action { sum, boolean, mean };

// "sum", "boolean" or "mean" exactly; anything else is refused with
// "bin_count_action must be 'sum', 'boolean', or 'mean'".
bin_action parse_bin_count_action(const std::string& bin_count_action);

// bins x trials matrix: entry (j, k) is the value, by `action`, of the sum of
// source rows j * w ... j * w + w - 1 of column k, with w = trunc(t_per_bin).
// "mean" divides the sum by t_per_bin itself. Rows past bins * w are not
// read.
Eigen::MatrixXd bin_trial_data(const Eigen::Ref<const Eigen::MatrixXd>& source,
                               double t_per_bin, int bins, int trials,
                               bin_action action);

#endif

// Smoothing of lagged correlations over a trailing window of lags.
#ifndef TESSALY_CORRELATION_SMOOTHING_H
#define TESSALY_CORRELATION_SMOOTHING_H

#include <Eigen/Dense>

#include <vector>

// Trailing rolling mean: output i is the mean of the (at most) `window`
// inputs ending at i; the first outputs average the shorter prefix. A window
// of 0 gives NaN everywhere; a negative window is refused.
Eigen::VectorXd roll_mean(const Eigen::VectorXd& x, int window);
std::vector<double> roll_mean(const std::vector<double>& x, int window);

// The smoothing window of trunc(t_per_bin) entries, capped at the length of
// the vector it smooths (a longer window averages the same entries).
int smoothing_window(double t_per_bin, Eigen::Index length);

// Trailing mean over `window` lags that keeps lag 0 to itself: entry 0 is the
// lag-0 value and entry i >= 1 is the mean of lags max(1, i - window + 1) ... i.
Eigen::VectorXd smooth_lags_after_zero(const Eigen::VectorXd& lagged,
                                       int window);

#endif

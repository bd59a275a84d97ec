// Empirical correlation kernels: plain, trial-averaged and lagged correlation
// of spike series, and pairwise distances and travel lags between points.
//
// Series are dense double vectors; multi-trial series are matrices with one
// row per time point (bin) and one column per trial, the first argument being
// the reference and the second the comparison. All moments are population
// moments (divided by n). With `raw` set, the mean product of the two series
// replaces their Pearson correlation.
//
// The kernels take Eigen::Ref arguments, so callers pass blocks and columns of
// larger matrices without copying them.
#ifndef TESSALY_CORRELATION_KERNELS_H
#define TESSALY_CORRELATION_KERNELS_H

#include <Eigen/Dense>

using ConstVecRef = Eigen::Ref<const Eigen::VectorXd>;
using ConstMatRef = Eigen::Ref<const Eigen::MatrixXd>;

// Refuses a negative max_lag with "max_lag must be 0 or more, not <max_lag>".
void check_max_lag(int max_lag);

// Pearson correlation of x and y from population moments, or their mean
// product when `raw`. A constant series gives NaN or an infinity, unguarded.
double empirical_corr(const ConstVecRef& x, const ConstVecRef& y,
                      const bool& raw);

// empirical_corr of each pair of columns, averaged over the columns whose
// value is finite (NaN when none is).
double empirical_corr_multisample(const ConstMatRef& X, const ConstMatRef& Y,
                                  const bool& raw);

// Entry i (0 <= i < max_lag): the trial-averaged correlation of X with Y
// shifted i rows earlier, Y being filled with zeros past its last row.
Eigen::VectorXd empirical_corr_lagged(const ConstMatRef& X,
                                      const ConstMatRef& Y, int max_lag,
                                      const bool& raw);

// Entry j (0 <= j < rows): the mean of X(t, k) * Y(t + j, k) over the
// rows - j overlapping points of every trial; no zero filling, no centring.
Eigen::VectorXd empirical_corr_lagged_raw(const ConstMatRef& X,
                                          const ConstMatRef& Y);

// Euclidean distances between the rows of P over its first three columns.
Eigen::MatrixXd pairwise_distances(const ConstMatRef& P);

// Entry (a, b): distance(a, b) / speed[a] / step rounded half away from
// zero; 0 on the diagonal.
Eigen::MatrixXi pairwise_lags(const ConstMatRef& P, const ConstVecRef& speed,
                              double step);

#endif

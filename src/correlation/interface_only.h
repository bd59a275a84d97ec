// Kernels of the library's published interface that the analysis itself
// never calls: plain and trial-averaged correlation of two series, lagged
// mean products over the overlap only, and pairwise distances and travel
// lags between points. Conventions as in correlation/kernels.h.
#ifndef TESSALY_CORRELATION_INTERFACE_ONLY_H
#define TESSALY_CORRELATION_INTERFACE_ONLY_H

#include "correlation/kernels.h"

// Pearson correlation of x and y from population moments, or their mean
// product when `raw`. A constant series gives NaN or an infinity, unguarded.
double empirical_corr(const ConstVecRef& x, const ConstVecRef& y,
                      const bool& raw);

// empirical_corr of each pair of columns, averaged over the columns whose
// value is finite (NaN when none is).
double empirical_corr_multisample(const ConstMatRef& X, const ConstMatRef& Y,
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

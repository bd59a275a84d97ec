// Empirical correlation kernels: the trial-averaged lagged correlation of
// spike series that the autocorrelation and the cross-correlation use.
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

#include <vector>

using ConstVecRef = Eigen::Ref<const Eigen::VectorXd>;
using ConstMatRef = Eigen::Ref<const Eigen::MatrixXd>;

// Refuses a negative max_lag with "max_lag must be 0 or more, not <max_lag>".
void check_max_lag(int max_lag);

// The correlation (or mean product) of two series of n points from their
// sums. Every kernel goes through here, so they all share one formula.
double corr_from_sums(double n, double sxy, double sx, double sxx, double sy,
                      double syy, bool raw);

// A trial enters a trial average only with a finite value.
bool is_finite_value(double c);

// Entry i (0 <= i < max_lag): the trial-averaged correlation of X with Y
// shifted i rows earlier, Y being filled with zeros past its last row.
Eigen::VectorXd empirical_corr_lagged(const ConstMatRef& X,
                                      const ConstMatRef& Y, int max_lag,
                                      const bool& raw);

// Trials of 0/1 values given by their spikes: trial k of `n` bins has a 1 at
// bins spikes[offsets[k]] .. spikes[offsets[k + 1] - 1] (ascending) and 0
// elsewhere; offsets holds one entry more than there are trials.
struct spike_lists {
  int bins;
  std::vector<int> spikes;
  std::vector<int> offsets;
};

// Scratch of spike_autocorrelation, kept by a caller that repeats it.
struct spike_autocorrelation_scratch {
  std::vector<int> pairs;
  std::vector<double> total;
  std::vector<double> valid;
};

// empirical_corr_lagged(X, X, max_lag, raw) of the 0/1 matrix X that `trials`
// describe (1 <= max_lag <= bins), written into out (resized to max_lag), with
// the same values bit for bit: the sums are spike counts, exact whatever
// their order, and each trial's correlations enter the trial average in the
// same order and by the same formula.
void spike_autocorrelation(const spike_lists& trials, int max_lag, bool raw,
                           spike_autocorrelation_scratch& scratch,
                           Eigen::VectorXd& out);

#endif

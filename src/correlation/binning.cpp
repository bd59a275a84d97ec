/*
 * Turns trial data into one value per bin and trial by summing consecutive runs of rows within
 * each column. Callers parse the action's text once beforehand, so the inner loop switches on an
 * enum instead of comparing strings. Every size check comes before the first row is read.
 */
#include "correlation/binning.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"

bin_action parse_bin_count_action(const std::string& bin_count_action) {
  if (bin_count_action == "sum") return bin_action::sum;
  if (bin_count_action == "boolean") return bin_action::boolean;
  if (bin_count_action == "mean") return bin_action::mean;
  tessaly::stop("bin_count_action must be 'sum', 'boolean', or 'mean'");
}

Eigen::MatrixXd bin_trial_data(const Eigen::Ref<const Eigen::MatrixXd>& source,
                               double t_per_bin, int bins, int trials,
                               bin_action action) {
  if (bins < 0 || trials < 0)
    tessaly::stopf("bin_trial_data(): bins (%d) and trials (%d) must be 0 or "
                   "more",
                   bins, trials);
  if (trials > source.cols())
    tessaly::stopf("bin_trial_data(): %d trials asked of a source with %d",
                   trials, static_cast<int>(source.cols()));
  Eigen::MatrixXd B(bins, trials);
  // With no bins the empty 0 x trials result returns here, before t_per_bin is used at all.
  if (bins == 0) return B;
  // bins > 0, so the caller's t_per_bin fits the source and w fits an int.
  const double w_real = std::trunc(t_per_bin);
  const double rows = static_cast<double>(source.rows());
  // Compared in double, so a huge product cannot overflow an integer first. With 10 rows and
  // t_per_bin 2.5, 5 bins need 10 rows and pass, while 6 need 12 and are refused.
  if (w_real * bins > rows)
    tessaly::stopf("bin_trial_data(): %d bins of %g rows need more than the "
                   "%d rows of the source",
                   bins, w_real, static_cast<int>(source.rows()));
  const Eigen::Index w = static_cast<Eigen::Index>(w_real);
  for (int k = 0; k < trials; ++k) {
    const auto column = source.col(k);
    for (int j = 0; j < bins; ++j) {
      const Eigen::Index start = j * w;
      // trunc(t_per_bin) for ordinary values; kept inside the source when
      // rounding of a fractional t_per_bin would reach one row further.
      const double start_d = static_cast<double>(start);
      Eigen::Index len = static_cast<Eigen::Index>(
                             std::trunc((t_per_bin + start_d - 1.0) - start_d)) +
                         1;
      len = std::max<Eigen::Index>(0, std::min(len, source.rows() - start));
      const double s = column.segment(start, len).sum();
      switch (action) {
        case bin_action::sum: B(j, k) = s; break;
        case bin_action::boolean: B(j, k) = s > 0.0 ? 1.0 : 0.0; break;
        // Divides by the untruncated width: at t_per_bin 2.5 a bin sums 2 rows, and a sum of 3
        // gives 1.2, not 1.5.
        case bin_action::mean: B(j, k) = s / t_per_bin; break;
      }
    }
  }
  return B;
}

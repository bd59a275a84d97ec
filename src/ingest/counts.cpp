#include "ingest/counts.h"

#include <cmath>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/report.h"

// raster -> trial data -> raster loses no spike. Fractions, negatives, NaN
// and infinities are not spikes. The raster lists spikes by time unit, then
// by trial; both passes run down the columns (the order the matrix is stored
// in), the second placing each count at its time unit's next free row, so
// large trial data are read sequentially. Both poll for interrupts: trial
// data of 10^8 values take seconds.
Eigen::MatrixXd raster_from_counts(const Eigen::MatrixXd& counts) {
  std::vector<double> per_row(static_cast<std::size_t>(counts.rows()), 0.0);
  double total = 0.0;
  for (Eigen::Index c = 0; c < counts.cols(); ++c) {
    tessaly::poll_interrupt();
    for (Eigen::Index i = 0; i < counts.rows(); ++i) {
      const double k = counts(i, c);
      if (!(k >= 0.0 && std::isfinite(k) && k == std::trunc(k)))
        tessaly::stopf("Trial data of a spiking neuron must hold whole spike "
                       "counts of 0 or more (row %d, trial %d holds %g)",
                       static_cast<int>(i + 1), static_cast<int>(c + 1), k);
      total += k;
      per_row[static_cast<std::size_t>(i)] += k;
    }
  }
  if (total > std::numeric_limits<int>::max())
    tessaly::stopf("Trial data holds %.0f spikes, more rows than a spike "
                   "raster can hold",
                   total);
  tessaly::check_size(total * 2 * 8.0,
                      tessaly::format("A spike raster of %.0f spikes", total),
                      "are the trial data spike counts per time unit?");
  Eigen::MatrixXd raster(static_cast<Eigen::Index>(total), 2);
  // first raster row of each time unit
  std::vector<Eigen::Index> next(per_row.size(), 0);
  for (std::size_t i = 1; i < per_row.size(); ++i)
    next[i] = next[i - 1] + static_cast<Eigen::Index>(per_row[i - 1]);
  for (Eigen::Index c = 0; c < counts.cols(); ++c) {
    tessaly::poll_interrupt();
    for (Eigen::Index i = 0; i < counts.rows(); ++i) {
      const Eigen::Index k = static_cast<Eigen::Index>(counts(i, c));
      if (k == 0) continue;
      Eigen::Index& j = next[static_cast<std::size_t>(i)];
      raster.block(j, 0, k, 1).setConstant(static_cast<double>(i + 1));
      raster.block(j, 1, k, 1).setConstant(static_cast<double>(c + 1));
      j += k;
    }
  }
  return raster;
}

rate_statistics rates_of(const Eigen::MatrixXd& trial_data,
                         const tessaly::units& units) {
  rate_statistics r;
  if (trial_data.size() == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    r.lambda = nan;
    r.lambda_bin = units.per_bin(nan);
    r.lambda_sd = nan;
    return r;
  }
  const double n = static_cast<double>(trial_data.size());
  r.lambda = trial_data.sum() / n;
  r.lambda_bin = units.per_bin(r.lambda);
  // NaN when rounding makes the difference negative.
  r.lambda_sd = std::sqrt(trial_data.squaredNorm() / n - r.lambda * r.lambda);
  return r;
}

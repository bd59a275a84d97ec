#include "ingest/counts.h"

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/report.h"

// raster -> trial data -> raster loses no spike. Fractions, negatives, NaN
// and infinities are not spikes.
Eigen::MatrixXd raster_from_counts(const Eigen::MatrixXd& counts) {
  double total = 0.0;
  for (Eigen::Index c = 0; c < counts.cols(); ++c) {
    for (Eigen::Index i = 0; i < counts.rows(); ++i) {
      const double k = counts(i, c);
      if (!(k >= 0.0 && std::isfinite(k) && k == std::trunc(k)))
        tessaly::stopf("Trial data of a spiking neuron must hold whole spike "
                       "counts of 0 or more (row %d, trial %d holds %g)",
                       static_cast<int>(i + 1), static_cast<int>(c + 1), k);
      total += k;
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
  Eigen::Index j = 0;
  for (Eigen::Index i = 0; i < counts.rows(); ++i) {
    for (Eigen::Index c = 0; c < counts.cols(); ++c) {
      const Eigen::Index k = static_cast<Eigen::Index>(counts(i, c));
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

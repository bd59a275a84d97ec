// Trial data in (spike counts, one row per time unit, one column per trial),
// spike raster out: for spiking data the raster holds one row per spike.
#include <cmath>
#include <limits>
#include <utility>

#include "binding/facade.h"
#include "record/neuron.h"

namespace {

// The spike raster of a matrix of spike counts: a cell of row i and column c
// holding k spikes gives k rows (i + 1, c + 1), in time order and within one
// time in trial order, so raster -> trial data -> raster loses no spike.
// Counts that are not whole numbers of 0 or more (fractions, negatives, NaN,
// infinities) are not spikes and are refused, naming the first such cell.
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

}  // namespace

void neuron::load_trial_data_R(const Rcpp::NumericMatrix& data) {
  load_trial_data(Eigen::Map<const Eigen::MatrixXd>(data.begin(), data.nrow(),
                                                    data.ncol()));
}

void neuron::load_trial_data(const Eigen::MatrixXd& data) {
  if (unit_data == "spike") {
    // Built first, so that refused counts leave the record unchanged.
    Eigen::MatrixXd raster = raster_from_counts(data);
    trial_data = data;
    update_rate_statistics();
    spike_raster = std::move(raster);
    return;
  }
  trial_data = data;
  update_rate_statistics();
}

void neuron::infer_raster() { spike_raster = raster_from_counts(trial_data); }

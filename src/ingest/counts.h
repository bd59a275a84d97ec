// Trial data in: the spike raster of a matrix of spike counts, and the rate
// statistics computed on every load.
#ifndef TESSALY_INGEST_COUNTS_H
#define TESSALY_INGEST_COUNTS_H

#include <Eigen/Dense>

#include "base/units.h"

// A cell of row i and column c holding k spikes gives k rows (i + 1, c + 1),
// in time order and within one time in trial order. Counts that are not
// whole numbers of 0 or more are refused, naming the first such cell.
Eigen::MatrixXd raster_from_counts(const Eigen::MatrixXd& counts);

// Mean count per time unit, the same per bin, and the population spread of
// the counts; NaN for empty data.
struct rate_statistics {
  double lambda;
  double lambda_bin;
  double lambda_sd;
};
rate_statistics rates_of(const Eigen::MatrixXd& trial_data,
                         const tessaly::units& units);

#endif

// Cross-correlation of a reference neuron with a comparison neuron: a window
// of L bins of the reference slides along the trial; at each position its
// lagged correlation with the comparison (the comparison up to L bins later)
// is averaged over trials; the window results are averaged and smoothed.
#ifndef TESSALY_CORRELATION_CROSSCORRELATION_H
#define TESSALY_CORRELATION_CROSSCORRELATION_H

#include <Eigen/Dense>

#include <string>

#include "base/units.h"

// One of the two neurons: its trial data, its conversions between time units
// and bins, and what the checks and progress lines need to know of it.
struct crosscorrelation_side {
  const Eigen::MatrixXd& trial_data;
  int id_num;
  const std::string& unit_time;  // named in the checks and progress lines
  tessaly::units units;
};

struct crosscorrelation_options {
  std::string bin_count_action;
  int max_lag;  // in time units (bins for "bin" data)
  bool raw;
  bool verbose;  // progress lines on the console
};

Eigen::VectorXd crosscorrelation(const crosscorrelation_side& ref,
                                 const crosscorrelation_side& cmp,
                                 const crosscorrelation_options& options);

#endif

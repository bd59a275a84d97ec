#include "ingest/raster.h"


#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/report.h"

namespace {

constexpr double kIntMax = std::numeric_limits<int>::max();

// Spans are rounded up to a whole number of blocks of this many time units.
constexpr int kSpanBlock = 10;

// Where the spikes of a raster land in trial data. Computed in doubles, so
// that times and trial_start far apart cannot overflow an int.
struct trial_layout {
  int span_rows;  // the span rounded up to whole blocks, or
                  // min_trial_length when that is larger
  double origin;  // spikes at rounded time origin + r + 1 go to row r
  double rows;    // span_rows, enlarged to hold the latest spike
  int trials;     // the largest trial number
};

// Two columns, at least one spike, finite times and whole trial numbers.
void check_spikes(const Eigen::MatrixXd& raster) {
  check_two_columns(raster.cols());
  const Eigen::Index n = raster.rows();
  if (n == 0) tessaly::stop("Spike raster has no spikes (zero rows)");
  const auto time = raster.col(0);
  const auto trial = raster.col(1);
  for (Eigen::Index i = 0; i < n; ++i)
    if (!std::isfinite(time[i]))
      tessaly::stopf("Spike raster times must be finite (row %d holds %g)",
                     static_cast<int>(i + 1), time[i]);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double t = trial[i];
    if (!(t >= 1.0 && t <= kIntMax && t == std::trunc(t)))
      tessaly::stopf("Spike raster trial numbers must be whole numbers from 1 "
                     "to 2147483647 (row %d holds %g)",
                     static_cast<int>(i + 1), t);
  }
}

// Checks what a raster holds and works out its trial data layout.
trial_layout plan_trial_data(const Eigen::MatrixXd& raster,
                             int min_trial_length, int trial_start,
                             const std::string& unit_time) {
  check_spikes(raster);
  const auto time = raster.col(0);
  const auto trial = raster.col(1);

  trial_layout layout;
  layout.trials = static_cast<int>(trial.maxCoeff());
  const double t_max = time.maxCoeff();
  const double t_min = time.minCoeff();
  const double span = std::trunc(t_max - t_min);
  if (!(span <= kIntMax - (kSpanBlock - 1)))
    tessaly::stopf("Spike raster times span %g time units, more rows than "
                   "trial data can hold",
                   t_max - t_min);
  // The span rounded up to the next multiple of the block (0 stays 0).
  const int s = static_cast<int>(span);
  layout.span_rows = std::max((s + kSpanBlock - 1) / kSpanBlock * kSpanBlock,
                              min_trial_length);
  // std::round rounds halves away from zero.
  layout.origin = std::min(std::round(t_min), static_cast<double>(trial_start));
  // No spike may fall past the last row: a trial_start far below the first
  // spike, or fractional times whose rounded extremes lie one unit further
  // apart than the truncated span, need more rows than the span rule gives.
  const double last_row = std::max(0.0, std::round(t_max) - layout.origin - 1);
  layout.rows = std::max(static_cast<double>(layout.span_rows), last_row + 1);
  if (layout.span_rows > 0 && layout.rows > kIntMax)
    tessaly::stopf("Spike raster needs %.0f rows of trial data, more than a "
                   "matrix can hold (check the times and trial_start)",
                   layout.rows);
  // Far-apart times (absolute clock times, or times in a finer unit than
  // unit_time) or trial numbers far from 1 ask for gigabytes of zeros.
  if (layout.span_rows > 0) {
    std::string hint;
    if (layout.rows >= layout.trials)
      hint = tessaly::format(
          "a spike at %g %s in a trial: are times in %s relative to the "
          "trial start?",
          t_max, unit_time.c_str(), unit_time.c_str());
    else
      hint = tessaly::format(
          "a spike in trial %d: are trials numbered from 1?", layout.trials);
    tessaly::check_size(layout.rows * static_cast<double>(layout.trials) * 8.0,
                        tessaly::format("Spike raster's trial data (%.0f rows x "
                                        "%d trials)",
                                        layout.rows, layout.trials),
                        hint);
  }
  return layout;
}

}  // namespace

void check_spike_unit(const std::string& unit_data) {
  if (unit_data != "spike")
    tessaly::stop("Spike raster can only be loaded if unit_data is 'spike'");
}

void check_two_columns(Eigen::Index columns) {
  if (columns != 2) tessaly::stop("Spike raster must have two columns");
}

void check_raster(const Eigen::MatrixXd& raster, int min_trial_length,
                  int trial_start, const std::string& unit_time) {
  plan_trial_data(raster, min_trial_length, trial_start, unit_time);
}

Eigen::MatrixXd trial_data_from_raster(const Eigen::MatrixXd& raster,
                                       int min_trial_length, int trial_start,
                                       const std::string& unit_time) {
  const trial_layout layout =
      plan_trial_data(raster, min_trial_length, trial_start, unit_time);
  if (layout.span_rows <= 0)
    tessaly::stop("Spike raster has zero or negative duration");
  Eigen::MatrixXd trial_data =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(layout.rows),
                            layout.trials);
  const auto time = raster.col(0);
  const auto trial = raster.col(1);
  for (Eigen::Index i = 0; i < raster.rows(); ++i) {
    const double row = std::max(0.0, std::round(time[i]) - layout.origin - 1);
    const double column = std::round(trial[i]) - 1;
    trial_data(static_cast<Eigen::Index>(row),
               static_cast<Eigen::Index>(column)) += 1.0;
  }
  return trial_data;
}

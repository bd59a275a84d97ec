// Spike raster in, trial data out: a raster (one row per spike: time, trial)
// is stored as it came and turned into a matrix of spike counts with one row
// per time unit and one column per trial; then the rate statistics are set.
#include <cmath>
#include <cstring>
#include <limits>

#include "binding/facade.h"
#include "record/neuron.h"

namespace {

constexpr double kIntMax = std::numeric_limits<int>::max();

void check_spike_unit(const std::string& unit_data) {
  if (unit_data != "spike")
    tessaly::stop("Spike raster can only be loaded if unit_data is 'spike'");
}

void check_two_columns(Eigen::Index columns) {
  if (columns != 2) tessaly::stop("Spike raster must have two columns");
}

// Where the spikes of a raster land in trial data. Computed in doubles, so
// that times and trial_start far apart cannot overflow an int.
struct trial_layout {
  int span_rows;  // the span rounded up to a multiple of 10, or
                  // min_trial_length when that is larger
  double origin;  // spikes at rounded time origin + r + 1 go to row r
  double rows;    // span_rows, enlarged to hold the latest spike
  int trials;     // the largest trial number
};

// Checks what a raster holds and works out its trial data layout. Every
// refusal here comes before a loader stores anything. The one refusal that
// the layout implies, a duration of zero rows, is left to infer_trial.
trial_layout plan_trial_data(const Eigen::MatrixXd& raster,
                             int min_trial_length, int trial_start) {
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

  trial_layout layout;
  layout.trials = static_cast<int>(trial.maxCoeff());
  const double t_max = time.maxCoeff();
  const double t_min = time.minCoeff();
  const double span = std::trunc(t_max - t_min);
  if (!(span <= kIntMax - 9))
    tessaly::stopf("Spike raster times span %g time units, more rows than "
                   "trial data can hold",
                   t_max - t_min);
  // The span rounded up to the next multiple of 10 (0 stays 0).
  const int s = static_cast<int>(span);
  layout.span_rows = std::max((s + 9) / 10 * 10, min_trial_length);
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
  return layout;
}

// Column names of a host matrix, compared without reading a name that is not
// there: no dimnames, or fewer than two column names, is a wrong name.
bool has_time_trial_names(const Rcpp::NumericMatrix& raster) {
  SEXP dimnames = Rf_getAttrib(raster, R_DimNamesSymbol);
  if (TYPEOF(dimnames) != VECSXP || Rf_xlength(dimnames) < 2) return false;
  SEXP names = VECTOR_ELT(dimnames, 1);
  if (TYPEOF(names) != STRSXP || Rf_xlength(names) < 2) return false;
  return std::strcmp(CHAR(STRING_ELT(names, 0)), "time") == 0 &&
         std::strcmp(CHAR(STRING_ELT(names, 1)), "trial") == 0;
}

}  // namespace

void neuron::load_spike_raster_R(const Rcpp::NumericMatrix& raster,
                                 const int& min_trial_length,
                                 const int& trial_start) {
  check_spike_unit(unit_data);
  check_two_columns(raster.ncol());
  if (!has_time_trial_names(raster))
    tessaly::stop("Spike raster must have columns named 'time' and 'trial'");
  const Eigen::Map<const Eigen::MatrixXd> values(raster.begin(), raster.nrow(),
                                                 raster.ncol());
  load_spike_raster(values, min_trial_length, trial_start);
}

void neuron::load_spike_raster(const Eigen::MatrixXd& raster,
                               const int& min_trial_length,
                               const int& trial_start) {
  check_spike_unit(unit_data);
  check_two_columns(raster.cols());
  plan_trial_data(raster, min_trial_length, trial_start);
  spike_raster = raster;
  infer_trial(min_trial_length, trial_start);
  update_rate_statistics();
}

void neuron::infer_trial(const int& min_trial_length, const int& trial_start) {
  const trial_layout layout =
      plan_trial_data(spike_raster, min_trial_length, trial_start);
  if (layout.span_rows <= 0)
    tessaly::stop("Spike raster has zero or negative duration");
  trial_data.setZero(static_cast<Eigen::Index>(layout.rows), layout.trials);
  const auto time = spike_raster.col(0);
  const auto trial = spike_raster.col(1);
  for (Eigen::Index i = 0; i < spike_raster.rows(); ++i) {
    const double row = std::max(0.0, std::round(time[i]) - layout.origin - 1);
    const double column = std::round(trial[i]) - 1;
    trial_data(static_cast<Eigen::Index>(row),
               static_cast<Eigen::Index>(column)) += 1.0;
  }
}

void neuron::update_rate_statistics() {
  const double n = static_cast<double>(trial_data.size());
  if (trial_data.size() == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    lambda = nan;
    lambda_bin = t_per_bin * nan;
    lambda_sd = nan;
    return;
  }
  lambda = trial_data.sum() / n;
  lambda_bin = t_per_bin * lambda;
  // NaN when rounding makes the difference negative.
  lambda_sd = std::sqrt(trial_data.squaredNorm() / n - lambda * lambda);
}

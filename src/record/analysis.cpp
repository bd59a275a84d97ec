// The analysis steps of the record, each a shell: read the fields it needs,
// call its subsystem with values, write the results back in the order a
// reader of the record relies on.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>

#include "base/error.h"
#include "base/report.h"
#include "correlation/autocorrelation.h"
#include "correlation/crosscorrelation.h"
#include "dg/dg_parameters.h"
#include "dg/estimate.h"
#include "edf/fit.h"
#include "ingest/counts.h"
#include "ingest/raster.h"
#include "record/neuron.h"

// Every method below builds its new values first and stores them only when
// nothing can fail any more (swaps and plain stores), so a refusal, an
// allocation failure or an interrupt leaves the record as it was.

void neuron::check_raster_columns(Eigen::Index columns) const {
  check_spike_unit(unit_data);
  check_two_columns(columns);
}

void neuron::load_spike_raster(const Eigen::MatrixXd& raster,
                               const int& min_trial_length,
                               const int& trial_start) {
  check_spike_unit(unit_data);
  Eigen::MatrixXd data =
      trial_data_from_raster(raster, min_trial_length, trial_start, unit_time);
  const rate_statistics r = rates_of(data, time_units());
  Eigen::MatrixXd copy = raster;
  spike_raster.swap(copy);
  trial_data.swap(data);
  store_rate_statistics(r);
}

void neuron::infer_trial(const int& min_trial_length, const int& trial_start) {
  Eigen::MatrixXd data = trial_data_from_raster(spike_raster, min_trial_length,
                                                trial_start, unit_time);
  trial_data.swap(data);
}

void neuron::update_rate_statistics() {
  store_rate_statistics(rates_of(trial_data, time_units()));
}

void neuron::store_rate_statistics(const rate_statistics& r) {
  lambda = r.lambda;
  lambda_bin = r.lambda_bin;
  lambda_sd = r.lambda_sd;
}

void neuron::load_trial_data(const Eigen::MatrixXd& data) {
  Eigen::MatrixXd raster;
  if (unit_data == "spike") raster = raster_from_counts(data);
  Eigen::MatrixXd copy(data.rows(), data.cols());
  tessaly::copy_polling(data.data(), data.size(), copy.data());
  const rate_statistics r = rates_of(copy, time_units());
  trial_data.swap(copy);
  store_rate_statistics(r);
  if (unit_data == "spike") spike_raster.swap(raster);
}

namespace {

// A neuron whose trial data hold one value throughout (above all, one without
// a single spike) has no autocorrelation: every Pearson correlation would be
// NaN and every raw one a constant, and a decay fitted to either is noise.
void check_not_constant(const Eigen::MatrixXd& data, int id_num,
                        const std::string& recording_name) {
  if (data.size() == 0) return;  // the kernels refuse missing data
  if ((data.array() == data(0, 0)).all())
    tessaly::stopf("neuron %d, %s: its trial data hold the value %g "
                   "throughout (%s), so its correlations are undefined",
                   id_num, recording_name.c_str(), data(0, 0),
                   data(0, 0) == 0.0 ? "no spikes" : "no variation");
}

}  // namespace

void neuron::compute_autocorrelation(const std::string& bin_count_action,
                                     int max_lag, const bool& raw) {
  check_not_constant(trial_data, id_num, recording_name);
  autocorrelation_result r =
      autocorrelation(trial_data, time_units(), {bin_count_action, max_lag, raw},
                      {lambda_bin, lambda_sd});
  lambda_bin_sd = r.lambda_bin_sd;
  autocorr.swap(r.autocorr);
}

Eigen::VectorXd neuron::compute_crosscorrelation(
    const neuron& comparison, const std::string& bin_count_action,
    const int& max_lag, const bool& raw, const bool& verbose) {
  check_not_constant(trial_data, id_num, recording_name);
  check_not_constant(comparison.trial_data, comparison.id_num,
                     comparison.recording_name);
  return crosscorrelation(
      {trial_data, id_num, unit_time, time_units()},
      {comparison.trial_data, comparison.id_num, comparison.unit_time,
       comparison.time_units()},
      {bin_count_action, max_lag, raw, verbose});
}

void neuron::fit_autocorrelation() {
  const edf_options options = fit_options();
  const edf_start start = edf_starting_point(
      autocorr, time_units().per_bin(lambda), options);
  edf_fit fit = fit_edf(autocorr, start, options);
  const double fitted_tau = time_units().to_time(fit.tau_bins);
  // A start far from the data's scale (tau0 = 1e308, say) can leave the
  // optimiser at a decay no number can hold.
  if (!std::isfinite(fitted_tau) || !std::isfinite(fit.A))
    tessaly::stopf("the fitted decay is not finite (A = %g, tau = %g) from "
                   "A0 = %g, tau0 = %g bins: choose starting values of the "
                   "data's scale",
                   fit.A, fitted_tau, A0, tau0);
  const std::string warning =
      edf_fit_warning(fit, id_num, recording_name, options);
  if (!warning.empty()) tessaly::warn(warning);
  bias_term = start.bias_term;
  edf_penalty_weight = start.penalty_weight;
  autocorr_edf.swap(fit.curve);
  A = fit.A;
  tau = fitted_tau;
}

void neuron::dg_parameters(const bool& raw, const bool& verbose) {
  if (verbose)
    progress_line("Finding dichotomized Gaussian parameters for neuron ");
  if (autocorr_edf.size() == 0)
    tessaly::stop("autocorr_edf must be computed before dg_parameters");
  const double threshold = dg_threshold_of(lambda_bin);
  std::vector<double> sigma = dg_latent_correlations(
      autocorr_edf, threshold, {lambda_bin, lambda_bin_sd}, raw);
  dg_threshold = threshold;
  sigma_gauss.swap(sigma);
}

Eigen::MatrixXd neuron::estimate_autocorr_params(
    const int& n_trials, const int& n_sims, int max_lag,
    const std::string& bin_count_action, const double& A0, const double& tau0,
    const double& edf_ftol_rel, const int& edf_maxeval, const bool& raw,
    const bool& verbose, const unsigned int& seed) {
  if (n_sims < 0)
    tessaly::stopf(
        "estimate_autocorr_params(): n_sims must be 0 or more (got %d)",
        n_sims);
  // A surrogate without trials has no autocorrelation to fit (and its empty
  // draws reach the linear algebra as zero-sized products).
  if (n_trials < 1)
    tessaly::stopf(
        "estimate_autocorr_params(): n_trials must be 1 or more (got %d)",
        n_trials);
  // The lag window in bins, as compute_autocorrelation converts it. A stored
  // fit is reused, so nothing below validates max_lag before the surrogates
  // need it: a window of fewer than two bins leaves every surrogate without
  // an autocorrelation the fit can use.
  const double lag_bins = time_units().bins_exact(max_lag);
  if (autocorr_edf.size() != 0 && !(lag_bins >= 2.0))
    tessaly::stopf(
        "estimate_autocorr_params(): max_lag (%d) gives fewer than two lags "
        "in bins; surrogate fits need at least two",
        max_lag);

  // The result is allocated only at the end; refuse it before any work.
  tessaly::check_size(static_cast<double>(n_sims) * 9 * 8,
                      tessaly::format("A result of %d surrogates", n_sims),
                      "is n_sims meant to be this large?");
  tessaly::check_size(static_cast<double>(n_trials) *
                          std::max(lag_bins, 1.0) * 8,
                      tessaly::format("Surrogate trial data of %d trials",
                                      n_trials),
                      "is n_trials meant to be this large?");

  boost::random::mt19937 engine(seed);
  if (verbose)
    progress_line("Estimating autocorrelation parameters for neuron ");
  if (autocorr_edf.size() == 0) {
    // The settings govern this fit; should it fail, they and the
    // autocorrelation go back to what they were.
    const edf_options saved = fit_options();
    Eigen::VectorXd saved_autocorr = autocorr;
    const double saved_lambda_bin_sd = lambda_bin_sd;
    this->A0 = A0;
    this->tau0 = tau0;
    this->edf_ftol_rel = edf_ftol_rel;
    this->edf_maxeval = edf_maxeval;
    try {
      compute_autocorrelation(bin_count_action, max_lag, raw);
      fit_autocorrelation();
    } catch (...) {
      this->A0 = saved.A0;
      this->tau0 = saved.tau0;
      this->edf_ftol_rel = saved.ftol_rel;
      this->edf_maxeval = saved.maxeval;
      autocorr.swap(saved_autocorr);
      lambda_bin_sd = saved_lambda_bin_sd;
      throw;
    }
  }
  dg_parameters(raw, false);

  surrogate_settings settings{n_trials,
                              // validated when the neuron was fitted
                              static_cast<int>(lag_bins),
                              bin_count_action,
                              raw,
                              {A0, tau0, edf_ftol_rel, edf_maxeval},
                              time_units(),
                              id_num,
                              recording_name};
  return surrogate_rows(n_sims, latent_factor(sigma_gauss), dg_threshold,
                        settings, engine);
}

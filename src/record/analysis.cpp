// The analysis steps of the record, each a shell: read the fields it needs,
// call its subsystem with values, write the results back in the order a
// reader of the record relies on.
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

void neuron::load_spike_raster(const Eigen::MatrixXd& raster,
                               const int& min_trial_length,
                               const int& trial_start) {
  check_spike_unit(unit_data);
  check_raster(raster, min_trial_length, trial_start);
  spike_raster = raster;
  infer_trial(min_trial_length, trial_start);
  update_rate_statistics();
}

void neuron::infer_trial(const int& min_trial_length, const int& trial_start) {
  trial_data =
      trial_data_from_raster(spike_raster, min_trial_length, trial_start);
}

void neuron::update_rate_statistics() {
  const rate_statistics r = rates_of(trial_data, time_units());
  lambda = r.lambda;
  lambda_bin = r.lambda_bin;
  lambda_sd = r.lambda_sd;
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

void neuron::compute_autocorrelation(const std::string& bin_count_action,
                                     int max_lag, const bool& raw) {
  const autocorrelation_result r =
      autocorrelation(trial_data, time_units(), {bin_count_action, max_lag, raw},
                      {lambda_bin, lambda_sd});
  lambda_bin_sd = r.lambda_bin_sd;
  autocorr = r.autocorr;
}

Eigen::VectorXd neuron::compute_crosscorrelation(
    const neuron& comparison, const std::string& bin_count_action,
    const int& max_lag, const bool& raw, const bool& verbose) {
  return crosscorrelation(
      {trial_data, id_num, unit_time, t_per_bin},
      {comparison.trial_data, comparison.id_num, comparison.unit_time,
       comparison.t_per_bin},
      {bin_count_action, max_lag, raw, verbose});
}

void neuron::fit_autocorrelation() {
  const edf_options options = fit_options();
  const edf_start start = edf_starting_point(
      autocorr, time_units().per_bin(lambda), options);
  bias_term = start.bias_term;
  edf_penalty_weight = start.penalty_weight;
  const edf_fit fit = fit_edf(autocorr, start, options);
  const std::string warning =
      edf_fit_warning(fit, id_num, recording_name, options);
  if (!warning.empty()) tessaly::warn(warning);
  autocorr_edf = fit.curve;
  A = fit.A;
  tau = time_units().to_time(fit.tau_bins);
}

void neuron::dg_parameters(const bool& raw, const bool& verbose) {
  if (verbose)
    progress_line("Finding dichotomized Gaussian parameters for neuron ");
  if (autocorr_edf.size() == 0)
    tessaly::stop("autocorr_edf must be computed before dg_parameters");
  dg_threshold = dg_threshold_of(lambda_bin);
  sigma_gauss = dg_latent_correlations(autocorr_edf, dg_threshold,
                                       {lambda_bin, lambda_bin_sd}, raw);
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

  boost::random::mt19937 engine(seed);
  if (verbose)
    progress_line("Estimating autocorrelation parameters for neuron ");
  if (autocorr_edf.size() == 0) {
    this->A0 = A0;
    this->tau0 = tau0;
    this->edf_ftol_rel = edf_ftol_rel;
    this->edf_maxeval = edf_maxeval;
    compute_autocorrelation(bin_count_action, max_lag, raw);
    fit_autocorrelation();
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

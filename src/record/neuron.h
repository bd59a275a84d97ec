// The record of one neuron: identity, units, loaded data and every result
// computed from them. Each analysis step is a method that reads some fields,
// hands their values to its subsystem and writes the results back; later
// steps refuse to run until what they need is there.
#ifndef TESSALY_RECORD_NEURON_H
#define TESSALY_RECORD_NEURON_H

#include <Eigen/Dense>
#include <boost/random/mersenne_twister.hpp>

#include <string>
#include <vector>

#include "base/units.h"
#include "edf/fit.h"
#include "ingest/counts.h"

class neuron {
 public:
  // Identity and units (constructor arguments 1 to 14).
  int id_num;
  std::string recording_name;
  std::string type;
  std::string genotype;
  std::string sex;
  std::string hemi;
  std::string region;
  std::string age;
  bool sim;
  std::string unit_time;         // "bin": times and lags already count bins
  std::string unit_sample_rate;
  std::string unit_data;         // "spike": spike data
  double t_per_bin;              // time units per bin
  double sample_rate;
  // Data: rows are time units (bins when unit_time is "bin"), columns trials.
  Eigen::MatrixXd trial_data;
  // One row per spike: time, trial. 0 or 2 columns.
  Eigen::MatrixXd spike_raster;
  // Rate statistics: per time unit, per bin, spread per time unit, spread
  // of the binned values.
  double lambda = 0.0;
  double lambda_bin = 0.0;
  double lambda_sd = 0.0;
  double lambda_bin_sd = 0.0;
  // Autocorrelation per lag in bins (lag 0 first) and its fitted curve.
  Eigen::VectorXd autocorr;
  Eigen::VectorXd autocorr_edf;
  // Latent Gaussian correlation per lag of the dichotomized Gaussian model.
  std::vector<double> sigma_gauss;
  // Options of the exponential decay fit (tau0 in bins).
  int edf_maxeval = edf_options().maxeval;
  double edf_ftol_rel = edf_options().ftol_rel;
  double A0 = edf_options().A0;
  double tau0 = edf_options().tau0;
  // Fitted exponential decay: A * exp(-lag / decay) + bias_term, with tau
  // the decay in time units (bins times t_per_bin).
  double A = 0.0;
  double tau = 0.0;
  double bias_term = 0.0;
  double edf_penalty_weight = 0.0;
  // Latent threshold: a latent value at or above it is a spike.
  double dg_threshold = 0.0;

  neuron(int id_num, std::string recording_name, std::string type,
         std::string genotype, std::string sex, std::string hemi,
         std::string region, std::string age, bool sim, std::string unit_time,
         std::string unit_sample_rate, std::string unit_data, double t_per_bin,
         double sample_rate);
  neuron(const neuron& other);
  virtual ~neuron();

  // The neuron's conversions between time units and bins.
  tessaly::units time_units() const { return {unit_time, t_per_bin}; }
  edf_options fit_options() const { return {A0, tau0, edf_ftol_rel, edf_maxeval}; }
  // A progress line on the console: `doing` (ending in "neuron "), then
  // id_num, ", ", recording_name and " ...".
  void progress_line(const char* doing) const;

  // Options of the exponential decay fit.
  void set_edf_initials(double A0, double tau0);
  void set_edf_termination(double edf_ftol_rel, int edf_maxeval);

  // Accessors: every one returns a copy.
  Eigen::MatrixXd fetch_trial_data() const;
  Eigen::MatrixXd fetch_spike_raster() const;
  Eigen::VectorXd fetch_autocorr() const;

  // Spike raster in, trial data derived. check_raster_columns refuses a
  // raster of `columns` columns before it is read: the record must hold
  // spike data and a raster has two columns (time, trial).
  void check_raster_columns(Eigen::Index columns) const;
  void load_spike_raster(const Eigen::MatrixXd& raster,
                         const int& min_trial_length, const int& trial_start);
  void infer_trial(const int& min_trial_length, const int& trial_start);
  void update_rate_statistics();
  void store_rate_statistics(const rate_statistics& r);

  // Trial data in, spike raster derived.
  void load_trial_data(const Eigen::MatrixXd& data);
  void infer_raster();

  // Correlation analysis.
  void compute_autocorrelation(const std::string& bin_count_action,
                               int max_lag, const bool& raw);
  Eigen::VectorXd compute_crosscorrelation(const neuron& comparison,
                                           const std::string& bin_count_action,
                                           const int& max_lag, const bool& raw,
                                           const bool& verbose);

  // Exponential decay fit; the objective as NLopt sees it, with `data`
  // pointing at the neuron.
  static double bounded_MSE_EDF_autocorr(const std::vector<double>& x,
                                         std::vector<double>& grad,
                                         void* data);
  void fit_autocorrelation();

  // Dichotomized Gaussian model.
  void dg_parameters(const bool& raw, const bool& verbose);
  neuron dg_simulation(const int& n_trials, const bool& verbose,
                       const Eigen::MatrixXd& L, boost::random::mt19937& rng);
  Eigen::MatrixXd estimate_autocorr_params(
      const int& n_trials, const int& n_sims, int max_lag,
      const std::string& bin_count_action, const double& A0,
      const double& tau0, const double& edf_ftol_rel, const int& edf_maxeval,
      const bool& raw, const bool& verbose, const unsigned int& seed);
};

// NLopt's objective signature over neuron::bounded_MSE_EDF_autocorr.
double nlopt_EDF_trampoline(unsigned n, const double* x, double* grad,
                            void* data);

#endif

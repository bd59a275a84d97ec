// The record of one neuron: identity, units, loaded data and every result
// computed from them. Each analysis step is a method that reads some fields
// and writes others; later steps refuse to run until what they need is there.
// This header is the one shared by all subsystems.
#ifndef TESSALY_RECORD_NEURON_H
#define TESSALY_RECORD_NEURON_H

#include <RcppEigen.h>
#include <boost/random/mersenne_twister.hpp>

#include <string>
#include <vector>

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
  // Rate statistics.
  double lambda = 0.0;
  double lambda_bin = 0.0;
  double lambda_sd = 0.0;
  double lambda_bin_sd = 0.0;
  // Autocorrelation per lag in bins (lag 0 first) and its fitted curve.
  Eigen::VectorXd autocorr;
  Eigen::VectorXd autocorr_edf;
  // Latent Gaussian correlation per lag of the dichotomized Gaussian model.
  std::vector<double> sigma_gauss;
  // Options of the exponential decay fit.
  int edf_maxeval = 500;
  double edf_ftol_rel = 1e-7;
  double A0 = 0.1;
  double tau0 = 10.0;  // in bins
  // Fitted exponential decay: A * exp(-lag / decay) + bias_term.
  double A = 0.0;
  double tau = 0.0;  // in unit_time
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

  // Options of the exponential decay fit.
  void set_edf_initials(double A0, double tau0);
  void set_edf_termination(double edf_ftol_rel, int edf_maxeval);

  // Accessors: every one returns a copy.
  Eigen::MatrixXd fetch_trial_data() const;
  Eigen::MatrixXd fetch_spike_raster() const;
  Eigen::VectorXd fetch_autocorr() const;
  Rcpp::NumericMatrix fetch_trial_data_R() const;
  Rcpp::NumericMatrix fetch_spike_raster_R() const;
  Rcpp::NumericVector fetch_autocorr_R() const;
  Rcpp::NumericVector fetch_autocorr_edf_R() const;
  Rcpp::NumericVector fetch_sigma_gauss_R() const;
  Rcpp::NumericVector fetch_EDF_parameters() const;
  Rcpp::List fetch_id_data() const;
  Rcpp::NumericVector fetch_lambda() const;

  // Spike raster in, trial data derived (ingest/raster.cpp).
  void load_spike_raster_R(const Rcpp::NumericMatrix& raster,
                           const int& min_trial_length, const int& trial_start);
  void load_spike_raster(const Eigen::MatrixXd& raster,
                         const int& min_trial_length, const int& trial_start);
  void infer_trial(const int& min_trial_length, const int& trial_start);
  void update_rate_statistics();

  // Trial data in, spike raster derived (ingest/trial_data.cpp).
  void load_trial_data_R(const Rcpp::NumericMatrix& data);
  void load_trial_data(const Eigen::MatrixXd& data);
  void infer_raster();

  // Correlation analysis (correlation/autocorrelation.cpp,
  // correlation/crosscorrelation.cpp).
  void compute_autocorrelation(const std::string& bin_count_action,
                               int max_lag, const bool& raw);
  Eigen::VectorXd compute_crosscorrelation(const neuron& comparison,
                                           const std::string& bin_count_action,
                                           const int& max_lag, const bool& raw,
                                           const bool& verbose);
  Rcpp::NumericVector compute_crosscorrelation_R(
      const neuron& comparison, const std::string& bin_count_action,
      const int& max_lag, const bool& raw, const bool& verbose);

  // Exponential decay fit (edf/fit.cpp).
  static double bounded_MSE_EDF_autocorr(const std::vector<double>& x,
                                         std::vector<double>& grad,
                                         void* data);
  void fit_autocorrelation();

  // Dichotomized Gaussian model (dg/).
  void dg_parameters(const bool& raw, const bool& verbose);
  neuron dg_simulation(const int& n_trials, const bool& verbose,
                       const Eigen::MatrixXd& L, boost::random::mt19937& rng);
  Rcpp::NumericMatrix estimate_autocorr_params(
      const int& n_trials, const int& n_sims, int max_lag,
      const std::string& bin_count_action, const double& A0,
      const double& tau0, const double& edf_ftol_rel, const int& edf_maxeval,
      const bool& raw, const bool& verbose, const unsigned int& seed);
};

#endif

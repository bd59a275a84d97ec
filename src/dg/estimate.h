// The surrogate half of the whole analysis of one neuron: the latent model
// of one trial, surrogate neurons simulated from it, and one row of
// summaries per surrogate after the surrogate is analysed like real data.
#ifndef TESSALY_DG_ESTIMATE_H
#define TESSALY_DG_ESTIMATE_H

#include <Eigen/Dense>
#include <boost/random/mersenne_twister.hpp>

#include <string>
#include <vector>

#include "base/units.h"
#include "edf/fit.h"

// Columns of the result, one row per surrogate.
enum surrogate_column {
  col_lambda = 0,
  col_lambda_bin,
  col_A,
  col_tau,  // in the time unit of the neuron analysed
  col_bias_term,
  col_edf_lag0,
  col_edf_max,
  col_edf_mean,
  col_edf_min,
  n_surrogate_columns
};

// Lower Cholesky factor L of P (P = L L^T), with zeros above the diagonal.
// Refuses a matrix whose factorisation fails, so that no surrogate is ever
// drawn from a broken factor.
Eigen::MatrixXd latent_cholesky_factor(const Eigen::MatrixXd& P);

// The factor L of C, the symmetric Toeplitz matrix of sigma with a unit
// diagonal, when C is positive definite with every eigenvalue provably above
// the repair's threshold latent_repair::eig_tol * (largest eigenvalue): C is
// then what the repair returns. Returns false (L empty) when that cannot be
// shown.
bool unit_diagonal_factor(const std::vector<double>& sigma,
                          Eigen::MatrixXd& L);

// The factor of one trial's latent correlation matrix: the symmetric
// Toeplitz matrix of sigma_gauss, repaired to a positive-definite
// correlation matrix and factorised; by unit_diagonal_factor when it
// applies, otherwise through makePositiveDefinite.
Eigen::MatrixXd latent_factor(const std::vector<double>& sigma_gauss);

struct surrogate_settings {
  int n_trials;
  int max_lag_bins;
  std::string bin_count_action;
  bool raw;
  edf_options edf;
  tessaly::units units;  // of the neuron analysed: converts tau to its time
  // The neuron analysed, named in the warnings of surrogate fits.
  int id_num;
  std::string recording_name;
};

// One row per surrogate, drawn one after another from `rng`.
Eigen::MatrixXd surrogate_rows(int n_sims, const Eigen::MatrixXd& L,
                               double threshold,
                               const surrogate_settings& settings,
                               boost::random::mt19937& rng);

#endif

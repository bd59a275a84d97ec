// The whole analysis of one neuron: fit it (unless a fit is stored), turn the
// fit into a dichotomized Gaussian model, and reanalyse surrogate neurons
// simulated from that model, one row of summaries per surrogate.
#include <Rcpp.h>

#include "binding/convert.h"
#include "binding/facade.h"
#include "dg/estimate.h"
#include "dg/positive_definite.h"
#include "record/neuron.h"

namespace {

// Columns of the result, one row per surrogate.
enum surrogate_column {
  col_lambda = 0,
  col_lambda_bin,
  col_A,
  col_tau,
  col_bias_term,
  col_edf_lag0,
  col_edf_max,
  col_edf_mean,
  col_edf_min,
  n_columns
};

// Settings of the positive-definite repair of the latent correlation matrix.
constexpr int kRepairMaxIter = 100;
constexpr double kRepairEigTol = 1e-6;
constexpr double kRepairConvTol = 1e-7;
constexpr double kRepairPosdTol = 1e-8;

}  // namespace

Eigen::MatrixXd latent_cholesky_factor(const Eigen::MatrixXd& P) {
  const Eigen::LLT<Eigen::MatrixXd> llt(P);
  if (llt.info() != Eigen::Success) {
    tessaly::stop(
        "estimate_autocorr_params(): the Cholesky factorisation of the "
        "repaired latent correlation matrix failed");
  }
  return llt.matrixL();
}

Rcpp::NumericMatrix neuron::estimate_autocorr_params(
    const int& n_trials, const int& n_sims, int max_lag,
    const std::string& bin_count_action, const double& A0, const double& tau0,
    const double& edf_ftol_rel, const int& edf_maxeval, const bool& raw,
    const bool& verbose, const unsigned int& seed) {
  if (n_sims < 0)
    tessaly::stopf("estimate_autocorr_params(): n_sims must be 0 or more (got %d)",
                   n_sims);

  // The lag window in bins, converted as compute_autocorrelation does (time
  // units to bins, truncated toward zero when stored as an int below).
  const double lag_bins = unit_time == "bin"
                              ? static_cast<double>(max_lag)
                              : static_cast<double>(max_lag) / t_per_bin;
  if (autocorr_edf.size() != 0) {
    // A stored fit is reused, so nothing below validates max_lag before the
    // surrogates need it: a window of fewer than two bins leaves every
    // surrogate without an autocorrelation the fit can use.
    if (!(lag_bins >= 2.0)) {
      tessaly::stopf(
          "estimate_autocorr_params(): max_lag (%d) gives fewer than two lags "
          "in bins; surrogate fits need at least two",
          max_lag);
    }
  }

  boost::random::mt19937 engine(seed);

  if (verbose) {
    tessaly::console() << "Estimating autocorrelation parameters for neuron "
                       << id_num << ", " << recording_name << " ..."
                       << std::endl;
  }

  if (autocorr_edf.size() == 0) {
    this->A0 = A0;
    this->tau0 = tau0;
    this->edf_ftol_rel = edf_ftol_rel;
    this->edf_maxeval = edf_maxeval;
    compute_autocorrelation(bin_count_action, max_lag, raw);
    fit_autocorrelation();
  }

  dg_parameters(raw, false);

  // Validated by compute_autocorrelation when the neuron was fitted, so the
  // conversion to int is safe here.
  const int max_lag_bins = static_cast<int>(lag_bins);

  Eigen::MatrixXd L;
  {
    const Eigen::MatrixXd S = to_eMat(toeplitz(sigma_gauss, sigma_gauss));
    const Eigen::MatrixXd P =
        makePositiveDefinite(S, true, true, true, true, kRepairMaxIter,
                             kRepairEigTol, kRepairConvTol, kRepairPosdTol);
    L = latent_cholesky_factor(P);
  }

  Rcpp::NumericMatrix result(n_sims, static_cast<int>(n_columns));
  for (int r = 0; r < n_sims; ++r) {
    // Only the main thread may talk to R: check for a user interrupt between
    // surrogates, never inside the numerical work.
    Rcpp::checkUserInterrupt();
    neuron surrogate = dg_simulation(n_trials, false, L, engine);
    surrogate.edf_maxeval = edf_maxeval;
    surrogate.edf_ftol_rel = edf_ftol_rel;
    surrogate.A0 = A0;
    surrogate.tau0 = tau0;
    surrogate.compute_autocorrelation(bin_count_action, max_lag_bins, raw);
    surrogate.fit_autocorrelation();

    const Eigen::Index k = surrogate.autocorr_edf.size();
    const Rcpp::NumericVector tail = to_NumVec(
        Eigen::VectorXd(surrogate.autocorr_edf.tail(k > 0 ? k - 1 : 0)));
    result(r, col_lambda) = surrogate.lambda;
    result(r, col_lambda_bin) = surrogate.lambda_bin;
    result(r, col_A) = surrogate.A;
    result(r, col_tau) = surrogate.tau * t_per_bin;
    result(r, col_bias_term) = surrogate.bias_term;
    result(r, col_edf_lag0) = k > 0 ? surrogate.autocorr_edf[0] : NA_REAL;
    result(r, col_edf_max) = Rcpp::max(tail);
    result(r, col_edf_mean) = Rcpp::mean(tail);
    result(r, col_edf_min) = Rcpp::min(tail);
  }
  return result;
}

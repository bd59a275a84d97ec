// Fit of the exponential decay function to an autocorrelation: bias_term is
// fixed by the firing rate and (A, tau) are found by NLopt's L-BFGS on the
// penalised mean squared error of edf/objective.h.
#ifndef TESSALY_EDF_FIT_H
#define TESSALY_EDF_FIT_H

#include <Eigen/Dense>

#include <string>

// Where each fit starts and when it stops.
struct edf_options {
  double A0 = 0.1;
  double tau0 = 10.0;  // in bins
  double ftol_rel = 1e-7;
  int maxeval = 500;
};

// What a fit fixes before it searches.
struct edf_start {
  double bias_term;       // (mean count per bin)^2
  double penalty_weight;  // see edf_penalty_weight
};

// Refuses an autocorrelation of fewer than two lags (nothing to fit) and
// works out the fixed parts of the fit; lambda_bin is the mean count per bin.
edf_start edf_starting_point(const Eigen::VectorXd& autocorr,
                             double lambda_bin, const edf_options& options);

struct edf_fit {
  double A;
  double tau_bins;
  Eigen::VectorXd curve;  // the model at every lag of the autocorrelation
  int code;               // NLopt's result; 0 after a fallback
  bool threw;             // the optimiser threw; A, tau are the start
  std::string what;       // what it threw
};

// The minimisation. Throws when NLopt gives no optimiser; an exception from
// inside the optimisation falls back to the starting point.
edf_fit fit_edf(const Eigen::VectorXd& autocorr, const edf_start& start,
                const edf_options& options);

// fit_edf for many autocorrelations with the same options: the optimiser is
// made (and given its tolerances) at the first fit and reused by the next,
// and the result's curve keeps its storage; each fit gives what fit_edf
// gives. Not copyable: it owns the optimiser.
class edf_fitter {
 public:
  explicit edf_fitter(const edf_options& options) : options_(options) {}
  ~edf_fitter();
  edf_fitter(const edf_fitter&) = delete;
  edf_fitter& operator=(const edf_fitter&) = delete;

  // Valid until the next fit.
  const edf_fit& fit(const Eigen::VectorXd& autocorr, const edf_start& start);

 private:
  void release();

  edf_options options_;
  void* optimizer_ = nullptr;  // the NLopt optimiser, made on first use
  edf_fit result_;
};

// The warning a fit deserves, if any, naming the neuron; empty otherwise.
std::string edf_fit_warning(const edf_fit& fit, int id_num,
                            const std::string& recording_name,
                            const edf_options& options);

#endif

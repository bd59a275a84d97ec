// Fit of the exponential decay function to a neuron's autocorrelation:
// A * exp(-lag / tau) + bias_term over the lags 1 .. n-1, with bias_term fixed
// by the firing rate and (A, tau) found by NLopt's L-BFGS on a penalised mean
// squared error.
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "binding/facade.h"
#include "edf/edf.h"
#include "edf/nlopt_api.h"
#include "record/neuron.h"

#ifdef TESSALY_TESTING
std::function<void()> tessaly::testing::edf_objective_hook;
#endif

namespace {

// NLopt's algorithm number 11: local, gradient-based, limited-memory BFGS.
constexpr nlopt_algorithm kEdfAlgorithm = NLOPT_LD_LBFGS;
static_assert(kEdfAlgorithm == 11, "NLOPT_LD_LBFGS must be algorithm 11");

// Owns one NLopt optimiser: destroyed however the fit leaves its scope.
class optimizer_guard {
 public:
  explicit optimizer_guard(nlopt_opt opt) : opt_(opt) {}
  ~optimizer_guard() { tessaly::nlopt_api::destroy(opt_); }
  optimizer_guard(const optimizer_guard&) = delete;
  optimizer_guard& operator=(const optimizer_guard&) = delete;
  nlopt_opt get() const { return opt_; }

 private:
  nlopt_opt opt_;
};

}  // namespace

// Value: w / A^2 + MSE + w / tau^2, the MSE taken over lags 1 .. n-1 (lag 0
// is the variance and takes no part). The penalties keep the search away from
// A = 0 and tau = 0; the optimiser has no bounds.
double neuron::bounded_MSE_EDF_autocorr(const std::vector<double>& x,
                                        std::vector<double>& grad, void* data) {
#ifdef TESSALY_TESTING
  if (tessaly::testing::edf_objective_hook)
    tessaly::testing::edf_objective_hook();
#endif
  const neuron& self = *static_cast<const neuron*>(data);
  const double A = x[0];
  const double tau = x[1];
  const double w = self.edf_penalty_weight;
  const double b = self.bias_term;
  const int n = static_cast<int>(self.autocorr.size());
  const bool with_grad = !grad.empty();

  double sse = 0.0;
  double grad_A = 0.0;
  double grad_tau = 0.0;
  for (int i = 1; i < n; ++i) {
    const double lag = static_cast<double>(i);
    // The same expressions as EDF_autocorr, with the exponential shared.
    const double decay = std::exp(-lag / tau);
    const double r = self.autocorr[i] - (A * decay + b);
    sse += r * r;
    if (with_grad) {
      grad_A += -2.0 * r * decay;
      grad_tau += -2.0 * r * ((lag / (tau * tau)) * (A * decay));
    }
  }
  const double m = static_cast<double>(n - 1);
  if (with_grad) {
    grad.assign({grad_A / m - 2.0 * w * A / std::pow(A, 4),
                 grad_tau / m - 2.0 * w * tau / std::pow(tau, 4)});
  }
  return w / (A * A) + sse / m + w / (tau * tau);
}

void neuron::fit_autocorrelation() {
  const int n = static_cast<int>(autocorr.size());
  // With fewer than two lags the mean squared error has no terms (and a
  // divisor of 0 or -1): nothing can be fitted. Refused before any field
  // changes.
  if (n < 2)
    tessaly::stop(
        "autocorr must have at least two lags before fit_autocorrelation");

  std::vector<double> x = {A0, tau0};
  bias_term = (lambda * t_per_bin) * (lambda * t_per_bin);

  // Penalty weight: at the starting point the two penalty terms add up to a
  // quarter of the starting mean squared error.
  double start_sse = 0.0;
  for (int i = 1; i < n; ++i) {
    const double r = autocorr[i] - EDF_autocorr(static_cast<double>(i), A0,
                                                tau0, bias_term, 0);
    start_sse += r * r;
  }
  edf_penalty_weight = (start_sse / static_cast<double>(n - 1)) * 0.25 /
                       (1.0 / (A0 * A0) + 1.0 / (tau0 * tau0));

  nlopt_opt opt = tessaly::nlopt_api::create(kEdfAlgorithm, 2);
  if (opt == nullptr) throw std::runtime_error("nlopt_create() failed");
  const optimizer_guard guard(opt);

  tessaly::nlopt_api::set_min_objective(opt, nlopt_EDF_trampoline, this);
  tessaly::nlopt_api::set_ftol_rel(opt, edf_ftol_rel);
  tessaly::nlopt_api::set_maxeval(opt, edf_maxeval);

  double minimum = 0.0;
  int result = 0;
  try {
    result = tessaly::nlopt_api::optimize(opt, x.data(), &minimum);
  } catch (const std::exception& e) {
    tessaly::warningf(
        "fit_autocorrelation(): nlopt_optimize() threw for neuron %d (%s): "
        "%s. Falling back to the unfitted initial guess (A0=%g, tau0=%g).",
        id_num, recording_name.c_str(), e.what(), A0, tau0);
    x = {A0, tau0};
    result = 0;
  }
  if (result < 0)
    tessaly::warningf(
        "fit_autocorrelation(): nlopt_optimize() returned failure code %d for "
        "neuron %d (%s); result may not be fully converged.",
        result, id_num, recording_name.c_str());

  autocorr_edf.resize(n);
  for (int i = 0; i < n; ++i)
    autocorr_edf[i] =
        x[0] * std::exp(-static_cast<double>(i) / x[1]) + bias_term;
  A = x[0];
  tau = x[1] * t_per_bin;
}

#include "edf/fit.h"

#include <exception>
#include <stdexcept>

#include "base/error.h"
#include "edf/model.h"
#include "edf/nlopt_api.h"
#include "edf/objective.h"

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

// NLopt's objective signature over an edf_problem.
double objective_for_nlopt(unsigned n, const double* x, double* grad,
                           void* data) {
#ifdef TESSALY_TESTING
  if (tessaly::testing::edf_objective_hook)
    tessaly::testing::edf_objective_hook();
#endif
  const edf_problem& problem = *static_cast<const edf_problem*>(data);
  return edf_objective(problem, x[0], x[1], n > 0 ? grad : nullptr);
}

}  // namespace

edf_start edf_starting_point(const Eigen::VectorXd& autocorr,
                             double lambda_bin, const edf_options& options) {
  // With fewer than two lags the mean squared error has no terms (and a
  // divisor of 0 or -1): nothing can be fitted.
  if (autocorr.size() < 2)
    tessaly::stop(
        "autocorr must have at least two lags before fit_autocorrelation");
  edf_start start;
  start.bias_term = lambda_bin * lambda_bin;
  start.penalty_weight = edf_penalty_weight(autocorr, start.bias_term,
                                            options.A0, options.tau0);
  return start;
}

edf_fit fit_edf(const Eigen::VectorXd& autocorr, const edf_start& start,
                const edf_options& options) {
  double x[2] = {options.A0, options.tau0};
  const edf_problem problem{autocorr, start.bias_term, start.penalty_weight};

  nlopt_opt opt = tessaly::nlopt_api::create(kEdfAlgorithm, 2);
  if (opt == nullptr) throw std::runtime_error("nlopt_create() failed");
  const optimizer_guard guard(opt);
  tessaly::nlopt_api::set_min_objective(
      opt, objective_for_nlopt, const_cast<edf_problem*>(&problem));
  tessaly::nlopt_api::set_ftol_rel(opt, options.ftol_rel);
  tessaly::nlopt_api::set_maxeval(opt, options.maxeval);

  edf_fit fit;
  fit.threw = false;
  double minimum = 0.0;
  try {
    fit.code = tessaly::nlopt_api::optimize(opt, x, &minimum);
  } catch (const std::exception& e) {
    fit.threw = true;
    fit.what = e.what();
    x[0] = options.A0;
    x[1] = options.tau0;
    fit.code = 0;
  }
  const Eigen::Index n = autocorr.size();
  fit.curve.resize(n);
  for (Eigen::Index i = 0; i < n; ++i)
    fit.curve[i] =
        edf_at(static_cast<double>(i), x[0], x[1], start.bias_term).value;
  fit.A = x[0];
  fit.tau_bins = x[1];
  return fit;
}

std::string edf_fit_warning(const edf_fit& fit, int id_num,
                            const std::string& recording_name,
                            const edf_options& options) {
  if (fit.threw)
    return tessaly::format(
        "fit_autocorrelation(): nlopt_optimize() threw for neuron %d (%s): "
        "%s. Falling back to the unfitted initial guess (A0=%g, tau0=%g).",
        id_num, recording_name.c_str(), fit.what.c_str(), options.A0,
        options.tau0);
  if (fit.code < 0)
    return tessaly::format(
        "fit_autocorrelation(): nlopt_optimize() returned failure code %d for "
        "neuron %d (%s); result may not be fully converged.",
        fit.code, id_num, recording_name.c_str());
  return std::string();
}

/*
 * Fits A and tau by minimising the penalised error with NLopt from the options' A0 and tau0.
 * edf_starting_point fixes the bias and penalty weight first; edf_fitter::fit then passes them
 * with the data through NLopt to the callback, and evaluates the curve at the result. The
 * optimiser is kept between fits and dropped after an exception.
 */
#include "edf/fit.h"

#include <exception>
#include <stdexcept>

#include "base/error.h"
#include "edf/model.h"
#include "edf/nlopt_api.h"
#include "edf/objective.h"
#include "edf/test_hook.h"

#ifdef TESSALY_TESTING
std::function<void()> tessaly::testing::edf_objective_hook;
#endif

namespace {

// NLopt's algorithm number 11: local, gradient-based, limited-memory BFGS.
constexpr nlopt_algorithm kEdfAlgorithm = NLOPT_LD_LBFGS;
static_assert(kEdfAlgorithm == 11, "NLOPT_LD_LBFGS must be algorithm 11");

// NLopt's objective signature over an edf_problem.
double objective_for_nlopt(unsigned n, const double* x, double* grad,
                           void* data) {
#ifdef TESSALY_TESTING
  if (tessaly::testing::edf_objective_hook)
    tessaly::testing::edf_objective_hook();
#endif
  const edf_problem& problem = *static_cast<const edf_problem*>(data);
  // x[0] is A and x[1] is tau, the order in which fit fills its start and edf_objective its
  // gradient.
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
  // A mean of 0.2 counts per bin gives a bias of 0.04. It must be set before the weight, which is
  // scaled to the error of the model with this bias.
  start.bias_term = lambda_bin * lambda_bin;
  start.penalty_weight = edf_penalty_weight(autocorr, start.bias_term,
                                            options.A0, options.tau0);
  return start;
}

edf_fit fit_edf(const Eigen::VectorXd& autocorr, const edf_start& start,
                const edf_options& options) {
  edf_fitter fitter(options);
  return fitter.fit(autocorr, start);
}

edf_fitter::~edf_fitter() { release(); }

void edf_fitter::release() {
  if (optimizer_ != nullptr)
    tessaly::nlopt_api::destroy(static_cast<nlopt_opt>(optimizer_));
  // The null lets the destructor run after a release in fit without destroying twice, and tells
  // the next fit to make a new optimiser.
  optimizer_ = nullptr;
}

const edf_fit& edf_fitter::fit(const Eigen::VectorXd& autocorr,
                               const edf_start& start) {
  if (optimizer_ == nullptr) {
    nlopt_opt made = tessaly::nlopt_api::create(kEdfAlgorithm, 2);
    if (made == nullptr) throw std::runtime_error("nlopt_create() failed");
    optimizer_ = made;
    tessaly::nlopt_api::set_ftol_rel(made, options_.ftol_rel);
    tessaly::nlopt_api::set_maxeval(made, options_.maxeval);
  }
  nlopt_opt opt = static_cast<nlopt_opt>(optimizer_);
  double x[2] = {options_.A0, options_.tau0};
  const edf_problem problem{autocorr, start.bias_term, start.penalty_weight};
  // The problem lives in this call's frame and refers to the caller's autocorr, so a reused
  // optimiser must be given the new address at each fit. The const_cast only satisfies NLopt's
  // void pointer; the callback reads the problem as const.
  tessaly::nlopt_api::set_min_objective(
      opt, objective_for_nlopt, const_cast<edf_problem*>(&problem));

  edf_fit& fit = result_;
  fit.threw = false;
  fit.what.clear();
  double minimum = 0.0;
  try {
    fit.code = tessaly::nlopt_api::optimize(opt, x, &minimum);
  } catch (const std::exception& e) {
    // An optimisation left by an exception may leave the optimiser in any
    // state: the next fit makes a new one.
    release();
    fit.threw = true;
    fit.what = e.what();
    // NLopt works on x in place, so an exception can leave it part way; going back to the start
    // keeps A, tau and the curve below consistent.
    x[0] = options_.A0;
    x[1] = options_.tau0;
    fit.code = 0;
  }
  const Eigen::Index n = autocorr.size();
  fit.curve.resize(n);
  // The curve includes lag 0, which the objective skips, so it has the length of autocorr.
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
  // NLopt's failures are negative; stopping at maxeval is a positive code and gives no warning.
  if (fit.code < 0)
    return tessaly::format(
        "fit_autocorrelation(): nlopt_optimize() returned failure code %d for "
        "neuron %d (%s); result may not be fully converged.",
        fit.code, id_num, recording_name.c_str());
  return std::string();
}

// The NLopt entry points of the EDF fit, looked up once each, on first use,
// among the C callables of the nloptr package, and kept for the life of the
// process.
#include "edf/nlopt_api.h"

// Rcpp first: it sets up R's headers the way it needs them.
#include <Rcpp.h>

#include <R_ext/Rdynload.h>

namespace tessaly {
namespace nlopt_api {

namespace {

// R_GetCCallable raises an R error when nloptr has not registered the name
// (for instance when its namespace is not loaded). unwindProtect turns that
// jump into a C++ exception so that our stack unwinds before R resumes the
// error; the static that asked stays empty and is looked up again next time.
template <typename Fun>
Fun lookup(const char* name) {
  DL_FUNC found = nullptr;
  Rcpp::unwindProtect([&]() -> SEXP {
    found = R_GetCCallable("nloptr", name);
    return R_NilValue;
  });
  return reinterpret_cast<Fun>(found);
}

}  // namespace

nlopt_opt create(nlopt_algorithm algorithm, unsigned n) {
  static const auto fun =
      lookup<nlopt_opt (*)(nlopt_algorithm, unsigned)>("nlopt_create");
  return fun(algorithm, n);
}

nlopt_result set_min_objective(nlopt_opt opt, nlopt_func f, void* f_data) {
  static const auto fun =
      lookup<nlopt_result (*)(nlopt_opt, nlopt_func, void*)>(
          "nlopt_set_min_objective");
  return fun(opt, f, f_data);
}

nlopt_result set_ftol_rel(nlopt_opt opt, double tol) {
  static const auto fun =
      lookup<nlopt_result (*)(nlopt_opt, double)>("nlopt_set_ftol_rel");
  return fun(opt, tol);
}

nlopt_result set_maxeval(nlopt_opt opt, int maxeval) {
  static const auto fun =
      lookup<nlopt_result (*)(nlopt_opt, int)>("nlopt_set_maxeval");
  return fun(opt, maxeval);
}

nlopt_result optimize(nlopt_opt opt, double* x, double* opt_f) {
  static const auto fun =
      lookup<nlopt_result (*)(nlopt_opt, double*, double*)>("nlopt_optimize");
  return fun(opt, x, opt_f);
}

void destroy(nlopt_opt opt) {
  static const auto fun = lookup<void (*)(nlopt_opt)>("nlopt_destroy");
  fun(opt);
}

}  // namespace nlopt_api
}  // namespace tessaly

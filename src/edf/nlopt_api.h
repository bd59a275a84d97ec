// The six NLopt entry points the EDF fit uses. The package reaches them
// through the C callables that the nloptr package registers with R (the
// binding defines them, binding/nlopt_callables.cpp); NLopt's own symbols are
// never linked against, so the library carries no copy of NLopt.
#ifndef TESSALY_EDF_NLOPT_API_H
#define TESSALY_EDF_NLOPT_API_H

#include <nlopt.h>

namespace tessaly {
namespace nlopt_api {

nlopt_opt create(nlopt_algorithm algorithm, unsigned n);
nlopt_result set_min_objective(nlopt_opt opt, nlopt_func f, void* f_data);
nlopt_result set_ftol_rel(nlopt_opt opt, double tol);
nlopt_result set_maxeval(nlopt_opt opt, int maxeval);
nlopt_result optimize(nlopt_opt opt, double* x, double* opt_f);
void destroy(nlopt_opt opt);

}  // namespace nlopt_api
}  // namespace tessaly

#endif

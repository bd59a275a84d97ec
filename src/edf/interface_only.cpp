/*
 * Makes one edf_at evaluation and returns the part that deriv selects, so value and derivatives
 * share one formula.
 */
#include "edf/interface_only.h"

#include "edf/model.h"

double EDF_autocorr(const double& x, const double& A, const double& tau,
                    const double& bias_term, const int& deriv) {
  const edf_point f = edf_at(x, A, tau, bias_term);
  switch (deriv) {
    case 0: return f.value;
    case 1: return f.d_A;
    case 2: return f.d_tau;
    default: return 0.0;
  }
}

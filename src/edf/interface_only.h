// The EDF model as a function of the lag with a choice of derivative. It is
// part of the library's published interface; the fit itself evaluates the
// model through edf_at (edf/model.h).
#ifndef TESSALY_EDF_INTERFACE_ONLY_H
#define TESSALY_EDF_INTERFACE_ONLY_H

// deriv 0: A * exp(-x / tau) + bias_term, the model at lag x (in bins);
// deriv 1: its derivative with respect to A; deriv 2: with respect to tau;
// any other deriv: 0.
double EDF_autocorr(const double& x, const double& A, const double& tau,
                    const double& bias_term, const int& deriv);

#endif

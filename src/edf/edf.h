// The exponential decay function (EDF) of the lag and the bridge between
// NLopt's C objective signature and the record's objective.
#ifndef TESSALY_EDF_EDF_H
#define TESSALY_EDF_EDF_H

#ifdef TESSALY_TESTING
#include <functional>
#endif

// deriv 0: A * exp(-x / tau) + bias_term, the model at lag x (in bins);
// deriv 1: its derivative with respect to A; deriv 2: with respect to tau;
// any other deriv: 0.
double EDF_autocorr(const double& x, const double& A, const double& tau,
                    const double& bias_term, const int& deriv);

// NLopt objective: copies x into a sequence, asks
// neuron::bounded_MSE_EDF_autocorr for the value (and the gradient when NLopt
// wants one) with `data` pointing at the neuron, and copies the gradient back.
double nlopt_EDF_trampoline(unsigned n, const double* x, double* grad,
                            void* data);

#ifdef TESSALY_TESTING
namespace tessaly {
namespace testing {
// Test builds only (the harness defines TESSALY_TESTING): when set, it runs at
// the start of every evaluation of the EDF objective, so that a test can make
// the optimisation throw.
extern std::function<void()> edf_objective_hook;
}  // namespace testing
}  // namespace tessaly
#endif

#endif

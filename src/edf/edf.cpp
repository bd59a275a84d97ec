/*
 * Evaluates the decay model, or one of its partial derivatives chosen by deriv, and adapts NLopt's
 * raw-pointer callback to the vector-based objective of the neuron class.
 */
#include "edf/edf.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "record/neuron.h"

double EDF_autocorr(const double& x, const double& A, const double& tau,
                    const double& bias_term, const int& deriv) {
  switch (deriv) {
    case 0:
      return A * std::exp(-x / tau) + bias_term;
    case 1:
      return std::exp(-x / tau);
    // By the chain rule -x / tau has the derivative x / tau^2: x = 10, tau = 10, A = 0.1 gives 0.1
    // * 0.0368 = 0.00368.
    case 2:
      return (x / (tau * tau)) * (A * std::exp(-x / tau));
    default:
      return 0.0;
  }
}

double nlopt_EDF_trampoline(unsigned n, const double* x, double* grad,
                            void* data) {
  const std::vector<double> x_seq(x, x + n);
  if (grad != nullptr && n > 0) {
    std::vector<double> grad_seq(n, 0.0);
    const double value =
        neuron::bounded_MSE_EDF_autocorr(x_seq, grad_seq, data);
    // The objective always hands back two partial derivatives; never copy
    // more than it produced.
    std::copy_n(grad_seq.begin(), std::min<std::size_t>(n, grad_seq.size()),
                grad);
    return value;
  }
  std::vector<double> no_grad;
  return neuron::bounded_MSE_EDF_autocorr(x_seq, no_grad, data);
}

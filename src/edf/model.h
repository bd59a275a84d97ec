// The exponential decay function (EDF) of the lag, A * exp(-lag / tau) +
// bias_term with the lag and tau in bins, and its partial derivatives. Every
// evaluation of the model in the library goes through edf_at.
#ifndef TESSALY_EDF_MODEL_H
#define TESSALY_EDF_MODEL_H

#include <cmath>

struct edf_point {
  double value;  // A * exp(-lag / tau) + bias_term
  double d_A;    // exp(-lag / tau)
  double d_tau;  // (lag / tau^2) * (A * exp(-lag / tau))
};

inline edf_point edf_at(double lag, double A, double tau, double bias_term) {
  const double decay = std::exp(-lag / tau);
  return {A * decay + bias_term, decay, (lag / (tau * tau)) * (A * decay)};
}

#endif

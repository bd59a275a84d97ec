// Members of the record that belong to its published interface but that the
// analysis itself never calls: the EDF objective in NLopt's form over a
// neuron, and the simulation of one surrogate neuron as a record of its own
// (the analysis simulates surrogates as plain trial data, dg/estimate.cpp).
#include <algorithm>

#include "base/error.h"
#include "dg/simulation.h"
#include "edf/objective.h"
#include "record/neuron.h"

double neuron::bounded_MSE_EDF_autocorr(const std::vector<double>& x,
                                        std::vector<double>& grad, void* data) {
  const neuron& self = *static_cast<const neuron*>(data);
  const edf_problem problem{self.autocorr, self.bias_term,
                            self.edf_penalty_weight};
  if (grad.empty()) return edf_objective(problem, x[0], x[1], nullptr);
  double g[2];
  const double value = edf_objective(problem, x[0], x[1], g);
  grad.assign({g[0], g[1]});
  return value;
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

neuron neuron::dg_simulation(const int& n_trials, const bool& verbose,
                             const Eigen::MatrixXd& L,
                             boost::random::mt19937& rng) {
  if (verbose)
    progress_line("Running dichotomized Gaussian simulation of neuron ");
  if (L.rows() == 0)
    tessaly::stop("sigma_gauss must be computed before dg_simulation");
  const Eigen::MatrixXd spikes = dg_spike_trials(L, dg_threshold, n_trials, rng);
  neuron simulated(*this);
  simulated.sim = true;
  simulated.unit_time = "bin";
  simulated.t_per_bin = 1.0;
  simulated.load_trial_data(spikes);
  return simulated;
}

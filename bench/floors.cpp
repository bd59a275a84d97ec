// The floors of one surrogate's parts, timed on the library's own code:
// compiled by bench/floors.R together with the sources it needs (the
// kernel, the EDF fit and what they use), with R's flags, as the package is.
// [[Rcpp::depends(RcppEigen, BH, nloptr)]]
#include <RcppEigen.h>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/normal_distribution.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/error.cpp"
#include "base/report.cpp"
#include "binding/nlopt_callables.cpp"
#include "correlation/kernels.cpp"
#include "edf/fit.cpp"
#include "edf/objective.cpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Seconds per call of f: the median over `batches` batches of `reps` calls.
template <typename F>
double per_call(F&& f, int reps, int batches = 7) {
  std::vector<double> t;
  for (int b = 0; b < batches; ++b) {
    const auto start = clock_type::now();
    for (int i = 0; i < reps; ++i) f();
    const std::chrono::duration<double> d = clock_type::now() - start;
    t.push_back(d.count() / reps);
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

// Defeats dead-code elimination of a timed result.
volatile double sink;

}  // namespace

// One surrogate of `trials` trials from the lower factor L cut at
// `threshold`; seconds per part, each the median of repeated batches:
//   draw_s      one standard normal of the pipeline's stream (times bins x
//               trials for a surrogate's draws)
//   gemm_gflops the dense product L * Z (m x m times m x trials, 2 m^2 trials
//               flops) at the machine's speed
//   kernel_s    the lagged kernel on the surrogate's spikes
//   fit_s       the EDF fit of the surrogate's autocorrelation (starting
//               point and optimisation with a reused optimiser)
// [[Rcpp::export]]
Rcpp::NumericVector surrogate_floors(const Eigen::MatrixXd& L, double threshold,
                                     int trials, int lags, bool raw, double A0,
                                     double tau0, double ftol_rel,
                                     int maxeval) {
  const Eigen::Index m = L.rows();
  boost::random::mt19937 rng(1u);
  boost::random::normal_distribution<double> normal(0.0, 1.0);

  Eigen::MatrixXd Z(m, trials);
  const Eigen::Index count = Z.size();
  const int draw_reps = std::max<int>(1, static_cast<int>(2e6 / count));
  const double draws_s = per_call([&] {
    double* z = Z.data();
    for (Eigen::Index i = 0; i < count; ++i) z[i] = normal(rng);
  }, draw_reps);
  sink = Z(0, 0);

  Eigen::MatrixXd latent(m, trials);
  const double gemm_flops = 2.0 * m * m * trials;
  const int gemm_reps = std::max<int>(1, static_cast<int>(2e8 / gemm_flops));
  const double gemm_s =
      per_call([&] { latent.noalias() = L * Z; sink = latent(0, 0); }, gemm_reps);

  latent.noalias() = L.triangularView<Eigen::Lower>() * Z;
  spike_lists spikes;
  spikes.bins = static_cast<int>(m);
  spikes.offsets.push_back(0);
  for (Eigen::Index k = 0; k < trials; ++k) {
    for (Eigen::Index t = 0; t < m; ++t)
      if (!(latent(t, k) < threshold)) spikes.spikes.push_back(static_cast<int>(t));
    spikes.offsets.push_back(static_cast<int>(spikes.spikes.size()));
  }
  spike_autocorrelation_scratch scratch;
  Eigen::VectorXd autocorr;
  const int kernel_reps = 2000;
  const double kernel_s = per_call([&] {
    spike_autocorrelation(spikes, lags, raw, scratch, autocorr);
    sink = autocorr[0];
  }, kernel_reps);

  const double lambda = static_cast<double>(spikes.spikes.size()) / count;
  const edf_options options{A0, tau0, ftol_rel, maxeval};
  edf_fitter fitter(options);
  const double fit_s = per_call([&] {
    const edf_start start = edf_starting_point(autocorr, lambda, options);
    sink = fitter.fit(autocorr, start).A;
  }, std::max(1, kernel_reps / 4));

  return Rcpp::NumericVector::create(
      Rcpp::_["draw_s"] = draws_s / count, Rcpp::_["draws"] = count,
      Rcpp::_["gemm_gflops"] = gemm_flops / gemm_s / 1e9,
      Rcpp::_["kernel_s"] = kernel_s, Rcpp::_["fit_s"] = fit_s,
      Rcpp::_["spikes"] = static_cast<double>(spikes.spikes.size()));
}

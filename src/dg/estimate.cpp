#include "dg/estimate.h"

#include <boost/random/normal_distribution.hpp>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/report.h"
#include "correlation/autocorrelation.h"
#include "correlation/kernels.h"
#include "dg/factorisations.h"
#include "dg/positive_definite.h"
#include "dg/simulation.h"
#include "ingest/counts.h"

namespace {

// Largest, mean and smallest entry of x: -Inf, NaN and +Inf when x is
// empty, NaN when x holds one; the mean is accumulated in extended precision
// with a second corrective pass.
struct summary {
  double max;
  double mean;
  double min;
};

summary summarise(const Eigen::Ref<const Eigen::VectorXd>& x) {
  const Eigen::Index n = x.size();
  const double inf = std::numeric_limits<double>::infinity();
  summary out{-inf, 0.0, inf};
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      out.max = x[i];
      break;
    }
    if (i == 0 || x[i] > out.max) out.max = x[i];
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      out.min = x[i];
      break;
    }
    if (i == 0 || x[i] < out.min) out.min = x[i];
  }
  long double s = 0.0L;
  for (Eigen::Index i = 0; i < n; ++i) s += x[i];
  s /= n;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0.0L;
    for (Eigen::Index i = 0; i < n; ++i) t += x[i] - s;
    s += t / n;
  }
  out.mean = static_cast<double>(s);
  return out;
}

// S(i, j) = sigma[|i - j|].
Eigen::MatrixXd symmetric_toeplitz(const std::vector<double>& sigma) {
  const Eigen::Index m = static_cast<Eigen::Index>(sigma.size());
  Eigen::MatrixXd S(m, m);
  for (Eigen::Index j = 0; j < m; ++j)
    for (Eigen::Index k = 0; k < m; ++k)
      S(k, j) = sigma[static_cast<std::size_t>(k < j ? j - k : k - j)];
  return S;
}

// A surrogate is analysed in its own unit, bins of one time unit each.
const tessaly::units kSurrogateUnits("bin", 1.0);

// Fits the EDF to one surrogate's autocorrelation and writes its row of
// summaries into row r of `result`.
void summarise_surrogate(const rate_statistics& rates,
                         const Eigen::VectorXd& autocorr,
                         const surrogate_settings& settings, edf_fitter& fitter,
                         Eigen::MatrixXd& result, int r) {
  const edf_start start = edf_starting_point(
      autocorr, kSurrogateUnits.per_bin(rates.lambda), settings.edf);
  const edf_fit& fit = fitter.fit(autocorr, start);
  const std::string warning = edf_fit_warning(
      fit, settings.id_num, settings.recording_name, settings.edf);
  if (!warning.empty()) tessaly::warn(warning);

  const Eigen::Index k = fit.curve.size();
  const summary tail = summarise(fit.curve.tail(k > 0 ? k - 1 : 0));
  result(r, col_lambda) = rates.lambda;
  result(r, col_lambda_bin) = rates.lambda_bin;
  result(r, col_A) = fit.A;
  result(r, col_tau) =
      settings.units.to_time(kSurrogateUnits.to_time(fit.tau_bins));
  result(r, col_bias_term) = start.bias_term;
  result(r, col_edf_lag0) =
      k > 0 ? fit.curve[0] : std::numeric_limits<double>::quiet_NaN();
  result(r, col_edf_max) = tail.max;
  result(r, col_edf_mean) = tail.mean;
  result(r, col_edf_min) = tail.min;
}

// Analyses one surrogate's trials (bins x trials of 0 and 1) like real data.
void surrogate_row(const Eigen::MatrixXd& spikes,
                   const surrogate_settings& settings, edf_fitter& fitter,
                   Eigen::MatrixXd& result, int r) {
  const rate_statistics rates = rates_of(spikes, kSurrogateUnits);
  const autocorrelation_result ac = autocorrelation(
      spikes, kSurrogateUnits,
      {settings.bin_count_action, settings.max_lag_bins, settings.raw},
      {rates.lambda_bin, rates.lambda_sd});
  summarise_surrogate(rates, ac.autocorr, settings, fitter, result, r);
}

// Writes the lower triangle of the symmetric Toeplitz matrix of sigma with
// `diagonal` on its diagonal into M (m x m); the upper triangle is left as it
// is.
void lower_toeplitz(const std::vector<double>& sigma, double diagonal,
                    Eigen::MatrixXd& M) {
  const Eigen::Index m = M.rows();
  for (Eigen::Index j = 0; j < m; ++j) {
    M(j, j) = diagonal;
    for (Eigen::Index k = j + 1; k < m; ++k)
      M(k, j) = sigma[static_cast<std::size_t>(k - j)];
  }
}

// dg_spike_trials for a lower-triangular factor, the one the pipeline makes:
// the same draws in the same order (trial after trial, bin after bin), the
// latent values formed as L * z with the triangular product (half the work
// of the dense one), straight into the bins x trials layout of the trial
// data. The product is the one that
//   latent.noalias() = L.triangularView<Eigen::Lower>() * draws
// evaluates (a zeroed result, then Eigen's triangular kernel with the
// blocking it would choose for these sizes), so every sum is formed in the
// same order; only its work space, which Eigen would allocate and free at
// every product (most of a megabyte for 500 bins of 100 trials), is kept
// from one surrogate to the next.
class lower_latent_trials {
 public:
  lower_latent_trials(const Eigen::MatrixXd& L, Eigen::Index trials)
      : L_(L),
        draws_(L.rows(), trials),
        latent_(L.rows(), trials),
        blocking_(L.rows(), trials, L.rows(), 1, false) {
    blocking_.allocateAll();
  }

  // One surrogate's latent values, bins x trials, from the next draws of rng.
  const Eigen::MatrixXd& draw(boost::random::mt19937& rng) {
    boost::random::normal_distribution<double> standard_normal(0.0, 1.0);
    double* z = draws_.data();
    const Eigen::Index count = draws_.size();
    for (Eigen::Index i = 0; i < count; ++i) z[i] = standard_normal(rng);
    latent_.setZero();
    if (latent_.size() == 0) return latent_;
    Eigen::internal::product_triangular_matrix_matrix<
        double, Eigen::Index, Eigen::Lower, true, Eigen::ColMajor, false,
        Eigen::ColMajor, false, Eigen::ColMajor, 1>::
        run(L_.rows(), draws_.cols(), L_.cols(), L_.data(), L_.outerStride(),
            draws_.data(), draws_.outerStride(), latent_.data(),
            latent_.innerStride(), latent_.outerStride(), 1.0, blocking_);
    return latent_;
  }

  Eigen::MatrixXd& latent() { return latent_; }

 private:
  using blocking = Eigen::internal::gemm_blocking_space<
      Eigen::ColMajor, double, double, Eigen::Dynamic, Eigen::Dynamic,
      Eigen::Dynamic, 4>;
  const Eigen::MatrixXd& L_;
  Eigen::MatrixXd draws_;
  Eigen::MatrixXd latent_;
  blocking blocking_;
};

// The latent values cut at the threshold: 1 where a value is at or above it
// (NaN, failing the test, too), as 0/1 trial data.
void cut_to_spikes(Eigen::MatrixXd& latent, double threshold) {
  double* v = latent.data();
  for (Eigen::Index i = 0; i < latent.size(); ++i)
    v[i] = v[i] < threshold ? 0.0 : 1.0;
}

// The same cut, recorded as the spikes of each trial (bins in ascending
// order). The store is unconditional and only the count depends on the test,
// so the loop has no branch to mispredict on random spikes.
void cut_to_spike_lists(const Eigen::MatrixXd& latent, double threshold,
                        spike_lists& out) {
  const int bins = static_cast<int>(latent.rows());
  const int trials = static_cast<int>(latent.cols());
  out.bins = bins;
  out.spikes.resize(static_cast<std::size_t>(latent.size()));
  out.offsets.resize(static_cast<std::size_t>(trials) + 1);
  int* spikes = out.spikes.data();
  int count = 0;
  out.offsets[0] = 0;
  for (int k = 0; k < trials; ++k) {
    const double* v = latent.data() + static_cast<Eigen::Index>(k) * bins;
    for (int t = 0; t < bins; ++t) {
      spikes[count] = t;
      count += !(v[t] < threshold);
    }
    out.offsets[static_cast<std::size_t>(k) + 1] = count;
  }
}

// Whether a surrogate's analysis can take the spike-list path: a lag window
// the autocorrelation accepts with at least the two lags a fit needs, trials
// to average over, and a known action. Anything else goes through the
// general path, which raises the analysis's own errors.
bool spike_list_path(const surrogate_settings& settings, Eigen::Index bins) {
  if (settings.n_trials < 1 || settings.max_lag_bins < 2 ||
      settings.max_lag_bins > bins)
    return false;
  const std::string& a = settings.bin_count_action;
  return a == "sum" || a == "boolean" || a == "mean";
}

}  // namespace

// The repair's iteration ends at the nearest correlation matrix. When C, the
// Toeplitz matrix of sigma_gauss with a unit diagonal, is itself a
// correlation matrix whose eigenvalues all lie above the iteration's
// threshold eig_tol * (largest eigenvalue), that nearest matrix is C: every
// projection keeps all eigenpairs, and the final floor (posd_tol < eig_tol)
// has nothing to lift. This is decided without an eigen decomposition:
// every eigenvalue of C is at most its largest absolute row sum b, so a
// Cholesky factorisation of C - delta I that succeeds with
//   delta = eig_tol * b + 2 * gamma(m + 1) * m * (1 + eig_tol) * b
// proves that the smallest eigenvalue exceeds eig_tol * b >= eig_tol *
// (largest). The second term covers the rounding of the factorisation: a
// successful one is exact for a matrix within gamma(m + 1) * m * ||A||_2 of
// A (gamma(k) = k u / (1 - k u), u the unit roundoff). C's own factor is then
// the result. Only one m x m matrix is alive, and both factorisations check
// for interrupts.
bool unit_diagonal_factor(const std::vector<double>& sigma,
                          Eigen::MatrixXd& L) {
  const Eigen::Index m = static_cast<Eigen::Index>(sigma.size());
  if (m == 0) return false;
  // Largest absolute row sum of C: the middle row's for a Toeplitz matrix,
  // found as the largest over all rows by prefix sums of |sigma|.
  std::vector<double> prefix(static_cast<std::size_t>(m) + 1, 0.0);
  for (Eigen::Index k = 1; k < m; ++k)
    prefix[static_cast<std::size_t>(k) + 1] =
        prefix[static_cast<std::size_t>(k)] +
        std::abs(sigma[static_cast<std::size_t>(k)]);
  double bound = 0.0;
  for (Eigen::Index i = 0; i < m; ++i) {
    // Row i: lags 1..i to the left and 1..m-1-i to the right.
    const double row = 1.0 + prefix[static_cast<std::size_t>(i) + 1] +
                       prefix[static_cast<std::size_t>(m - i)];
    if (row > bound) bound = row;
  }
  if (!std::isfinite(bound)) return false;  // NaN or infinite entries
  const double u = std::numeric_limits<double>::epsilon() / 2.0;
  const double n1u = static_cast<double>(m + 1) * u;
  if (!(n1u < 0.5)) return false;
  const double gamma = n1u / (1.0 - n1u);
  const double eig_tol = latent_repair::eig_tol;
  const double delta = eig_tol * bound +
                       2.0 * gamma * static_cast<double>(m) *
                           (1.0 + eig_tol) * bound;

  L.resize(m, m);
  lower_toeplitz(sigma, 1.0 - delta, L);
  if (!cholesky_lower(L)) {
    L.resize(0, 0);
    return false;
  }
  lower_toeplitz(sigma, 1.0, L);
  if (!cholesky_lower(L)) {
    L.resize(0, 0);
    return false;
  }
  L.triangularView<Eigen::StrictlyUpper>().setZero();
  return true;
}

namespace {

// Replaces P by its lower Cholesky factor, zeros above the diagonal.
void cholesky_in_place(Eigen::MatrixXd& P) {
  if (!cholesky_lower(P)) {
    tessaly::stop(
        "estimate_autocorr_params(): the Cholesky factorisation of the "
        "repaired latent correlation matrix failed");
  }
  P.triangularView<Eigen::StrictlyUpper>().setZero();
}

}  // namespace

Eigen::MatrixXd latent_cholesky_factor(const Eigen::MatrixXd& P) {
  Eigen::MatrixXd L = P;
  cholesky_in_place(L);
  return L;
}

// The Toeplitz matrix is built, repaired and factorised in one m x m
// storage, so the repair's two working matrices are the only others.
Eigen::MatrixXd latent_factor(const std::vector<double>& sigma_gauss) {
  Eigen::MatrixXd L;
  if (unit_diagonal_factor(sigma_gauss, L)) return L;
  L = symmetric_toeplitz(sigma_gauss);
  make_positive_definite_in_place(
      L, true, true, true, latent_repair::use_dykstra,
      latent_repair::max_iter, latent_repair::eig_tol,
      latent_repair::conv_tol, latent_repair::posd_tol);
  cholesky_in_place(L);
  return L;
}

Eigen::MatrixXd surrogate_rows(int n_sims, const Eigen::MatrixXd& L,
                               double threshold,
                               const surrogate_settings& settings,
                               boost::random::mt19937& rng) {
  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(n_sims, n_surrogate_columns);
  // Everything a surrogate needs, made once and reused by every surrogate:
  // draws and latent values (bins x trials) with the product's work space,
  // spike lists, the kernel's scratch, the autocorrelation and the fit's
  // optimiser.
  lower_latent_trials sampler(L, settings.n_trials);
  Eigen::MatrixXd& latent = sampler.latent();
  edf_fitter fitter(settings.edf);
  const bool by_spikes = spike_list_path(settings, L.rows());
  spike_lists trials;
  spike_autocorrelation_scratch scratch;
  Eigen::VectorXd autocorr;
  // The record a surrogate is analysed as is always in bins of one time
  // unit, rate statistics included.
  const double cells = static_cast<double>(latent.size());
  for (int r = 0; r < n_sims; ++r) {
    // Between surrogates, never inside the numerical work.
    tessaly::check_interrupt();
    sampler.draw(rng);
    if (!by_spikes) {
      cut_to_spikes(latent, threshold);
      surrogate_row(latent, settings, fitter, result, r);
      continue;
    }
    cut_to_spike_lists(latent, threshold, trials);
    // rates_of on 0/1 data: the sum and the sum of squares are both the
    // spike count, exact in any order.
    const double spikes = static_cast<double>(trials.offsets.back());
    rate_statistics rates;
    rates.lambda = spikes / cells;
    rates.lambda_bin = kSurrogateUnits.per_bin(rates.lambda);
    rates.lambda_sd = std::sqrt(spikes / cells - rates.lambda * rates.lambda);
    spike_autocorrelation(trials, settings.max_lag_bins, settings.raw, scratch,
                          autocorr);
    // The smoothing window of one-bin bins is one lag: each lag after 0
    // becomes its own mean, 0.0 + x over 1, which is x.
    for (Eigen::Index i = 1; i < autocorr.size(); ++i)
      autocorr[i] = (0.0 + autocorr[i]) / 1.0;
    summarise_surrogate(rates, autocorr, settings, fitter, result, r);
  }
  return result;
}

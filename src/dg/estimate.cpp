#include "dg/estimate.h"

#include <boost/random/normal_distribution.hpp>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/report.h"
#include "correlation/autocorrelation.h"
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

// Analyses one surrogate's trials like real data and summarises the fit.
Eigen::RowVectorXd surrogate_row(const Eigen::MatrixXd& spikes,
                                 const surrogate_settings& settings) {
  const rate_statistics rates = rates_of(spikes, kSurrogateUnits);
  const autocorrelation_result ac = autocorrelation(
      spikes, kSurrogateUnits,
      {settings.bin_count_action, settings.max_lag_bins, settings.raw},
      {rates.lambda_bin, rates.lambda_sd});
  const edf_start start = edf_starting_point(
      ac.autocorr, kSurrogateUnits.per_bin(rates.lambda), settings.edf);
  const edf_fit fit = fit_edf(ac.autocorr, start, settings.edf);
  const std::string warning = edf_fit_warning(
      fit, settings.id_num, settings.recording_name, settings.edf);
  if (!warning.empty()) tessaly::warn(warning);

  const Eigen::Index k = fit.curve.size();
  const summary tail = summarise(fit.curve.tail(k > 0 ? k - 1 : 0));
  Eigen::RowVectorXd row(n_surrogate_columns);
  row[col_lambda] = rates.lambda;
  row[col_lambda_bin] = rates.lambda_bin;
  row[col_A] = fit.A;
  row[col_tau] =
      settings.units.to_time(kSurrogateUnits.to_time(fit.tau_bins));
  row[col_bias_term] = start.bias_term;
  row[col_edf_lag0] =
      k > 0 ? fit.curve[0] : std::numeric_limits<double>::quiet_NaN();
  row[col_edf_max] = tail.max;
  row[col_edf_mean] = tail.mean;
  row[col_edf_min] = tail.min;
  return row;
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
// of the dense one) and cut at the threshold, straight into the bins x
// trials layout of the trial data. `draws` and `spikes` are the caller's
// bins x trials scratch.
void lower_spike_trials(const Eigen::MatrixXd& L, double threshold,
                        boost::random::mt19937& rng, Eigen::MatrixXd& draws,
                        Eigen::MatrixXd& spikes) {
  boost::random::normal_distribution<double> standard_normal(0.0, 1.0);
  for (Eigen::Index i = 0; i < draws.cols(); ++i)
    for (Eigen::Index j = 0; j < draws.rows(); ++j)
      draws(j, i) = standard_normal(rng);
  spikes.noalias() = L.triangularView<Eigen::Lower>() * draws;
  for (Eigen::Index i = 0; i < spikes.size(); ++i)
    spikes.data()[i] = spikes.data()[i] < threshold ? 0.0 : 1.0;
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
  // One surrogate's draws and spikes, bins x trials, reused by every surrogate.
  Eigen::MatrixXd draws(L.rows(), settings.n_trials);
  Eigen::MatrixXd spikes(L.rows(), settings.n_trials);
  for (int r = 0; r < n_sims; ++r) {
    // Between surrogates, never inside the numerical work.
    tessaly::check_interrupt();
    lower_spike_trials(L, threshold, rng, draws, spikes);
    result.row(r) = surrogate_row(spikes, settings);
  }
  return result;
}

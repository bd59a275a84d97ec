#include "dg/estimate.h"

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/report.h"
#include "correlation/autocorrelation.h"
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

}  // namespace

Eigen::MatrixXd latent_cholesky_factor(const Eigen::MatrixXd& P) {
  const Eigen::LLT<Eigen::MatrixXd> llt(P);
  if (llt.info() != Eigen::Success) {
    tessaly::stop(
        "estimate_autocorr_params(): the Cholesky factorisation of the "
        "repaired latent correlation matrix failed");
  }
  return llt.matrixL();
}

Eigen::MatrixXd latent_factor(const std::vector<double>& sigma_gauss) {
  const Eigen::MatrixXd P = makePositiveDefinite(
      symmetric_toeplitz(sigma_gauss), true, true, true,
      latent_repair::use_dykstra, latent_repair::max_iter,
      latent_repair::eig_tol, latent_repair::conv_tol,
      latent_repair::posd_tol);
  return latent_cholesky_factor(P);
}

Eigen::MatrixXd surrogate_rows(int n_sims, const Eigen::MatrixXd& L,
                               double threshold,
                               const surrogate_settings& settings,
                               boost::random::mt19937& rng) {
  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(n_sims, n_surrogate_columns);
  for (int r = 0; r < n_sims; ++r) {
    // Between surrogates, never inside the numerical work.
    tessaly::check_interrupt();
    const Eigen::MatrixXd spikes =
        dg_spike_trials(L, threshold, settings.n_trials, rng);
    result.row(r) = surrogate_row(spikes, settings);
  }
  return result;
}

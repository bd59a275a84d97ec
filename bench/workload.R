# One named benchmark workload, run in a fresh R process so that its peak
# memory is its own. Prints one line of results as name=value pairs.
#   Rscript bench/workload.R <small|medium|large>
suppressMessages(library(tessaly))

workloads <- list(
  small  = list(bins = 50L,   lags = 25L,  trials = 20L,  n_sims = 500L),
  medium = list(bins = 200L,  lags = 100L, trials = 50L,  n_sims = 50L),
  large  = list(bins = 1000L, lags = 500L, trials = 100L, n_sims = 5L),
  # Long lag windows (m = lags): only the whole estimation is timed.
  long2000 = list(bins = 2000L, lags = 2000L, trials = 20L, n_sims = 100L),
  long4000 = list(bins = 4000L, lags = 4000L, trials = 20L, n_sims = 100L),
  # A long cross-correlation window: only compute_crosscorrelation_R is timed.
  cross1000 = list(bins = 2000L, lags = 1000L, trials = 20L, n_sims = 0L)
)
name <- commandArgs(trailingOnly = TRUE)[1]
w <- workloads[[name]]
if (is.null(w)) stop("unknown workload: ", name)

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(bench_dir, "common.R"))

counts <- simulate_counts(w$bins, w$trials, 1)
if (name == "cross1000") {
  a <- new_neuron(1L, counts)
  b <- new_neuron(2L, simulate_counts(w$bins, w$trials, 2))
  t_cross <- elapsed(function() a$compute_crosscorrelation_R(b, "sum", w$lags, TRUE, FALSE),
                     batches = 3L)
  cat(sprintf("workload=%s bins=%d lags=%d trials=%d crosscorr_s=%.3f peak_mb=%.1f\n",
              name, w$bins, w$lags, w$trials, t_cross, peak_mb()))
  quit(save = "no")
}
if (startsWith(name, "long")) {
  # The whole analysis as a user runs it: fit, DG parameters, repair and
  # n_sims surrogates, once (seconds), and the process's peak memory.
  n <- new_neuron(1L, counts)
  ac <- { n$compute_autocorrelation("sum", w$lags, TRUE); n$fetch_autocorr_R() }
  A0 <- max(ac[2] - n$fetch_lambda()[["lambda_bin"]]^2, 1e-4)
  n <- new_neuron(1L, counts)
  t_est <- elapsed(function() n$estimate_autocorr_params(
    w$trials, w$n_sims, w$lags, "sum", A0, 5, 1e-7, 500L, TRUE, FALSE, 1L),
    batches = 1L)
  cat(sprintf(paste0("workload=%s bins=%d lags=%d trials=%d n_sims=%d ",
                     "estimate_s=%.2f peak_mb=%.1f\n"),
              name, w$bins, w$lags, w$trials, w$n_sims, t_est, peak_mb()))
  quit(save = "no")
}
counts2 <- simulate_counts(w$bins, w$trials, 2)
a <- new_neuron(1L, counts)
b <- new_neuron(2L, counts2)
reps <- c(small = 500L, medium = 20L, large = 3L)[[name]]

t_autocorr <- elapsed(function() a$compute_autocorrelation("sum", w$lags, TRUE), reps)
t_cross <- elapsed(function() a$compute_crosscorrelation_R(b, "sum", w$lags, TRUE, FALSE),
                   reps)

# Starting values: amplitude from the first lag's excess, a decay of 5 bins.
ac <- a$fetch_autocorr_R()
lambda_bin <- a$fetch_lambda()[["lambda_bin"]]
A0 <- max(ac[2] - lambda_bin^2, 1e-4)
tau0 <- 5

fresh <- NULL
t_setup <- elapsed(function() {
  fresh <<- new_neuron(3L, counts)
  fresh$estimate_autocorr_params(w$trials, 0L, w$lags, "sum", A0, tau0, 1e-7,
                                 500L, TRUE, FALSE, 1L)
}, min(reps, 20L))
sigma <- fresh$fetch_sigma_gauss_R()  # the last fitted neuron
t_repair <- elapsed(function() {
  P <- tessaly:::makePositiveDefinite_test(stats::toeplitz(sigma), TRUE, TRUE, TRUE)
  chol(P)
}, min(reps, 20L))
# Per surrogate: calls with many surrogates (about a second of work) and
# calls with none, each the median of 5 batches; the calls reuse the stored
# fit, so the difference is the surrogates' own time.
n_per <- c(small = 5000L, medium = 2000L, large = 100L)[[name]]
t_all <- elapsed(function() fresh$estimate_autocorr_params(
  w$trials, n_per, w$lags, "sum", A0, tau0, 1e-7, 500L, TRUE, FALSE, 1L))
t_base <- elapsed(function() fresh$estimate_autocorr_params(
  w$trials, 0L, w$lags, "sum", A0, tau0, 1e-7, 500L, TRUE, FALSE, 1L),
  min(reps, 20L))

cat(sprintf(paste0(
  "workload=%s bins=%d lags=%d trials=%d n_sims=%d ",
  "autocorr_s=%.5f crosscorr_s=%.5f fit_dg_repair_s=%.4f repair_chol_s=%.4f ",
  "per_surrogate_s=%.5f peak_mb=%.1f\n"),
  name, w$bins, w$lags, w$trials, w$n_sims, t_autocorr, t_cross, t_setup,
  t_repair, max(t_all - t_base, 0) / n_per, peak_mb()))

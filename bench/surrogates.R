# Benchmarks of the dichotomized Gaussian surrogates, run in a fresh R
# process so that the peak memory is the workload's own. Prints name=value
# lines.
#   Rscript bench/surrogates.R
suppressMessages(library(tessaly))

# Resets the peak (Linux: writing 5 to clear_refs resets VmHWM), so that a
# step's peak is its own.
reset_peak <- function() {
  gc()
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
}
peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}
elapsed <- function(f, reps = 1L) {
  system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps
}

# A neuron at 1 ms bins: 20 spikes per second, a timescale of 50 bins, a
# third of the variance of its bins in the decaying part.
p <- 0.02
A <- 0.3 * p * (1 - p)
tau <- 50

# One long trial: 5,000 bins (an n x n latent matrix would be 191 MiB).
n_long <- 5000L
t_rho <- elapsed(function() {
  rho_long <<- dg_latent_correlation(p, A * exp(-seq_len(n_long - 1L) / tau))
}, 3L)
reset_peak()
base_mb <- peak_mb()
t_trial <- elapsed(function() {
  x_long <<- simulate_dg_counts(p, rho_long, n_long, 1L, seed = 1)
}, 20L)
emb <- attr(x_long, "embedding")
trial_peak <- peak_mb()
cat(sprintf(paste0("workload=long_trial bins=%d latent_correlation_s=%.4f ",
                   "trial_s=%.5f method=%s embedding=%d peak_mb=%.1f ",
                   "trial_peak_over_start_mb=%.1f\n"),
            n_long, t_rho, t_trial, emb$method, emb$size, trial_peak,
            trial_peak - base_mb))

# The surrogate check of a neuron of 100 trials x 2,000 bins: 200
# surrogates. `analyse` is a fast estimator (ratio of the lag-1 and lag-4
# autocovariances); a constant in its place leaves the simulation's cost.
n_bins <- 2000L
n_trials <- 100L
model <- list(p = p, A = A, tau = tau)
ratio_tau <- function(x) {
  n <- nrow(x)
  x <- x - mean(x)
  c1 <- sum(x[-1, ] * x[-n, ]) / (n - 1)
  c4 <- sum(x[-(1:4), ] * x[-((n - 3):n), ]) / (n - 4)
  3 / log(c1 / c4)
}
t_analyse <- elapsed(function() ratio_tau(x_long[[1]][1:2000, rep(1, 100)]), 20L)
t_sim <- elapsed(function() {
  surrogate_check(model, n_bins, n_trials, function(x) 1, n_sims = 200L, seed = 1)
})
t_check <- elapsed(function() {
  chk <<- surrogate_check(model, n_bins, n_trials, ratio_tau, n_sims = 200L, seed = 1)
})
cat(sprintf(paste0("workload=surrogate_check bins=%d trials=%d n_sims=200 ",
                   "simulation_s=%.2f check_s=%.2f analyse_per_call_s=%.4f ",
                   "embedding=%d failed=%d peak_mb=%.1f\n"),
            n_bins, n_trials, t_sim, t_check, t_analyse, chk$embedding$size,
            chk$n_failed, peak_mb()))

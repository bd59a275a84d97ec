# The latent factor's two paths at long lag windows, each workload in a fresh
# R process. Prints one line of name=value pairs.
#   Rscript bench/repair.R <repair2000|repair4000|factor2000|factor4000>
# repairM: the positive-definite repair of an m x m latent correlation matrix
#   that is not positive definite (so the iteration runs), through the test
#   routine, then R's chol() of the result as a check; factorM: the latent
#   factor of a fitted neuron with a lag window of m bins, whose unit-diagonal
#   Toeplitz matrix is factorised directly (estimate_autocorr_params, no
#   surrogates).
suppressMessages(library(tessaly))
name <- commandArgs(trailingOnly = TRUE)[1]
m <- as.integer(sub("^[a-z]+", "", name))

# Peak (VmHWM) and current (VmRSS) resident memory of this process, in MB.
status_mb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), status, value = TRUE))) / 1024
}
peak_mb <- function() status_mb("VmHWM")
matrix_mb <- m^2 * 8 / 2^20

if (startsWith(name, "repair")) {
  # Correlations of a damped oscillation with a tiny diagonal: indefinite,
  # and the iteration needs several projections.
  k <- seq_len(m - 1)
  x <- stats::toeplitz(c(1e-3, 0.95^k * cos(k / 3)))
  invisible(gc())
  before <- status_mb("VmRSS")
  t <- system.time(p <- tessaly:::makePositiveDefinite_test(x, TRUE, TRUE, TRUE))[["elapsed"]]
  ok <- !inherits(try(chol(p), silent = TRUE), "try-error")
  cat(sprintf("workload=%s m=%d repair_s=%.2f positive_definite=%s nxn_matrix_mb=%.1f rss_before_mb=%.1f peak_mb=%.1f peak_growth_matrices=%.2f\n",
              name, m, t, ok, matrix_mb, before, peak_mb(), (peak_mb() - before) / matrix_mb))
} else {
  # Spike indicators whose probability drifts slowly (as in workload.R).
  set.seed(1)
  trials <- 20L
  bins <- m + 100L
  counts <- sapply(seq_len(trials), function(i) {
    latent <- stats::filter(stats::rnorm(bins), 0.9, method = "recursive")
    stats::rbinom(bins, 1, stats::plogis(-2.5 + 0.5 * as.numeric(latent)))
  })
  n <- new(neuron, 3L, "bench", "", "", "", "", "", "", FALSE, "bin", "Hz",
           "spike", 1, 1000)
  n$load_trial_data_R(counts)
  invisible(gc())
  before <- status_mb("VmRSS")
  t <- system.time(n$estimate_autocorr_params(trials, 0L, m, "sum", 0.02, 5,
                                              1e-7, 500L, TRUE, FALSE, 1L))[["elapsed"]]
  cat(sprintf("workload=%s m=%d estimate_s=%.2f nxn_matrix_mb=%.1f rss_before_mb=%.1f peak_mb=%.1f peak_growth_matrices=%.2f\n",
              name, m, t, matrix_mb, before, peak_mb(), (peak_mb() - before) / matrix_mb))
}

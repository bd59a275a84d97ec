# The validation behind the validation vignette: simulated neurons with
# known timescales, analysed with the package's defaults (and, for
# comparison, the compiled pipeline's fit, a reference estimator and the
# bound on the variance of log tau). Too slow for R CMD check, so it runs here
# and saves its tables; the vignette computes its figures from the file with
# package code.
#
#   Rscript tools/validation.R             (3 workers; TESSALY_WORKERS=n to change)
#
# Writes inst/extdata/validation_results.rds.
library(tessaly)
`%||%` <- function(a, b) if (is.null(a)) b else a
workers <- as.integer(Sys.getenv("TESSALY_WORKERS", "3"))
future::plan(future::multisession, workers = workers)
started <- Sys.time()

# The grid: true timescales, rates, trial lengths, trial counts and bin
# widths crossed, `replicates` neurons (seeds) per combination.
grid <- list(tau = c(10, 30, 100, 300), rate = c(2, 10, 40),
             trial_length = c(500, 1000, 2000, 5000), trials = c(20, 100, 400),
             t_per_bin = c(1, 5, 20))
replicates <- as.integer(Sys.getenv("TESSALY_REPLICATES", "1"))
v <- do.call(rbind, lapply(seq_len(replicates), function(r) {
  message(sprintf("grid, replicate %d of %d", r, replicates))
  cbind(replicate = r,
        do.call(validate_timescales, c(grid, list(seed = 20001L + (r - 1L) * 10000L, native = TRUE,
                                                  reference = TRUE))))
}))

# The efficiency set: stationary neurons with many seeds per combination
# of settings, so that the variance of log tau, and with it the efficiency
# against the bound, is measured per bin width to within about 10 % (a
# cell of n neurons gives it to about sqrt(2 / n): 200 neurons a cell, two
# timescales of 100 seeds); the grid's single neuron per combination gives
# it to about 30 %. efficiency_summary() gives each efficiency its
# bootstrap interval over the cell's neurons. The timescales span 2.5 to
# 150 bins: a decay within the first bin or two is not resolved by the
# binned counts, and the normal approximation behind the bound does not
# hold there. 25 trials of 2 s at 40 spikes/s give about 2,000 spikes, 200
# trials about 16,000.
message("efficiency set")
eff_seeds <- as.integer(Sys.getenv("TESSALY_EFFICIENCY_SEEDS", "100"))
efficiency <- validate_timescales(tau = c(50, 150), rate = 40,
                                  trials = rep(c(25, 200), each = eff_seeds),
                                  trial_length = 2000, t_per_bin = c(1, 5, 20),
                                  seed = 40001L, reference = TRUE)

# A published setting: OU timescale 20 ms, 500 trials of 1 s, 40 Hz, 5 ms
# bins; ten neurons.
message("published setting")
abc <- do.call(rbind, lapply(1:10, function(s) {
  validate_timescales(tau = 20, rate = 40, trials = 500, trial_length = 1000,
                      t_per_bin = 5, seed = 500L + s, native = TRUE)
}))

# Two timescales (5 and 80 ms, equal weight) beside single-timescale
# neurons (80 ms) of the same size, 40 Hz, 1 ms bins, with the model check
# and the model choice on 100 surrogates: 100 trials of 2 s, and 400.
message("two timescales")
checked <- tessaly_control(n_sims = 100)
n_two <- c("100" = 20L, "400" = 10L)
two <- do.call(rbind, lapply(c(100L, 400L), function(trials) {
  # repeated combinations: one neuron (seed) each, run in parallel
  same <- rep(trials, n_two[[as.character(trials)]])
  both <- validate_timescales(tau = 5, tau2 = 80, rate = 40, trials = same, trial_length = 2000,
                              t_per_bin = 1, seed = 700L + trials, control = checked)
  one <- validate_timescales(tau = 80, rate = 40, trials = same, trial_length = 2000,
                             t_per_bin = 1, seed = 1700L + trials, control = checked)
  for (col in setdiff(names(both), names(one))) one[[col]] <- NA_real_
  rbind(cbind(truth = "two timescales", both), cbind(truth = "one timescale", one[names(both)]))
}))

# The previous version's figures on the same grid, when its table is given
# (TESSALY_PREVIOUS: an .rds of validate_timescales() run by that version
# with the same grid and seed).
previous <- NULL
if (nzchar(Sys.getenv("TESSALY_PREVIOUS"))) {
  p <- readRDS(Sys.getenv("TESSALY_PREVIOUS"))
  if (is.null(p$width)) p$width <- (p$tau_upper - p$tau_lower) / p$true_tau
  previous <- list(version = attr(p, "version") %||% "previous",
                   summary = validation_summary(p))
}

future::plan(future::sequential)
out <- list(grid = v, abc = abc, two = two, efficiency = efficiency, previous = previous,
            replicates = replicates,
            package_version = as.character(utils::packageVersion("tessaly")),
            workers = workers,
            minutes = as.numeric(difftime(Sys.time(), started, units = "mins")))
saveRDS(out, file.path("inst", "extdata", "validation_results.rds"), compress = "xz")
message(sprintf("%d neurons in %.1f minutes", nrow(v) + nrow(abc) + nrow(two) + nrow(efficiency), out$minutes))
print(validation_summary(v))
print(efficiency_summary(v), digits = 3)
print(efficiency_summary(efficiency), digits = 3)
# the paired comparisons with the reference and their Monte Carlo intervals
print(precision_comparison(v), digits = 3)
print(precision_comparison(efficiency, by_bin = TRUE), digits = 3)
print(two_timescale_summary(two))

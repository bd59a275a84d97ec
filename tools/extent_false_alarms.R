# How often the checks of the trials' extents (`silent_starts`,
# `silent_ends`) are raised on simulated neurons whose trials are stated
# correctly: stationary ones and the confounds of simulate_recording(), over
# rates, trial lengths, timescales and numbers of trials, each checked with
# the trials' length stated and with the spikes setting it. Run from the
# repository root with the package installed in .lib:
#   Rscript tools/extent_false_alarms.R [neurons per condition] [workers]
.libPaths(c(".lib", .libPaths()))
library(tessaly)
args <- commandArgs(trailingOnly = TRUE)
per_condition <- if (length(args) >= 1) as.integer(args[1]) else 150L
workers <- if (length(args) >= 2) as.integer(args[2]) else 3L

conditions <- c("stationary", "gain", "drift", "locked", "bursts", "refractory", "ramp")
grid <- expand.grid(condition = conditions, rate = c(2, 5, 10, 20, 40),
                    trial_length = c(500, 1000, 2000, 5000), tau = c(20, 100, 300),
                    trials = c(20L, 60L, 200L), stringsAsFactors = FALSE)
set.seed(20261217)
grid <- do.call(rbind, lapply(split(grid, grid$condition), function(g) {
  g[sample(nrow(g), min(nrow(g), per_condition)), ]
}))

one <- function(i) {
  g <- grid[i, ]
  s <- simulate_recording(g$condition, tau = g$tau, rate = g$rate, trials = g$trials,
                          trial_length = g$trial_length, seed = 7000 + i)
  flags <- function(...) {
    d <- tryCatch(suppressWarnings(tessaly:::spike_data(s, t_per_bin = 5, ...)),
                  error = function(e) NULL)
    if (is.null(d)) c(silent_starts = NA, silent_ends = NA) else d$extent %||% c(NA, NA)
  }
  stated <- flags(trials = g$trials, trial_length = g$trial_length)
  from_spikes <- flags(trials = g$trials)
  data.frame(g, stated_starts = stated[[1]], stated_ends = stated[[2]],
             spikes_starts = from_spikes[[1]], spikes_ends = from_spikes[[2]])
}
`%||%` <- function(a, b) if (is.null(a)) b else a
rows <- parallel::mclapply(seq_len(nrow(grid)), one, mc.cores = workers)
res <- do.call(rbind, rows)
# (NA: not tested, with fewer than `min_trials` trials with spikes or too
# few spikes to measure their clustering)
flag <- function(v) !is.na(v) & v
res$flagged <- with(res, flag(stated_starts) | flag(stated_ends) | flag(spikes_starts) | flag(spikes_ends))
res$tested <- with(res, !is.na(stated_starts) | !is.na(spikes_starts))
summary <- aggregate(cbind(neurons = 1, tested, flagged) ~ condition, res, sum)
summary$share <- summary$flagged / summary$neurons
print(summary, row.names = FALSE)
print(aggregate(cbind(neurons = 1, flagged) ~ trial_length, res[res$condition == "ramp", ], sum),
      row.names = FALSE)

# Named benchmark workloads of the default analysis, each run in a fresh R
# process on one core. Prints one line of results as name=value pairs.
#   Rscript bench/analysis.R <default|estimate|remedies|check|dg5000|trials10k|hour>
suppressMessages(library(tessaly))
name <- commandArgs(trailingOnly = TRUE)[1]

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}
rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}
# Median elapsed seconds over `reps` calls of f().
timed <- function(f, reps) {
  stats::median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

if (name %in% c("trials10k", "hour")) {
  # Long recordings: 10,000 trials of 2 s (30 spikes/s), or one trial of an
  # hour (10 spikes/s), timescale 50 ms, 1 ms bins. `data_mb` is the binned
  # counts as doubles; the hour is analysed with a longest window of 10 s
  # (the default window's cap).
  long <- if (name == "trials10k") list(trials = 10000, len = 2000, rate = 30)
          else list(trials = 1, len = 3.6e6, rate = 10)
  spikes <- simulate_ou_neuron(tau = 50, rate = long$rate, trials = long$trials,
                               trial_length = long$len, seed = 1)
  data_mb <- long$trials * long$len * 8 / 2^20
  ctl <- if (name == "trials10k") tessaly_control(n_sims = 100) else tessaly_control(max_lag = 10000)
  # The analysis's own memory: the resident memory just before it (the
  # spike table loaded, the simulation's garbage collected), and the peak
  # during it, the process's peak being reset first (writing 5 to
  # /proc/self/clear_refs resets VmHWM to the present resident memory).
  sim_peak <- peak_mb()
  invisible(gc())
  before <- rss_mb()
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE, warning = function(w) FALSE)
  t <- system.time(res <- tryCatch(analyse_neuron(spikes, t_per_bin = 1, control = ctl),
                                   error = function(e) conditionMessage(e)))[["elapsed"]]
  tau <- if (is.character(res)) NA_real_ else coef(res)[["tau"]]
  peak <- peak_mb()
  cat(sprintf("workload=%s trials=%d trial_ms=%.0f data_mb=%.0f analysis_s=%.1f tau_ms=%.1f rss_before_mb=%.1f extra_mb=%.1f peak_mb=%.1f extra_over_data=%.2f peak_over_data=%.2f simulation_peak_mb=%.1f%s%s\n",
              name, long$trials, long$len, data_mb, t, tau, before, peak - before, peak,
              (peak - before) / data_mb, peak / data_mb, sim_peak,
              if (reset) "" else " peak_not_reset=TRUE",
              if (is.character(res)) paste0(" error=\"", substr(res, 1, 120), "\"") else ""))
  quit(save = "no")
}

# A neuron of 100 trials of 2 s at 30 spikes/s, timescale 50 ms, in 1 ms bins.
spikes <- simulate_ou_neuron(tau = 50, rate = 30, trials = 100, trial_length = 2000, seed = 1)
n <- neuron_from_spikes(spikes, unit_time = "ms", t_per_bin = 1)

if (name == "default") {
  ctl <- tessaly_control(n_sims = 0)          # 200 bootstrap resamples
  res <- analyse_neuron(n, control = ctl)
  t_neuron <- timed(function() analyse_neuron(n, control = ctl), 5L)
  t_spikes <- timed(function() analyse_neuron(spikes, t_per_bin = 1, control = ctl), 5L)
  cat(sprintf("workload=default trials=100 bins=2000 n_boot=%d window_bins=%d analysis_s=%.3f from_spikes_s=%.3f peak_mb=%.1f\n",
              length(res$boot$tau_bins), res$estimate$window_bins, t_neuron, t_spikes, peak_mb()))
} else if (name == "estimate") {
  # The default estimate without the model check on two neurons: the one
  # above (1 ms bins, a longest window of 1,000 lags) and a small one (50
  # trials of 1 s at 30 spikes/s in 5 ms bins, about 1,500 spikes). Medians
  # of 11 calls each.
  small <- simulate_ou_neuron(tau = 50, rate = 30, trials = 50, trial_length = 1000, seed = 1)
  ctl <- tessaly_control(n_sims = 0)
  t_large <- timed(function() analyse_neuron(n, control = ctl), 11L)
  t_small <- timed(function() analyse_neuron(small, t_per_bin = 5, control = ctl), 11L)
  cat(sprintf("workload=estimate large_s=%.3f small_s=%.3f peak_mb=%.1f\n", t_large, t_small, peak_mb()))
} else if (name == "remedies") {
  # every remedy on (the offset forced, the first lag chosen by the data),
  # against the analysis with every remedy off
  on <- tessaly_control(n_sims = 0, offset = TRUE)
  off <- tessaly_control(n_sims = 0, remove_profile = FALSE, offset = FALSE, first_lag = 1)
  t_on <- timed(function() analyse_neuron(spikes, t_per_bin = 1, control = on), 5L)
  t_off <- timed(function() analyse_neuron(spikes, t_per_bin = 1, control = off), 5L)
  # trials of 1 to 3 s from a trial table, with the defaults
  unequal <- simulate_recording("unequal", tau = 50, rate = 30, trials = 100, seed = 1)
  t_unequal <- timed(function() analyse_neuron(unequal, t_per_bin = 1, control = tessaly_control(n_sims = 0)), 5L)
  cat(sprintf("workload=remedies trials=100 bins=2000 remedies_on_s=%.3f remedies_off_s=%.3f unequal_s=%.3f peak_mb=%.1f\n",
              t_on, t_off, t_unequal, peak_mb()))
} else if (name == "check") {
  ctl <- tessaly_control(n_sims = 200)
  t_all <- timed(function() res <<- analyse_neuron(n, control = ctl), 3L)
  t_base <- timed(function() analyse_neuron(n, control = tessaly_control(n_sims = 0)), 3L)
  cat(sprintf("workload=check trials=100 bins=2000 n_sims=%d analysis_with_check_s=%.3f per_surrogate_s=%.4f embedding=%s peak_mb=%.1f\n",
              200L, t_all, (t_all - t_base) / 200, res$check$embedding$method, peak_mb()))
} else if (name == "dg5000") {
  p <- 0.03
  rho <- dg_latent_correlation(p, 0.2 * p * (1 - p) * exp(-(1:4999) / 50))
  rho <- rho[abs(rho) >= 1e-13]
  t <- timed(function() x <<- simulate_dg_counts(p, rho, n_bins = 5000, n_trials = 100, seed = 1), 3L)
  e <- attr(x, "embedding")
  cat(sprintf("workload=dg5000 bins=5000 trials=100 simulate_s=%.3f per_trial_s=%.5f embedding=%s embedding_bins=%d nxn_matrix_mb=%.0f peak_mb=%.1f\n",
              t, t / 100, e$method, e$size, 5000^2 * 8 / 2^20, peak_mb()))
} else {
  stop("unknown workload: ", name)
}

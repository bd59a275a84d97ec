# Generates inst/extdata/example_raster.csv, the example neuron shipped with
# the package: a Poisson neuron whose rate follows an Ornstein-Uhlenbeck
# process with a known time constant, so the estimated timescale can be
# compared with the truth. Run from the repository root:
#   Rscript tools/make_example.R
set.seed(20261216)
tau_ms <- 50          # true timescale of the rate fluctuations
rate_hz <- 30         # mean firing rate
depth <- 0.6          # relative size of the rate fluctuations
n_trials <- 100
trial_ms <- 2000
dt <- 1               # simulation step, ms

spikes <- vector("list", n_trials)
a <- exp(-dt / tau_ms)
for (k in seq_len(n_trials)) {
  x <- numeric(trial_ms)
  x[1] <- rnorm(1)
  for (t in 2:trial_ms) x[t] <- a * x[t - 1] + sqrt(1 - a^2) * rnorm(1)
  rate <- pmax(0, rate_hz * (1 + depth * x)) / 1000   # spikes per ms
  n <- rpois(trial_ms, rate * dt)
  ms <- rep(seq_len(trial_ms), n)
  # spike times inside their millisecond, to 0.1 ms
  time <- round(ms - runif(length(ms)), 1)
  spikes[[k]] <- data.frame(time = time, trial = rep(k, length(ms)))
}
raster <- do.call(rbind, spikes)
dir.create(file.path("inst", "extdata"), recursive = TRUE, showWarnings = FALSE)
utils::write.csv(raster, file.path("inst", "extdata", "example_raster.csv"),
                 row.names = FALSE)
writeLines(c(
  "# Example neuron: Poisson spiking with an Ornstein-Uhlenbeck rate",
  sprintf("true_tau_ms: %g", tau_ms),
  sprintf("rate_hz: %g", rate_hz),
  sprintf("trials: %d", n_trials),
  sprintf("trial_ms: %d", trial_ms),
  "generator: tools/make_example.R"),
  file.path("inst", "extdata", "example_raster.txt"))
cat(nrow(raster), "spikes written\n")

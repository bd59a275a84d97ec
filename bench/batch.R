# A batch of neurons of the first workload (100 trials of 2 s at 30
# spikes/s, timescale 50 ms, 1 ms bins, the full default analysis) through
# analyse_neurons() on 1, 2, 4 and 8 workers of a multisession plan. Each
# plan's workers are started inside the timing (worker start and package
# load count). Efficiency at k workers is the one-worker time over k times
# the k-worker time. Prints one line per plan, with the machine's load
# average before it (other processes compete for the cores).
#   Rscript bench/batch.R [neurons] [workers...]
suppressMessages(library(tessaly))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n_neurons <- if (length(args)) args[1] else 200L
plans <- if (length(args) > 1L) args[-1] else c(1L, 2L, 4L, 8L)

one <- simulate_ou_neuron(tau = 50, rate = 30, trials = 100, trial_length = 2000, seed = 1)
# n_neurons neurons: the spike table with a neuron column, each neuron its
# own seed's spikes
spikes <- do.call(rbind, lapply(seq_len(n_neurons), function(i) {
  s <- simulate_ou_neuron(tau = 50, rate = 30, trials = 100, trial_length = 2000, seed = i)
  cbind(neuron = i, s)
}))
load <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
base <- NA_real_
for (k in plans) {
  before <- load()
  t <- system.time({
    future::plan(future::multisession, workers = k)
    res <- analyse_neurons(spikes, t_per_bin = 1)
  })[["elapsed"]]
  future::plan(future::sequential)
  if (k == plans[1]) base <- t * plans[1]
  cat(sprintf("workload=batch neurons=%d workers=%d elapsed_s=%.1f per_neuron_s=%.3f efficiency=%.2f load_before=%.1f usable=%d\n",
              n_neurons, k, t, t * k / n_neurons, base / (k * t), before, sum(res$usable, na.rm = TRUE)))
}

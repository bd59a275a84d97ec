# Helpers shared by the compiled pipeline's benchmark scripts (workload.R,
# floors.R): the benchmark neuron's data, a record holding it, timing and
# peak memory.

# Spike indicators of a neuron whose firing probability per bin drifts with a
# smooth latent process (time constant 10 bins), about 0.1 on average.
simulate_counts <- function(bins, trials, seed) {
  set.seed(seed)
  a <- exp(-1 / 10)
  sapply(seq_len(trials), function(k) {
    x <- numeric(bins)
    x[1] <- rnorm(1)
    for (t in 2:bins) x[t] <- a * x[t - 1] + sqrt(1 - a^2) * rnorm(1)
    rbinom(bins, 1, plogis(-2.2 + 0.8 * x))
  })
}
new_neuron <- function(id, counts) {
  n <- new(neuron, id, "bench", "", "", "", "", "", "", FALSE, "bin", "Hz",
           "spike", 1, 1000)
  n$load_trial_data_R(counts)
  n
}
# Seconds per call of f(): the median over 5 batches of `reps` calls each
# (a batch, not a single call, is timed, as the clock counts milliseconds).
elapsed <- function(f, reps = 1L, batches = 5L) {
  stats::median(vapply(seq_len(batches), function(b) {
    system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps
  }, 0))
}
peak_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}

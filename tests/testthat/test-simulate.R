# The Ornstein-Uhlenbeck Poisson neuron used for validation and examples.

# Timescale (ms) from the log-slope of the spike-count autocovariance of
# 5 ms bins over lags of 1 to 8 bins: a plain-R reference estimate.
slope_tau <- function(spikes, trials, trial_length) {
  nb <- trial_length / 5
  b <- table(factor(spikes$trial, seq_len(trials)), factor(ceiling(spikes$time / 5), seq_len(nb)))
  b <- matrix(as.numeric(b), trials)
  k <- 1:8
  ac <- vapply(k, function(l) mean(b[, 1:(nb - l)] * b[, (1 + l):nb]), numeric(1)) - mean(b)^2
  unname(-5 / coef(lm(log(pmax(ac, 1e-9)) ~ k))[2])
}

test_that("the simulated neuron has the asked rate, layout and a timescale that follows tau", {
  fast <- simulate_ou_neuron(tau = 10, rate = 30, trials = 200, trial_length = 1000, seed = 4)
  slow <- simulate_ou_neuron(tau = 40, rate = 30, trials = 200, trial_length = 1000, seed = 4)
  expect_identical(names(fast), c("time", "trial"))
  expect_true(all(fast$time > 0 & fast$time <= 1000))
  expect_identical(sort(unique(fast$trial)), 1:200)
  expect_false(is.unsorted(fast$trial))
  expect_equal(nrow(slow) / 200, 30, tolerance = 0.1)   # 30 Hz over 1 s
  expect_lt(slope_tau(fast, 200, 1000), 0.5 * slope_tau(slow, 200, 1000))
  # no fluctuation at all: a plain Poisson neuron, no correlation
  flat <- simulate_ou_neuron(tau = 40, depth = 0, trials = 200, trial_length = 1000, seed = 4)
  expect_equal(nrow(flat) / 200, 30, tolerance = 0.1)
})

test_that("a seed makes the simulation reproducible and leaves R's stream as it was", {
  set.seed(99)
  before <- .Random.seed
  a <- simulate_ou_neuron(tau = 20, trials = 3, trial_length = 200, seed = 5)
  expect_identical(.Random.seed, before)
  b <- simulate_ou_neuron(tau = 20, trials = 3, trial_length = 200, seed = 5)
  expect_identical(a, b)
  expect_false(identical(a, simulate_ou_neuron(tau = 20, trials = 3, trial_length = 200, seed = 6)))
  # without a seed it draws from R's stream
  set.seed(5)
  expect_identical(simulate_ou_neuron(tau = 20, trials = 3, trial_length = 200), a)
})

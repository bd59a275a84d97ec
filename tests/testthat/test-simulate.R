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

# Intervals between consecutive spikes of the same trial.
intervals <- function(spikes) diff(spikes$time)[diff(spikes$trial) == 0]

test_that("renewal neurons have the asked rate, dead time and regularity", {
  cases <- data.frame(rate = c(40, 40, 20, 5),
                      cv = c(1, 1, 0.2, 1),
                      refractory = c(0, 5, 0, 20))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    sp <- simulate_renewal_neuron(rate = cs$rate, cv = cs$cv, refractory = cs$refractory,
                                  trials = 100, trial_length = 2000, seed = i)
    isi <- intervals(sp)
    mean_isi <- 1000 / cs$rate
    expect_equal(nrow(sp) / 100 / 2, cs$rate, tolerance = 0.05)
    expect_gte(min(isi), cs$refractory - 0.1)          # times are rounded to 0.1
    if (cs$refractory > 0) expect_lt(min(isi), cs$refractory + 0.5)
    # CV of the whole interval: the dead time makes it smaller than `cv`
    expect_equal(sd(isi) / mean(isi), cs$cv * (mean_isi - cs$refractory) / mean_isi,
                 tolerance = 0.08)
    expect_true(all(sp$time > 0 & sp$time <= 2000))
    expect_false(is.unsorted(sp$trial * 1e4 + sp$time))
  }
})

test_that("a regular neuron's trials start in the stationary state, not at a spike", {
  # 20 Hz with CV 0.2: were every trial started at a spike (or at time 0),
  # the first 50 ms would hold a peak and a hole, locked across trials.
  sp <- simulate_renewal_neuron(rate = 20, cv = 0.2, trials = 800, trial_length = 100,
                                seed = 3)
  per_bin <- tabulate(ceiling(sp$time / 10), 10)
  expect_lt(max(abs(per_bin / (800 * 10 / 50) - 1)), 0.2)
})

test_that("renewal neurons are seeded, and sparse, single-trial and silent neurons come out whole", {
  set.seed(7)
  before <- .Random.seed
  a <- simulate_renewal_neuron(rate = 10, trials = 3, trial_length = 500, seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(simulate_renewal_neuron(rate = 10, trials = 3, trial_length = 500, seed = 5), a)
  expect_false(identical(simulate_renewal_neuron(rate = 10, trials = 3, trial_length = 500, seed = 6), a))
  expect_identical(names(a), names(simulate_ou_neuron(tau = 10, trials = 1, trial_length = 50)))

  sparse <- simulate_renewal_neuron(rate = 2, trials = 20, trial_length = 5000, seed = 1)
  expect_equal(nrow(sparse), 200, tolerance = 0.2)
  expect_true(all(sparse$trial %in% 1:20))
  one <- simulate_renewal_neuron(rate = 30, trials = 1, trial_length = 2000, seed = 1)
  expect_identical(unique(one$trial), 1L)
  expect_equal(nrow(one), 60, tolerance = 0.4)
  silent <- simulate_renewal_neuron(rate = 0, trials = 3)
  expect_identical(dim(silent), c(0L, 2L))
  expect_identical(names(silent), c("time", "trial"))
})

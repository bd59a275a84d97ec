# Starting values of the EDF fit, read off the autocorrelation.

test_that("an exact decay on the offset gives back its amplitude and timescale", {
  lags <- 0:79
  for (case in list(c(A = 0.01, tau = 8, lb = 0.15), c(A = 2e-4, tau = 30, lb = 0.03),
                    c(A = 0.05, tau = 2.5, lb = 0.4))) {
    ac <- case[["A"]] * exp(-lags / case[["tau"]]) + case[["lb"]]^2
    ac[1] <- 1    # lag 0 (the mean square) plays no part
    s <- edf_start_values(ac, case[["lb"]])
    expect_identical(unname(s$source), c("data", "data"))
    # linear interpolation between lags: within a few per cent
    expect_equal(s$tau0, case[["tau"]], tolerance = 0.03)
    expect_equal(s$A0, case[["A"]], tolerance = 0.03)
  }
})

test_that("the offset is the one the fit subtracts, whatever the scale of the data", {
  lags <- 0:49
  lb <- 0.15
  # correlations settle near 0, below the offset lambda_bin^2: no excess
  corr <- 0.02 * exp(-lags / 6)
  s <- edf_start_values(corr, lb)
  expect_match(s$source[["A0"]], "^fallback")
  # the same decay on the offset is read as such
  s <- edf_start_values(corr + lb^2, lb)
  expect_equal(s$tau0, 6, tolerance = 0.03)
})

test_that("a centred mean over lags keeps noise from ending the decay early", {
  lags <- 0:99
  lb <- 0.03
  wiggle <- rep(c(1, -1), length.out = 99) * 1.5e-4
  ac <- c(1, 3e-4 * exp(-lags[-1] / 20) + wiggle + lb^2)
  # lag 2 dips below 1/e of lag 1 by chance
  expect_lt(edf_start_values(ac, lb)$tau0, 2)
  s <- edf_start_values(ac, lb, smooth = 9)
  expect_equal(s$tau0, 20, tolerance = 0.15)
  # lag 0 never enters the mean: the same with any lag-0 value
  ac[1] <- 1e6
  expect_identical(edf_start_values(ac, lb, smooth = 9), s)
  # the width the fit uses shrinks as the bins grow
  expect_identical(vapply(c(1, 2, 3, 5, 10), tessaly:::start_smoothing, integer(1)),
                   c(9L, 7L, 5L, 1L, 1L))
})

test_that("data without a usable decay fall back to sane values, and say so", {
  lb <- 0.15
  flat_below <- rep(lb^2 - 1e-3, 40)
  s <- edf_start_values(flat_below, lb)
  expect_equal(s$A0, 1e-3)
  expect_identical(s$tau0, 1)
  expect_match(s$source[["tau0"]], "^fallback")
  # no excess at all: a tenth of the offset
  expect_equal(edf_start_values(rep(lb^2, 40), lb)$A0, lb^2 / 10)
  # NaN autocorrelation (trials without spikes): record-like defaults
  s <- edf_start_values(rep(NaN, 10), NaN)
  expect_identical(c(s$A0, s$tau0), c(0.1, 1))
  # an excess that never falls to 1/e inside the window: tau0 is the window
  slow <- 0.01 * exp(-(0:19) / 500) + lb^2
  s <- edf_start_values(slow, lb)
  expect_identical(s$tau0, 19)
  expect_identical(s$source[["A0"]], "data")
  expect_match(s$source[["tau0"]], "stays above 1/e")
  # a decay faster than one bin: tau0 stays at one bin
  expect_identical(edf_start_values(0.01 * exp(-(0:19) / 0.3) + lb^2, lb)$tau0, 1)
  # the shortest autocorrelation the fit accepts: 2 lags
  s <- edf_start_values(c(0.2, 0.03), lb)
  expect_identical(s$tau0, 1)
  expect_true(is.finite(s$A0) && s$A0 > 0)
})

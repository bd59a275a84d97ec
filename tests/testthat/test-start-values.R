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

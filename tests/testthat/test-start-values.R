# Starting values of the EDF fit, read off the autocorrelation.

# The trailing mean over `w` lags that the autocorrelation applies.
smooth_lags <- function(x, w) {
  vapply(seq_along(x), function(i) mean(x[max(1, i - w + 1):i]), numeric(1))
}

test_that("an exact decay on the offset gives back its amplitude and timescale", {
  lags <- 0:79
  for (case in list(c(A = 0.01, tau = 8, lb = 0.15), c(A = 2e-4, tau = 30, lb = 0.03),
                    c(A = 0.05, tau = 2.5, lb = 0.4))) {
    ac <- case[["A"]] * exp(-lags / case[["tau"]]) + case[["lb"]]^2
    s <- edf_start_values(ac, case[["lb"]], t_per_bin = 1)
    expect_identical(s$reference_lag, 1L)
    expect_identical(unname(s$source), c("data", "data"))
    # linear interpolation between lags: within a few per cent
    expect_equal(s$tau0, case[["tau"]], tolerance = 0.03)
    expect_equal(s$A0, case[["A"]], tolerance = 0.03)
  }
})

test_that("with bins of several time units the reference lag skips the lags smoothed with lag 0", {
  # Lag 0 holds the spike-count variance, far above the decay; the trailing
  # mean over w lags carries it into lags 1 to w - 1.
  w <- 5L
  lags <- 0:99
  lagged <- 0.008 * exp(-lags / 10) + 0.0225
  lagged[1] <- 0.18
  ac <- smooth_lags(lagged, w)
  s <- edf_start_values(ac, lambda_bin = 0.15, t_per_bin = w)
  expect_identical(s$reference_lag, w)
  # the smoothing itself widens the decay a little; the lag-1 rule would
  # give about 2 bins here, dominated by the lag-0 bump
  expect_gt(s$tau0, 9)
  expect_lt(s$tau0, 13)
  naive <- edf_start_values(ac, lambda_bin = 0.15, t_per_bin = 1)
  expect_lt(naive$tau0, 4)
  # a lag window too short for the reference lag falls back to lag 1
  expect_identical(edf_start_values(ac[1:6], 0.15, t_per_bin = w)$reference_lag, 1L)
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
  # the shortest autocorrelation the fit accepts: 2 lags
  s <- edf_start_values(c(0.2, 0.03), lb)
  expect_identical(s$tau0, 1)
  expect_true(is.finite(s$A0) && s$A0 > 0)
})

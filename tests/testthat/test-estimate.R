# A neuron of binned spike indicators with correlated neighbouring bins.
estimate_fixture <- function(unit_time = "bin", t_per_bin = 1, bins = 120L,
                             trials = 40L, id = 5L) {
  set.seed(11)
  a <- exp(-1 / 5)
  counts <- sapply(seq_len(trials), function(k) {
    x <- as.numeric(stats::filter(rnorm(bins), a, method = "recursive"))
    rbinom(bins, 1, plogis(-1.8 + 0.7 * x))
  })
  n <- make_neuron(id = id, recording = "recA", unit_time = unit_time,
                   t_per_bin = t_per_bin)
  n$load_trial_data_R(counts)
  n
}

estimate <- function(n, n_sims = 3L, max_lag = 20L, seed = 1L, A0 = 0.02,
                     tau0 = 4, ftol = 1e-7, maxeval = 500L, verbose = FALSE,
                     n_trials = 30L, action = "sum", raw = TRUE) {
  n$estimate_autocorr_params(n_trials, n_sims, max_lag, action, A0, tau0, ftol,
                             maxeval, raw, verbose, seed)
}

test_that("estimates are reproducible from the seed and differ between seeds", {
  n <- estimate_fixture()
  first <- estimate(n, seed = 42L)
  expect_identical(dim(first), c(3L, 9L))
  expect_null(dimnames(first))
  expect_identical(estimate(n, seed = 42L), first)
  expect_false(identical(estimate(n, seed = 43L), first))
  # Surrogates have t_per_bin 1: rate per time unit equals rate per bin, and
  # the fitted curve at lag 0 is amplitude plus offset.
  expect_identical(first[, 1], first[, 2])
  expect_equal(first[, 6], first[, 3] + first[, 5], tolerance = 1e-14)
  expect_true(all(first[, 7] >= first[, 8] & first[, 8] >= first[, 9]))
})

test_that("no surrogates still leaves the neuron fitted with its DG model", {
  n <- estimate_fixture()
  out <- estimate(n, n_sims = 0L)
  expect_identical(dim(out), c(0L, 9L))
  expect_length(n$fetch_autocorr_edf_R(), 20L)
  expect_length(n$fetch_sigma_gauss_R(), 20L)
  expect_gt(n$fetch_EDF_parameters()[["A"]], 0)
})

test_that("a stored fit is reused while the arguments govern the surrogate fits", {
  n <- estimate_fixture()
  n$set_edf_initials(0.02, 4)
  n$compute_autocorrelation("sum", 20L, TRUE)
  n$fit_autocorrelation()
  fitted <- n$fetch_EDF_parameters()
  curve <- n$fetch_autocorr_edf_R()
  limited <- estimate(n, A0 = 0.5, tau0 = 1, ftol = 1e-2, maxeval = 2L)
  expect_identical(n$fetch_EDF_parameters(), fitted)
  expect_identical(n$fetch_autocorr_edf_R(), curve)
  # The record's own settings were left alone: refitting reproduces the fit.
  n$fit_autocorrelation()
  expect_identical(n$fetch_EDF_parameters(), fitted)
  # The settings passed do govern the surrogates.
  full <- estimate(n, A0 = 0.5, tau0 = 1)
  expect_false(isTRUE(all.equal(limited[, 3:4], full[, 3:4])))
})

test_that("the lag window converts to bins for surrogates of a fitted neuron", {
  n <- estimate_fixture(unit_time = "ms", t_per_bin = 3, bins = 360L)
  n$compute_autocorrelation("sum", 60L, TRUE)  # 20 bins
  n$fit_autocorrelation()
  expect_length(n$fetch_sigma_gauss_R(), 0L)
  e <- catch_error(estimate(n, max_lag = 100L))
  expect_identical(conditionMessage(e),
                   "max_lag (33) must be less than or equal to the trial length (20)")
  # The failure comes on the first surrogate, after the DG step ran.
  expect_length(n$fetch_sigma_gauss_R(), 20L)

  m <- estimate_fixture(unit_time = "ms", t_per_bin = 3, bins = 360L)
  out <- estimate(m, max_lag = 100L, n_sims = 2L)
  expect_length(m$fetch_autocorr_edf_R(), 33L)
  expect_true(all(is.finite(out)))
})

test_that("verbose prints exactly one progress line and nothing else", {
  n <- estimate_fixture(id = 9L)
  lines <- capture.output(estimate(n, verbose = TRUE), type = "output")
  expect_identical(lines[1],
    "Estimating autocorrelation parameters for neuron 9, recA ...")
  printed <- capture.output(invisible(estimate(n, verbose = TRUE)))
  expect_identical(printed,
    "Estimating autocorrelation parameters for neuron 9, recA ...")
  expect_identical(capture.output(invisible(estimate(n, verbose = FALSE))),
                   character(0))
})

test_that("bad requests are refused before any work", {
  n <- estimate_fixture()
  e <- catch_error(estimate(n, n_sims = -1L))
  expect_identical(conditionMessage(e),
    "estimate_autocorr_params(): n_sims must be 0 or more (got -1)")
  # surrogates without trials: formerly zero-sized products (undefined
  # behaviour) or std::bad_alloc
  for (nt in c(0L, -1L)) {
    e <- catch_error(estimate(n, n_trials = nt))
    expect_identical(conditionMessage(e), sprintf(
      "estimate_autocorr_params(): n_trials must be 1 or more (got %d)", nt))
  }
  expect_length(n$fetch_autocorr_edf_R(), 0L)  # nothing was fitted

  m <- estimate_fixture(unit_time = "ms", t_per_bin = 5, bins = 200L)
  m$compute_autocorrelation("sum", 50L, TRUE)
  m$fit_autocorrelation()
  for (lag in c(4L, 9L)) {  # 0 and 1 bins
    e <- catch_error(estimate(m, max_lag = lag))
    expect_identical(conditionMessage(e), sprintf(paste(
      "estimate_autocorr_params(): max_lag (%d) gives fewer than two lags",
      "in bins; surrogate fits need at least two"), lag))
  }
  expect_length(m$fetch_sigma_gauss_R(), 0L)  # refused before the DG step

  e <- catch_error(estimate(n, action = "Sum"))
  expect_identical(conditionMessage(e),
                   "bin_count_action must be 'sum', 'boolean', or 'mean'")
})

# On neurons with known timescales the default analysis tracks the truth.

test_that("fitted timescales rise with the true ones and none collapses below one bin", {
  v <- validate_timescales(tau = c(20, 50, 100), trials = 100, trial_length = 2000,
                           t_per_bin = 5, n_sims = 2, seed = 1)
  expect_identical(v$true_tau, c(20, 50, 100))
  expect_false(is.unsorted(v$tau, strictly = TRUE))
  expect_true(all(v$tau_bins >= 1))
  expect_true(all(is.finite(v$A) & v$A > 0))
})

test_that("correlations read against the mean products' offset fit markedly worse", {
  raster <- example_raster()
  fit <- function(raw) analyse_neuron(raster, t_per_bin = 5, raw = raw, n_sims = 0)
  products <- fit(TRUE)
  correlations <- suppressWarnings(fit(FALSE))
  expect_false(products$flags$tau_below_bin)
  expect_gt(products$edf[["tau"]], 25)          # true timescale 50 ms
  expect_true(correlations$flags$tau_below_bin)
})

# On neurons with known timescales the default analysis tracks the truth.

test_that("fitted timescales rise with the true ones and none collapses below one bin", {
  v <- validate_timescales(tau = c(20, 50, 100), trials = 100, trial_length = 2000,
                           t_per_bin = 5, n_sims = 2, seed = 1)
  expect_identical(v$true_tau, c(20, 50, 100))
  expect_false(is.unsorted(v$tau, strictly = TRUE))
  expect_true(all(v$tau_bins >= 1))
  expect_true(all(is.finite(v$A) & v$A > 0))
})

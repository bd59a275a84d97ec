# The validation grid's code path on a few neurons with known timescales.

test_that("validation tabulates estimates beside the truth and summarises them by spike count", {
  v <- validate_timescales(tau = c(20, 100), rate = c(5, 30), trials = 40, trial_length = 1000,
                           t_per_bin = 5, native = TRUE, seed = 2)
  expect_identical(nrow(v), 4L)
  expect_identical(v$true_tau, c(20, 100, 20, 100))
  expect_identical(v$covered, v$tau_lower <= v$true_tau & v$true_tau <= v$tau_upper)
  expect_equal(v$rel_error, v$tau / v$true_tau - 1)
  expect_true(all(is.finite(v$native_tau)))
  s <- validation_summary(v)
  expect_identical(s$spikes, c("1e4 and more", "1e3 to 1e4", "below 1e3"))
  expect_identical(sum(s$neurons), 4L)
  band <- v$n_spikes >= 1e3 & v$n_spikes < 1e4
  expect_equal(s$coverage[2], if (any(band)) mean(v$covered[band]) else NaN)
})

# The adaptive fit window: about `window_taus` timescales from the first
# fitted lag, within `min_window` lags and the longest window.

test_that("the adaptive window keeps within min_window and the longest window", {
  decay <- function(tau, K) matrix(0.01 * exp(-seq_len(K) / tau), 1L)
  place <- function(tau, K, first = 1L, ...) {
    s <- tessaly:::decay_settings(tessaly_control(n_sims = 0, ...), K)
    tessaly:::place_window(decay(tau, K), first, s)
  }
  taus <- formals(tessaly_control)$window_taus
  # about window_taus timescales, counted from the first lag
  # (the window's first fit is a coarse search: within 15 % of the timescale)
  expect_true(abs(place(10, 400) / (taus * 10) - 1) < 0.15)
  expect_identical(place(10, 400, first = 5L) - place(10, 400), 4L)
  # a short timescale still gets min_window lags (from the first lag)
  expect_identical(place(0.5, 400, min_window = 10L), 10L)
  expect_identical(place(0.5, 400, first = 3L, min_window = 10L), 12L)
  expect_identical(place(0.5, 400, min_window = 25L), 25L)
  # ... but never more than the longest window
  expect_identical(place(0.5, 8L, min_window = 10L), 8L)
  # a timescale the longest window cannot hold window_taus times keeps it
  expect_identical(place(300, 400), 400L)
  expect_equal(place(20, 400, window = "longest"), 400)
})

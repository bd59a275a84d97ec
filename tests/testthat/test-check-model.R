# The model check's parts: the p-value that joins the shape discrepancy and
# the gain of a second timescale, the lags the gain is measured on, and the
# gain itself.

test_that("the joined p-value holds its level and finds a misfit seen in either figure", {
  combined_p <- tessaly:::combined_p
  sims <- cbind(discrepancy = c(1, 2, 3, 4, 5, 6, 7, 8, 9), gain = c(9, 8, 7, 6, 5, 4, 3, 2, 1))
  n <- nrow(sims) + 1
  cases <- list(
    # beyond every surrogate in one figure: only the members that are the
    # largest of a figure (the neuron and one surrogate) are as extreme
    list(obs = c(10, 5), p = 2 / n),
    list(obs = c(5, 10), p = 2 / n),
    # in the middle of both: most members are as extreme
    list(obs = c(5, 5), p = 1),
    # a tie with the largest surrogate counts as reaching it: the neuron's
    # smaller p-value is 2 / n, and three surrogates' are as small
    list(obs = c(9, 0), p = 4 / n))
  for (case in cases) {
    expect_equal(combined_p(sims, case$obs), case$p, info = paste(case$obs, collapse = " "))
  }
  # surrogates without a figure are left out; a neuron without one has no p-value
  expect_equal(combined_p(rbind(sims, c(NA, 100)), c(10, 5)), 2 / n)
  expect_true(is.na(combined_p(sims, c(NA, 5))))
  expect_true(is.na(combined_p(NULL, c(1, 2))))
  # under the model the neuron is one more draw: rejections at the level's
  # rate, where the smaller of the two plain p-values would reject about
  # twice as often
  set.seed(11)
  p <- vapply(1:3000, function(i) {
    x <- matrix(stats::rnorm(80), 40)
    x[, 2] <- 0.3 * x[, 1] + x[, 2]
    combined_p(x[-1, ], x[1, ])
  }, numeric(1))
  expect_equal(mean(p <= 0.1), 0.1, tolerance = 0.15)
  expect_equal(mean(p <= 0.5), 0.5, tolerance = 0.06)
})

test_that("the gain of a second timescale is measured from the first lag over a few single timescales", {
  ctl <- tessaly_control()
  est <- function(tau, window = 400L, first = 1L) list(window = window, first_lag = first, one = list(tau = tau))
  cases <- list(
    list(est(60), 150L),                  # 2.5 timescales
    list(est(60, window = 100L), 100L),   # never beyond the fit window
    list(est(60, first = 4L), 153L),      # counted from the first lag
    list(est(2), 10L),                    # at least min_window lags
    list(est(NA_real_), 400L))            # no timescale: the fit window
  for (case in cases) expect_identical(tessaly:::choice_window(case[[1]], ctl), case[[2]])
  expect_identical(tessaly:::choice_window(est(60), tessaly_control(choice_taus = 4)), 240L)
  expect_identical(tessaly:::choice_window(est(60), tessaly_control(min_window = 200L)), 200L)
  expect_error(tessaly_control(choice_taus = 0), "choice_taus")

  # the gain: what two timescales explain beyond one, none on a single decay
  k <- 1:150
  e <- list(lower = 0.1, upper = 1500, upper2 = 150, first_lag = 1L, fit_offset = FALSE)
  single <- 0.01 * exp(-k / 30)
  double <- 0.01 * exp(-k / 3) + 0.01 * exp(-k / 40)
  g <- tessaly:::two_gain(rbind(single, double, deparse.level = 0), e, ctl)
  one <- tessaly:::fit_decay(rbind(double, deparse.level = 0), 0.1, 1500)
  expect_lt(g[1], 1e-12)
  expect_equal(g[2], one$rss, tolerance = 1e-3)
})

test_that("surrogate figures are scaled to the noise of the neuron's counts", {
  ratio <- function(counts, mask = NULL) {
    tessaly:::count_noise_ratio(list(counts = counts, mask = mask, n_bins = nrow(counts),
                                     n_trials = ncol(counts)))
  }
  set.seed(5)
  n <- 2e5
  binary <- matrix(stats::rbinom(n, 1, 0.2), 1000)
  poisson <- matrix(stats::rpois(n, 0.2), 1000)
  # the products of two independent bins vary by the ratio the check applies
  product_var <- function(x) stats::var(as.vector(x[-1, ] * x[-nrow(x), ]))
  expect_identical(ratio(binary), 1)
  expect_equal(ratio(poisson), product_var(poisson) / product_var(binary), tolerance = 0.05)
  expect_equal(ratio(poisson), 1.2^2, tolerance = 0.05)
  # bins outside the trials are not observed: the rate is that of the observed ones
  mask <- matrix(1, 1000, 200)
  mask[501:1000, ] <- 0
  expect_equal(ratio(poisson * mask, mask), ratio(poisson[1:500, ]))
  # no spikes: no scaling
  expect_identical(ratio(matrix(0, 10, 2)), 1)
})
